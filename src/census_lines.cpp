/*
 * Builds the text a census shows about its progress and its end, and writes the running messages
 * to standard error. The free functions only format strings; Census_lines holds the counts and
 * times that decide when a progress line is due. Its started() must come before finished(), which
 * many workers call at once: warnings go out straight away, while progress lines pass through one
 * mutex. summary() belongs after the last square, when the count of non-DLS squares is final.
 */
#include "census_lines.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

std::string progress_line(uint64_t done, uint64_t total, uint64_t done_since, int64_t seconds_since,
                          uint32_t workers) {
  return progress_line_at_rate(done, total,
                               static_cast<float>(done_since) / static_cast<float>(seconds_since), workers);
}

std::string progress_line_at_rate(uint64_t done, uint64_t total, float rate, uint32_t workers) {
  // total must not be zero; 250 done of 1000 prints as 25.0%.
  float percent = static_cast<float>(done) / static_cast<float>(total) * 100;
  std::ostringstream line;
  line << std::fixed << "Progress: " << std::setw(5) << std::setprecision(1) << percent << "% "
       << std::setw(4) << std::setprecision(0) << rate << "/s * " << workers << " threads\n";
  return line.str();
}

std::string census_done_line(uint64_t done_now, double seconds, uint64_t restored, uint64_t transversals,
                             uint64_t mates, uint64_t from_store) {
  struct rusage usage;
  const uint64_t peak_mb = ::getrusage(RUSAGE_SELF, &usage) == 0
                               ? static_cast<uint64_t>(usage.ru_maxrss) / 1024
                               : 0;  // KB on Linux
  std::ostringstream line;
  // One decimal holds for the seconds, then none for the speed. The floor of a millisecond keeps a
  // census that ended at once from dividing by zero.
  line << std::fixed << std::setprecision(1) << "Census done: " << done_now << " squares in " << seconds
       << " s, " << std::setprecision(0) << static_cast<double>(done_now) / std::max(seconds, 1e-3)
       << " squares/s; " << restored << " from the journal, ";
  if (from_store != 0) line << from_store << " from the store, ";
  line << transversals << " transversals and " << mates << " mates in all, peak memory " << peak_mb
       << " MB\n";
  return line.str();
}

// Hours grow without limit and are not padded: 3725 seconds give 1:02:05, 360000 give 100:00:00.
std::string clock_time(int64_t seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return text;
}

// The speed counts only done_here, the squares of this run, since restored ones took no time. With
// 600 of 1000 done, 200 of them here in 10 seconds, the rate is 20 and the 400 left give an ETA of
// 0:00:20. While the rate is zero there is nothing to divide by, so dashes stand in for the ETA.
std::string progress_tail(uint64_t done, uint64_t total, uint64_t done_here, int64_t elapsed) {
  const double rate = elapsed > 0 ? static_cast<double>(done_here) / static_cast<double>(elapsed) : 0;
  std::string tail = ", " + std::to_string(done) + "/" + std::to_string(total) + " squares, " +
                     std::to_string(static_cast<uint64_t>(rate + 0.5)) + " squares/s, " +
                     clock_time(elapsed) + " elapsed, ETA ";
  if (rate > 0)
    tail += clock_time(static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5));
  else
    tail += "-:--:--";
  return tail;
}

Progress_cadence Progress_cadence::for_standard_error() {
  Progress_cadence cadence;
  // On a terminal any newly done square is enough once more than 4 seconds have passed; elsewhere
  // the defaults of the struct hold.
  if (::isatty(STDERR_FILENO)) {
    cadence.seconds = 4;
    cadence.squares = 0;
  }
  return cadence;
}

Census_lines::Census_lines(int32_t trans_limit, int64_t census_start,
                           std::function<std::string(uint64_t position)> where_from, Progress_cadence cadence)
    : trans_limit_(trans_limit),
      census_start_(census_start),
      where_from_(std::move(where_from)),
      cadence_(std::move(cadence)),
      last_report_time_(census_start) {}

