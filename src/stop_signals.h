// SIGINT and SIGTERM as requests to stop a census cleanly: the handler
// only records the signal, and whoever runs the census looks at it between
// squares.  A second signal ends the process at once.
#pragma once

#include <signal.h>

// Installs the handlers of SIGINT and SIGTERM for as long as it lives,
// clearing any signal recorded earlier; restores the previous handlers
// after.
class Stop_signals {
 public:
  Stop_signals();
  ~Stop_signals();
  Stop_signals(const Stop_signals&) = delete;
  Stop_signals& operator=(const Stop_signals&) = delete;

 private:
  struct sigaction old_int_ {
  }, old_term_{};
};

// The first signal that arrived while handlers were installed, 0 while
// none did.  One relaxed atomic load: cheap enough to read before every
// square.
int stop_signal();
