// One stop for a run.  Whoever may end a run early asks the same object:
// SIGINT and SIGTERM (through the handlers the program's entry installs,
// and only while some phase listens), memory running out on a worker,
// another process of the job, a test's count of squares, or the caller of
// the library.  The first reason asked for is the one kept, and every
// phase that can stop cleanly (the census, the writing of the result
// files, a helper rank's share) looks at it between steps.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

#include "exit.h"

enum class Stop_reason { none, signal, out_of_memory, other_process, stop_after, caller };

// Why a run stopped.  signal is the signal whose exit code the program
// gives: the one that arrived, the one that stopped another process of
// the job, SIGINT for the tests' stop-after; 0 for the others.
struct Census_stop {
  Stop_reason reason = Stop_reason::none;
  int signal = 0;
};

class Stop {
 public:
  Stop() = default;
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Asks for the stop, unless it was asked for already.  One compare-and-
  // swap on a lock-free atomic: safe in a signal handler and on any thread.
  void request(Stop_reason reason, int signal = 0);
  // True once a stop was asked for.  One relaxed load: cheap enough before
  // every square.
  bool requested() const { return state_.load(std::memory_order_relaxed) != 0; }
  Census_stop cause() const;
  // The exit code of a run that this stop ended: 128 + the signal.
  Exit exit_code() const { return exit_by_signal(cause().signal); }

  // A seam for tests: once squares_done(n) is told n >= squares, the stop
  // is asked for as SIGINT would ask.  0: never.
  void after_squares(uint32_t squares) { after_ = squares; }
  void squares_done(uint32_t n) {
    if (after_ != 0 && n >= after_) request(Stop_reason::stop_after, SIGINT);
  }

  // While a Listening lives, SIGINT and SIGTERM ask this stop (if the
  // handlers are installed for it); outside, they have their default
  // action, so that a signal during loading ends the process as before.
  class Listening {
   public:
    explicit Listening(Stop& stop) : stop_(stop) { stop_.listeners_.fetch_add(1); }
    ~Listening() { stop_.listeners_.fetch_sub(1); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    Stop& stop_;
  };
  bool listening() const { return listeners_.load() > 0; }

 private:
  static_assert(std::atomic<int>::is_always_lock_free, "asked from a signal handler");
  // reason * 256 + signal; 0 while no stop was asked for.
  std::atomic<int> state_{0};
  std::atomic<int> listeners_{0};
  uint32_t after_ = 0;
};

// For the program's entry only (the library never installs a handler):
// SIGINT and SIGTERM ask stop while it listens, for the rest of the
// process.  A second signal while it listens ends the process at once with
// exit code 128 + N; a signal while it does not listen has the default
// action.
void install_stop_handlers(Stop& stop);