// Census::start calls this before it opens the workers' gate, so these fields are set without the
// lock. reported_ starts at the restored count, which keeps those squares out of the first rate.
void Census_lines::started(uint64_t total, uint64_t done, uint32_t workers) {
  total_ = total;
  workers_ = workers;
  started_done_ = done;
  reported_ = done;
  std::cerr << "dravex " DRAVEX_VERSION ": census of " + std::to_string(total) +
                   (total == 1 ? " square on " : " squares on ") + std::to_string(workers) +
                   (workers == 1 ? " worker\n" : " workers\n")
            << std::flush;
}

std::string non_dls_origin(uint64_t line, const std::string& database, const Square& s) {
  if (line == 0) return "";
  return "; line " + std::to_string(line) + " of " + database + ", " +
         (is_lk(s) ? "a Latin square, not diagonal" : "not a Latin square");
}

void Census_lines::workers_missing(uint32_t missing, uint32_t wanted, const std::string& reason) {
  std::cerr << "Could not start " << missing << " of " << wanted << " workers (" << reason
            << "); the census runs on the others" << std::endl;
}

// Runs on several workers' threads at once. fetch_add hands each non-DLS square its own earlier
// count, so exactly the first non_dls_named are named however the threads interleave.
void Census_lines::finished(uint64_t position, int32_t transversals, uint64_t done) {
  // A square that is not a DLS takes no part in the census; a square whose
  // transversals the engine could not all hold was not searched for mates.
  if (transversals < 0) {
    // A database of non-DLS would bury everything else: the first few are
    // named, then summary() gives the total.
    if (non_dls_.fetch_add(1, std::memory_order_relaxed) < non_dls_named)
      write_worker_line("Warning: non-DLS in Kez set! (square " + std::to_string(position + 1) +
                        " of the sorted database" + (where_from_ ? where_from_(position) : std::string()) +
                        ")\n");
  } else if (transversals > trans_limit_)
    write_worker_line("Число трансверсалей " + std::to_string(transversals) + " превышает максимум " +
                      std::to_string(trans_limit_) + "\n");

  const bool first = !first_line_written_.load(std::memory_order_relaxed);
  // A cheap way out before the clock and the mutex are touched.
  if (!first && done - reported_ <= cadence_.squares) return;
  int64_t now = cadence_.clock();
  if (first && now - census_start_ < 5) return;
  // One line at a time: a worker that finds another writing skips its turn.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Checked again under the lock, because another worker may have written a line since the first
  // look. The first line waits until 5 seconds into the census; later ones need both more squares
  // and more seconds than the cadence.
  if (first_line_written_) {
    if (done - reported_ <= cadence_.squares || now - last_report_time_ <= cadence_.seconds) return;
  } else if (now - census_start_ < 5) {
    return;
  }
  // Squares a second per worker, over all workers: rate times workers is
  // the census's speed.
  const int64_t seconds = std::max<int64_t>(now - last_report_time_, 1);
  // For 4000 squares in 4 seconds on 8 workers this is 125, shown as 125/s * 8 threads.
  float rate =
      static_cast<float>(done - reported_) / static_cast<float>(seconds) / static_cast<float>(workers_);
  std::string line = progress_line_at_rate(done, total_, rate, workers_);
  line.pop_back();  // its end of line
  line += progress_tail(done, total_, done - started_done_, now - census_start_) + "\n";
  write_worker_line(line);
  // Moved only when a line is written, so the next rate covers just the squares and time since
  // this one.
  last_report_time_ = now;
  reported_ = done;
  first_line_written_ = true;
}

void Census_lines::summary() {
  const uint32_t non_dls = non_dls_.load();
  // At or below the limit each such square was already named, so no total is needed.
  if (non_dls > non_dls_named)
    std::cerr << "Warning: non-DLS in Kez set! (" << non_dls << " squares in all; the first " << non_dls_named
              << " are named above)" << std::endl;
}
