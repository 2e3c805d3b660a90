/*
 * Keeps the first SIGINT or SIGTERM in one process-wide atomic, which stop_signal() polls.
 */
#include "stop_signals.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {
std::atomic<int> arrived{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void on_stop_signal(int signal) {
  int none = 0;
  // The exchange succeeds only from 0, so a second signal exits here, with 130 for SIGINT.
  if (!arrived.compare_exchange_strong(none, signal)) _exit(128 + signal);
}
}  // namespace

Stop_signals::Stop_signals() {
  // Cleared before the handlers go in, so that no signal they record is wiped.
  arrived = 0;
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, &old_int_);
  sigaction(SIGTERM, &stop, &old_term_);
}

Stop_signals::~Stop_signals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
}

int stop_signal() { return arrived.load(std::memory_order_relaxed); }
