// How a run of one of the programs ends, as its exit status tells it.
// Library code returns an Exit and never ends the process; only the mains
// turn one into the process's status (exit_status), so that the codes
// scripts rely on are written here once:
//   0  done;
//   1  dravex-gen found no square of the symmetry asked for;
//   2  a bad command line;
//   3  out of memory;
//   4  a file, a shard or the report could not be read or written, or was
//      refused;
//   128 + N  stopped by signal N (a census resumes from its journal).
#pragma once

#include <csignal>

enum class Exit : int {
  done = 0,
  none_found = 1,
  usage = 2,
  out_of_memory = 3,
  failed = 4,
};

// The end of a run that signal stopped: 128 + signal.
constexpr Exit exit_by_signal(int signal) { return static_cast<Exit>(128 + signal); }

// True for the end of a run that a signal stopped.
constexpr bool stopped_by_signal(Exit e) { return static_cast<int>(e) > 128; }

// A standard output whose reader went away ends a run as SIGPIPE would:
// the mains die of the signal on it (end_by_sigpipe_if_closed).
constexpr Exit exit_closed_pipe = exit_by_signal(SIGPIPE);

// The process's exit status for e: for the mains alone.
constexpr int exit_status(Exit e) { return static_cast<int>(e); }
