// The entry of dravex-mpi: rank 0 is the program dravex, with the other
// ranks of the job as helpers in its census; they run the helper side.
#include <mpi.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "dravex.h"
#include "mpi_census.h"

namespace {
std::unique_ptr<Mpi_helpers> helpers;

// Every way rank 0 ends (a return from main, or exit() on a bad command
// line or a failed write-back) lets the other ranks go and leaves MPI, so
// that the job ends with rank 0's exit code and no abort.
void leave_mpi() {
  if (helpers) helpers->release();
  MPI_Finalize();
}
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Only the main thread of a rank calls MPI; the workers never do.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  if (rank != 0) {
    int code = help_census();
    MPI_Finalize();
    return code;
  }
  helpers = std::make_unique<Mpi_helpers>(ranks);
  std::atexit(leave_mpi);
  return run_program(argc, argv, ranks > 1 ? helpers.get() : nullptr);
}
