// The program entry: one driver, its phases once each, in order.
#include <csignal>

#include "dravex.h"
#include "safe_file.h"

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  raise_open_file_limit();
  // A closed pipe on standard output is then a failed write, so that the
  // run can tidy up (its journal) before it ends as SIGPIPE would.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGINT and SIGTERM ask the run to stop while a phase that can stop
  // cleanly runs (the census, the writing of the result files).
  Stop stop;
  install_stop_handlers(stop);
  return end_by_sigpipe_if_closed(run_program(argc, argv, stop));
}
