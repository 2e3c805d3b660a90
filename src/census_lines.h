// The lines dravex writes on standard error while a census runs: the start
// line, a line for each square that is not a DLS or has too many
// transversals, and the progress line.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "census.h"

// The progress line of the census, composed from its numbers: done of
// total squares, done_since of them in seconds_since seconds.
std::string progress_line(uint64_t done, uint64_t total, uint64_t done_since, int64_t seconds_since,
                          uint32_t workers);
// The same with the rate given in squares a second.
std::string progress_line_at_rate(uint64_t done, uint64_t total, float rate, uint32_t workers);

// What the progress line adds to those numbers: the squares done of all,
// the census's own rate (squares of this run a second), the time it has
// run and the time it will take yet at that rate, as
// ", 400/3200 squares, 32 squares/s, 0:00:12 elapsed, ETA 0:01:27".
std::string progress_tail(uint64_t done, uint64_t total, uint64_t done_here, int64_t elapsed);

// The line that ends a complete census: done_now squares taken in seconds,
// restored from the journal (and from_store from the store, said when
// there are any), the transversals and mates of all squares, and the
// process's peak memory.
std::string census_done_line(uint64_t done_now, double seconds, uint64_t restored, uint64_t transversals,
                             uint64_t mates, uint64_t from_store = 0);

// Seconds as H:MM:SS.
std::string clock_time(int64_t seconds);

// How often the progress line comes after the first: once more than
// seconds have passed and more than squares are done since the last line.
// A log file gets a line every 30 s and 400 squares at most; a person
// watching a terminal one every 5 s.
struct Progress_cadence {
  int64_t seconds = 29;
  uint64_t squares = 399;
  // The time in seconds since the epoch (a seam for tests).
  std::function<int64_t()> clock = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // The cadence for standard error: a terminal's, or a log's.
  static Progress_cadence for_standard_error();
};

// Where a square s that is not a DLS was read, for its warning: "; line L
// of db.txt, a Latin square, not diagonal" (or "not a Latin square"), or
// "" when line is 0 (the database cannot say).  database as messages name
// it (database_label).
std::string non_dls_origin(uint64_t line, const std::string& database, const Square& s);

class Census_lines : public Census_observer {
 public:
  // trans_limit is the census's; census_start is when it began, in seconds
  // since the epoch.  where_from, if given, says where a square that is
  // not a DLS comes from, given its position (text for its warning).
  Census_lines(int32_t trans_limit, int64_t census_start,
               std::function<std::string(uint64_t position)> where_from = nullptr,
               Progress_cadence cadence = Progress_cadence::for_standard_error());
  void started(uint64_t total, uint64_t done, uint32_t workers) override;
  void workers_missing(uint32_t missing, uint32_t wanted, const std::string& reason) override;
  // The first progress line comes once 5 seconds have passed and a square
  // is done; the later ones as the cadence says.
  void finished(uint64_t position, int32_t transversals, uint64_t done) override;
  // After the census: the number of squares that were not DLS, when more
  // than non_dls_named of them were, each of those having its own line.
  void summary();

  static constexpr uint32_t non_dls_named = 10;

 private:
  const int32_t trans_limit_;
  const int64_t census_start_;
  const std::function<std::string(uint64_t)> where_from_;
  const Progress_cadence cadence_;
  uint64_t total_ = 0;
  uint32_t workers_ = 1;
  uint64_t started_done_ = 0;  // done when the census started (from the journal)
  std::atomic<uint64_t> reported_{0};
  std::atomic<uint32_t> non_dls_{0};
  std::atomic<bool> first_line_written_{false};
  int64_t last_report_time_;
  std::mutex mutex_;  // held by the worker writing a progress line
};
