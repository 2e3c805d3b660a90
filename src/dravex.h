// The program dravex: the command line, the database, its write-back, the
// census, its report and its result files, in that order.  Only these
// functions turn failures into exit codes:
//   0  done;  2  a bad command line;  3  out of memory;
//   4  a file or the report could not be read or written;
//   128 + N  the census stopped by signal N (resumable from its journal).
// A standard output whose reader went away gives exit_closed_pipe, on
// which the mains end by SIGPIPE, as a program that does not catch it.
#pragma once

#include <csignal>

#include "census.h"
#include "database.h"
#include "kvio.h"
#include "options.h"
#include "stop.h"

constexpr int exit_closed_pipe = 128 + SIGPIPE;

// Ends the process by SIGPIPE for exit_closed_pipe, else returns code.
int end_by_sigpipe_if_closed(int code);

// The whole program on its command line, stopped by stop (the mains
// install the signal handlers that ask it), with these helpers in the
// census (none: this process alone).  Returns the exit code.
int run_program(int argc, char** argv, Stop& stop, Census_helpers* helpers = nullptr);

// The program on options already read, with the census configured by
// config.
int run_options(const Options& options, const Census_config& config, Stop& stop,
                Census_helpers* helpers = nullptr);

// What follows loading and the write-back: the census of squares (-c),
// its report on standard output and its result files (-o); database, if
// given, says where its squares were read.  With options.part_count,
// squares are the part's and whole the whole sorted database (for the
// shard's manifest).  Tests run these phases on squares of their own.
int run_census_phases(const SquareSet& squares, const Options& options, const Census_config& config,
                      Stop& stop, Census_helpers* helpers = nullptr, const Database* database = nullptr,
                      const SquareSet* whole = nullptr);
