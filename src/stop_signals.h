// SIGINT and SIGTERM as requests to stop a census cleanly: the handler
// only records the signal, and the census's workers look at it between
// squares.  A second signal ends the process at once.
#pragma once

#include <signal.h>

// Installs the handlers of SIGINT and SIGTERM for as long as it lives,
// clearing any earlier request; restores the previous handlers after.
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

// The signal that asked the census to stop, 0 while none did.  One relaxed
// atomic load: cheap enough for a worker to read before every square.
int stop_request();

// Asks the census to stop as if signal had arrived, unless a stop was
// already requested (the first request is the one reported).
void request_stop(int signal);

// Returns the request and clears it.
int take_stop_request();
