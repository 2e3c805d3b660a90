#include "census_lines.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace {
// A line from a census worker: one write of the whole line, so that lines
// of two workers never interleave, then a flush.
void write_worker_line(const std::string& line) {
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
}
}  // namespace

std::string progress_line(uint32_t done, uint32_t total, uint32_t done_since, int64_t seconds_since,
                          uint32_t workers) {
  return progress_line_at_rate(done, total,
                               static_cast<float>(done_since) / static_cast<float>(seconds_since), workers);
}

std::string progress_line_at_rate(uint32_t done, uint32_t total, float rate, uint32_t workers) {
  float percent = static_cast<float>(done) / static_cast<float>(total) * 100;
  std::ostringstream line;
  line << std::fixed << "Progress: " << std::setw(5) << std::setprecision(1) << percent << "% "
       << std::setw(4) << std::setprecision(0) << rate << "/s * " << workers << " threads\n";
  return line.str();
}

Census_lines::Census_lines(int32_t trans_limit, int64_t clock_start)
    : trans_limit_(trans_limit), last_report_time_(clock_start) {}

void Census_lines::started(uint32_t total, uint32_t done, uint32_t workers) {
  total_ = total;
  workers_ = workers;
  reported_ = done;
  std::cerr << "dravex " DRAVEX_VERSION ": census of " << total << " squares on " << workers
            << (workers == 1 ? " worker" : " workers") << std::endl;
}

void Census_lines::workers_missing(uint32_t missing, uint32_t wanted, const std::string& reason) {
  std::cerr << "Could not start " << missing << " of " << wanted << " workers (" << reason
            << "); the census runs on the others" << std::endl;
}

void Census_lines::finished(uint32_t position, int32_t transversals, uint32_t done) {
  // A square that is not a DLS takes no part in the census; a square whose
  // transversals the engine could not all hold was not searched for mates.
  if (transversals < 0)
    write_worker_line("Warning: non-DLS in Kez set! (square " + std::to_string(position + 1) +
                      " of the sorted database)\n");
  else if (transversals > trans_limit_)
    write_worker_line("Число трансверсалей " + std::to_string(transversals) + " превышает максимум " +
                      std::to_string(trans_limit_) + "\n");

  if (done - reported_ <= 399) return;
  // One line at a time: a worker that finds another writing skips its turn.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || done - reported_ <= 399) return;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now - last_report_time_ <= 29) return;
  // Squares a second per worker, over all workers: rate times workers is
  // the census's speed.
  float rate = static_cast<float>(done - reported_) / static_cast<float>(now - last_report_time_) /
               static_cast<float>(workers_);
  write_worker_line(progress_line_at_rate(done, total_, rate, workers_));
  last_report_time_ = now;
  reported_ = done;
}
