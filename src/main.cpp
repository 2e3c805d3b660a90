// The program entry: one driver, its phases once each, in order.
#include <csignal>
#include <iostream>
#include <memory>
#include <new>

#include "dravex.h"

int main(int argc, char** argv) {
  // A closed pipe on standard output is then a failed write, reported by
  // the exit code, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // The driver holds the database and the census results: on the heap,
    // not on the main thread's stack.
    auto dravex = std::make_unique<Dravex>();
    dravex->parse_args(argc, argv);
    dravex->init();
    dravex->writeback();
    dravex->work();
    dravex->counts();
    dravex->output();
    return dravex->exit_code();
  } catch (const std::bad_alloc&) {
    // Loading and the census write no file; a write-back or a result file
    // in progress is only ever a temporary file, which is not renamed.
    std::cerr << "Out of memory" << std::endl;
    return 3;
  }
}
