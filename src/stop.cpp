#include "stop.h"

#include <unistd.h>

#include <csignal>

void Stop::request(Stop_reason reason, int signal) {
  int none = 0;
  state_.compare_exchange_strong(none, static_cast<int>(reason) * 256 + signal);
}

Census_stop Stop::cause() const {
  const int state = state_.load();
  return {static_cast<Stop_reason>(state / 256), state % 256};
}

namespace {

std::atomic<Stop*> handled{nullptr};
// The first signal that a listening stop took: a second one ends the
// process, for a user who does not want to wait for the squares in
// progress.
std::atomic<int> taken{0};
static_assert(std::atomic<Stop*>::is_always_lock_free, "read in a signal handler");

extern "C" void on_stop_signal(int signal) {
  Stop* stop = handled.load();
  if (stop == nullptr || !stop->listening()) {
    // As if no handler were installed: the signal is blocked while this
    // handler runs and is delivered, with its default action, on return.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  int none = 0;
  if (!taken.compare_exchange_strong(none, signal)) _exit(128 + signal);
  stop->request(Stop_reason::signal, signal);
}

}  // namespace

void install_stop_handlers(Stop& stop) {
  handled = &stop;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}
