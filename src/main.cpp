// The program entry: one driver, its phases once each, in order.
#include <memory>

#include "dravex.h"

int main(int argc, char** argv) {
  // The driver holds the database and the census results: on the heap, not
  // on the main thread's stack.
  auto dravex = std::make_unique<Dravex>();
  dravex->parse_args(argc, argv);
  dravex->init();
  dravex->writeback();
  dravex->work();
  dravex->counts();
  dravex->output();
  return dravex->exit_code();
}
