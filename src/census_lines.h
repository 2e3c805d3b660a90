// The lines dravex writes on standard error while a census runs: the start
// line, a line for each square that is not a DLS or has too many
// transversals, and the progress line.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include "census.h"

// The progress line of the census, composed from its numbers: done of
// total squares, done_since of them in seconds_since seconds.
std::string progress_line(uint32_t done, uint32_t total, uint32_t done_since, int64_t seconds_since,
                          uint32_t workers);
// The same with the rate given in squares a second.
std::string progress_line_at_rate(uint32_t done, uint32_t total, float rate, uint32_t workers);

class Census_lines : public Census_observer {
 public:
  // trans_limit is the census's; the first progress line's rate counts
  // from clock_start, in seconds since the epoch.
  Census_lines(int32_t trans_limit, int64_t clock_start);
  void started(uint32_t total, uint32_t done, uint32_t workers) override;
  void workers_missing(uint32_t missing, uint32_t wanted, const std::string& reason) override;
  // A progress line when 400 squares or more and over 29 seconds have
  // passed since the last one (or the start).
  void finished(uint32_t position, int32_t transversals, uint32_t done) override;

 private:
  const int32_t trans_limit_;
  uint32_t total_ = 0;
  uint32_t workers_ = 1;
  std::atomic<uint32_t> reported_{0};
  int64_t last_report_time_;
  std::mutex mutex_;  // held by the worker writing a progress line
};
