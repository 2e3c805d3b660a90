// The messages between the ranks of a dravex-mpi job: their tags, a wait
// for one (in which rank 0 says which rank has been silent long), sending
// and receiving bytes, and the end of the job with one line.  Only the
// main thread of a rank calls these; mpi_wire.h has the messages' layout.
#pragma once

#include <mpi.h>

#include <chrono>
#include <string>

namespace mpi_link {

enum Tag : int {
  hello = 1,
  start,
  report,
  chunk_of_squares,
  stop,
  end,
  survey,
  surveyed,
  share,
  restored,
  merge_request,  // the merge of the shares, for a rank to answer from its own (answer_share_request)
  merge_answer,
};

// A rank waiting for a message looks for it this often.  MPI's blocking
// calls spin on a core; a short sleep leaves the core to the workers, and
// the latency it adds is hidden because every rank asks for squares well
// before it runs out.
constexpr auto poll_interval = std::chrono::milliseconds(1);
// A line of rank 0's on standard error, in one write (see abort_job).
void say(const std::string& why);
// Ends the whole job with the line why, said once.
[[noreturn]] void abort_job(const std::string& why);
// Receives the message that a probe found, whole, into bytes.
void receive(const MPI_Status& status, std::string& bytes);
// Waits for a message from source with tag (either may be a wildcard),
// sleeping between looks; with note_silent, says when source is silent
// long.
MPI_Status wait_for(int source, int tag, bool note_silent = false);
// Says once every silence limit (60 s, or the whole seconds in
// DRAVEX_MPI_SILENCE_SECONDS) that rank has said nothing since heard;
// noted is when it was last said.
void note_silence(int rank, std::chrono::steady_clock::time_point heard,
                  std::chrono::steady_clock::time_point& noted);
void send_empty(int rank, Tag tag);
void send_bytes(int rank, Tag tag, const std::string& bytes);

}  // namespace mpi_link
