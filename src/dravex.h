// The driver: command line, database load and write-back, the census of
// orthogonal diagonal mates, its report and its result files.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "kvio.h"
#include "safe_file.h"

// The number of processors this process may run on: its CPU affinity, as
// nproc prints it, so that a census under taskset or a batch scheduler uses
// the cores it was granted and no more.  Falls back to the hardware thread
// count; 0 when neither is known.
uint32_t usable_threads();

// The progress line of the census, composed from its numbers.
std::string progress_line(uint32_t done, uint32_t total, uint32_t done_since, int64_t seconds_since,
                          uint32_t workers);

class Dravex {
 public:
  // A position in input_squares; a census slice is [first, last).
  using Slice = SquareSet::const_iterator;

  Dravex() = default;
  ~Dravex();
  Dravex(const Dravex&) = delete;
  Dravex& operator=(const Dravex&) = delete;

  // Reads the options and the database name from the command line.  A bad
  // command line writes its message and the usage text to standard error
  // and ends the process with exit code 2.
  void parse_args(int argc, char** argv);
  // The same without ending the process: returns 0, or 2 with the text
  // parse_args would write in error.
  int read_command_line(int argc, char** argv, std::string& error);
  void init();
  void writeback();
  void work();
  void counts();
  void output();
  // The worst exit code of the phases that report failure and go on: 4
  // when a result file or the report on standard output could not be
  // written.
  int exit_code() const;

  int open_for_writeback();
  void batch_parallel(const SquareSet& squares, const std::function<void(Slice, Slice, bool)>& fn);
  void progress();
  void census_slice(Slice first, Slice last, bool report);

  SquareSet input_squares;
  SquareSet mate_forms;
  std::map<Square, MateList, SquareLess> mate_lists;
  std::map<uint32_t, SquareSet> groups;
  std::string input_name = "input.txt";
  uint32_t progress_total = 0;
  uint32_t progress_done = 0;
  uint32_t progress_reported = 0;
  // The census's worker limit and the progress clock start with the run;
  // a caller may set either before work().
  uint32_t hw_threads = usable_threads();
  uint32_t workers = 0;
  int64_t last_report_time = static_cast<int64_t>(std::time(nullptr));
  // The most diagonal transversals a square may have and still be searched
  // for mates; tests lower it.
  int32_t trans_limit = 10000;
  bool opt_write = false;
  bool opt_count = false;
  bool opt_output = false;
  std::mutex data_mutex;

  // The input file exists but could not be read to its end: writing the
  // database back would replace it with what little was read.  With -w,
  // also a database that is not a regular file, or a dangling link.
  bool input_unreadable = false;
  // With -w: the file the database name leads to (a link followed), the
  // descriptor holding the write-back lock on it from reading to rename,
  // and what it was when locked.
  std::string writeback_target;
  int lock_fd = -1;
  File_identity read_identity;
  // A result file could not be written.
  bool output_failed = false;
};
