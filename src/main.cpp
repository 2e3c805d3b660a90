// The program entry: one driver, its phases once each, in order.
#include <csignal>

#include "dravex.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is then a failed write, reported by
  // the exit code, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return run_program(argc, argv);
}
