// The entry of dravex-mpi: rank 0 is the program dravex, with the other
// ranks of the job as helpers in its census; they run the helper side.
#include <mpi.h>

#include <csignal>

#include "dravex.h"
#include "mpi_census.h"
#include "safe_file.h"

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  raise_open_file_limit();
  std::signal(SIGPIPE, SIG_IGN);
  // Only the main thread of a rank calls MPI; the workers never do.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  int rank = 0, ranks = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &ranks);
  // Each rank's SIGINT and SIGTERM stop its share of the census, and
  // through rank 0 the whole job's.
  Stop stop;
  install_stop_handlers(stop);
  Exit code = Exit::done;
  // (MPI_Init_thread took its own arguments out of argv.)
  const std::string command_line = hello_command_line(argc, argv);
  if (rank != 0) {
    code = help_census(command_line, stop);
  } else {
    Mpi_helpers helpers(ranks, command_line);
    helpers.take_hellos();
    code = run_program(argc, argv, stop, ranks > 1 ? &helpers : nullptr);
    // However the program ended, the other ranks are let go, so that the
    // job ends with rank 0's exit code and no abort.
    helpers.release();
  }
  MPI_Finalize();
  return exit_status(code);
}
