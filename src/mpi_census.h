// The census shared by the ranks of an MPI job.  Rank 0 runs the program
// as dravex runs it (command line, database, journal, report and files)
// and hands the pending squares out to the other ranks in chunks, on
// demand, from the same counter as its own workers; the other ranks run
// as many workers as their processors allow and send each square's result
// back in the journal's record encoding; rank 0 finds the mates' canonical
// forms itself.  Only rank 0 reads or writes a file.
//
// Messages, all between rank 0 and one other rank (mpi_wire.h has the
// layout of start, chunk and report):
//   hello   rank -> 0   its number of usable processors, its build and its
//                       command line, once, at start
//   start   0 -> rank   transversal limit, its workers, the chunk size
//   report  rank -> 0   squares wanted, final state, records
//   chunk   0 -> rank   squares (position, 100 cells), only in answer to a
//                       report that wants some; empty: none are left
//   stop    0 -> rank   the census stops: abandon the squares not begun
//   end     0 -> rank   rank 0 is done with the census (or has none); one
//                       byte 1 when the ranks' shards are merged
//
// A database that -w sorted (every square a record of one size) is read
// by every rank itself instead: rank 0 surveys it with the others (each
// checks and hashes its slices of it), then hands out ranges of positions,
// never squares.  Each rank journals the squares it takes (in the folder
// rank-K-of-N in the output folder) and keeps their results with their
// squares, and holds them as its share (merge.h) once it has no more to
// take; rank 0 keeps counts alone, holds the ranks' sums of what they took
// to the survey's, and merges the shares where they are held into the
// result files, byte for byte those of dravex.  A stopped job resumes
// from every rank's journal.
//   survey    0 -> rank  the path of the database
//   surveyed  rank -> 0  its slices' hashes and sum, or why it cannot share it
//   share     0 -> rank  the census (Wire_share)
//   restored  rank -> 0  the positions its journal held, as ranges
//   chunk     0 -> rank  ranges of positions; empty: none are left
//   report    rank -> 0  as above, with a tally (Wire_tally) for records
//   merge_request 0 -> rank, merge_answer rank -> 0: the merge of the
//                         shares (answer_share_request)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "census.h"
#include "census_helpers.h"

// Rank 0's side: the other ranks as helpers of its census.  Single-
// threaded: only the main thread calls MPI.
class Mpi_helpers : public Census_helpers {
 public:
  // command_line: this rank's, as hello_command_line gives it; every rank
  // must have been given the same.
  Mpi_helpers(int ranks, std::string command_line);
  uint32_t workers(size_t pending, uint32_t threads) override;
  void serve(Census_feed& feed) override;
  File_census census_of_file(const File_census_request& request, Stop& stop, std::string& why_not) override;
  // Lets every other rank go: ends their wait for a census that does not
  // come, or their wait after it.  Idempotent.
  void release();
  // Receives every rank's hello, once; a rank of another version or build,
  // or given another command line, ends the job with one line.  Before
  // anything is read or written.  A rank silent for long is named.
  void take_hellos();

 private:
  // How rank 0 answers a report.
  enum class Answer { none, chunk, last };
  // take(rank, report, chunk) takes a report received whole: last when it
  // was the rank's last; chunk when chunk (empty when called) is to go to
  // the rank.
  using Take_report = std::function<Answer(size_t rank, const std::string& report, std::string& chunk)>;
  // Serves the other ranks' reports until each has sent its last; tells
  // them to stop once stopping() is true.
  void serve_reports(const std::function<bool()>& stopping, const Take_report& take);
  // Every rank checks its slices of the database at path: its squares,
  // the hash that names it and the sum of its squares' square_at; false
  // with why when a rank finds a fault.
  bool survey(const std::string& path, uint64_t& squares, uint64_t& hash, uint64_t& sum, std::string& why);

  int ranks_;
  std::string command_line_;
  std::vector<uint32_t> threads_;  // per rank: its processors, from its hello
  std::vector<uint32_t> workers_;  // per rank: its workers in the census
  bool hellos_taken_ = false;
  bool released_ = false;
  bool merged_ = false;  // the ranks' shards are merged: they remove them
};

// The side of every other rank: sends its hello, takes part in rank 0's
// censuses if any come (one, or the rounds of a closure) and returns once
// rank 0 lets it go; stop (which
// listens while the rank takes squares) abandons its share, and rank 0
// stops the job for it.  Returns the rank's exit code.
Exit help_census(const std::string& command_line, Stop& stop);

// The arguments after the program's name, each ended by a NUL: what a
// rank's hello says it was given.
std::string hello_command_line(int argc, char** argv);
