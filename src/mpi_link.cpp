#include "mpi_link.h"

#include <cstdlib>
#include <iostream>
#include <thread>

#include "decimal.h"

namespace mpi_link {

namespace {

// How long rank 0 hears nothing from a rank before it says which rank it
// waits for (a rank stopped with SIGSTOP, a node that hangs): 60 s, or
// the whole seconds in DRAVEX_MPI_SILENCE_SECONDS.
std::chrono::seconds silence_limit() {
  const char* text = std::getenv("DRAVEX_MPI_SILENCE_SECONDS");
  uint64_t seconds = 0;
  if (text == nullptr || !parse_decimal(text, seconds) || seconds == 0 || seconds > INT32_MAX) seconds = 60;
  return std::chrono::seconds(seconds);
}

}  // namespace

void note_silence(int rank, std::chrono::steady_clock::time_point heard,
                  std::chrono::steady_clock::time_point& noted) {
  const auto now = std::chrono::steady_clock::now();
  if (now - std::max(heard, noted) < silence_limit()) return;
  const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - heard).count();
  say("rank " + std::to_string(rank) + " has said nothing for " + std::to_string(silent) +
      " s (stopped, or its node hangs?); waiting for it");
  noted = now;
}

[[noreturn]] void abort_job(const std::string& why) {
  // One write: mpirun forwards our standard error in the pieces we write,
  // and its own abort banner may land between two of them.
  say(why);
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::abort();
}

void receive(const MPI_Status& status, std::string& bytes) {
  int size = 0;
  MPI_Get_count(&status, MPI_BYTE, &size);
  bytes.resize(static_cast<size_t>(size));
  MPI_Recv(bytes.data(), size, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
           MPI_STATUS_IGNORE);
}

void say(const std::string& why) {
  const std::string line = "dravex-mpi: " + why + "\n";
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

MPI_Status wait_for(int source, int tag, bool note_silent) {
  MPI_Status status;
  const auto since = std::chrono::steady_clock::now();
  auto noted = since;
  for (;;) {
    int found = 0;
    MPI_Iprobe(source, tag, MPI_COMM_WORLD, &found, &status);
    if (found) return status;
    if (note_silent) note_silence(source, since, noted);
    std::this_thread::sleep_for(poll_interval);
  }
}

void send_empty(int rank, Tag tag) { MPI_Send(nullptr, 0, MPI_BYTE, rank, tag, MPI_COMM_WORLD); }

void send_bytes(int rank, Tag tag, const std::string& bytes) {
  MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, rank, tag, MPI_COMM_WORLD);
}

}  // namespace mpi_link
