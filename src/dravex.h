// The driver: command line, database load and write-back, the census of
// orthogonal diagonal mates, its report and its result files.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"
#include "kanon.h"
#include "kvio.h"
#include "safe_file.h"

// The number of processors this process may run on: its CPU affinity, as
// nproc prints it, so that a census under taskset or a batch scheduler uses
// the cores it was granted and no more.  Falls back to the hardware thread
// count; 0 when neither is known.
uint32_t usable_threads();

// The progress line of the census, composed from its numbers: done of
// total squares, done_since of them in seconds_since seconds.
std::string progress_line(uint32_t done, uint32_t total, uint32_t done_since, int64_t seconds_since,
                          uint32_t workers);
// The same with the rate given in squares a second.
std::string progress_line_at_rate(uint32_t done, uint32_t total, float rate, uint32_t workers);

class Bit_cover;
class Dravex;

// The census of one square as a worker takes it, with the engine and the
// canonizer the worker keeps between squares.
class Square_census {
 public:
  explicit Square_census(int32_t trans_limit);
  ~Square_census();
  // The number of diagonal transversals of s, with its mates in mates in
  // the engine's order; -1 and no mates when s is not a DLS.  Above the
  // limit, the count is returned and no mates are sought.
  int32_t take(const Square& s, MateList& mates);
  // The canonical form of a mate, valid until the next call.
  const Square& form_of(const Square& mate);

 private:
  std::unique_ptr<Bit_cover> engine_;
  Kanonizator_lk kanonizator_;
  Square form_;
};

// Processes beyond this one that take part in the census: the other ranks
// of a cluster job.  They take pending squares from the same counter as
// this process's workers, and their results come back in the journal's
// record encoding.
class Census_helpers {
 public:
  virtual ~Census_helpers() = default;
  // The number of workers the helpers run, in all, on a census of pending
  // squares.
  virtual uint32_t workers(size_t pending) = 0;
  // Runs on the main thread while this process's workers take squares:
  // starts the helpers (chunk is the census's chunk size, their first ask),
  // hands out squares by census.claim(), gives their results to
  // census.take_results() and census.helper_forms, and returns when every
  // helper is done, all squares handed out or the census stopped
  // (stop_request()).
  virtual void serve(Dravex& census, uint32_t chunk) = 0;
};

class Dravex {
 public:
  Dravex() = default;
  ~Dravex();
  Dravex(const Dravex&) = delete;
  Dravex& operator=(const Dravex&) = delete;

  // Reads the options and the database name from the command line.  A bad
  // command line writes its message and the usage text to standard error
  // and ends the process with exit code 2.
  void parse_args(int argc, char** argv);
  // The same without ending the process: returns 0, or 2 with the text
  // parse_args would write in error.  For --help and --version, returns 0
  // with the text to print in info (parse_args prints it and exits 0).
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
  std::string out_path(const std::string& name) const;
  void make_output_dir() const;
  void remove_stale_groups() const;
  void write_census_table(std::ostream& os);
  uint32_t chunk_for(size_t pending) const;
  void census_worker(uint32_t chunk, SquareSet& forms);
  // Claims up to n pending squares: the range [first, last) of pending
  // (empty once all are handed out).  Thread-safe.
  std::pair<size_t, size_t> claim(size_t n);
  // A square is done, its mates in its result slot: writes its lines and
  // fills the slot.
  void finish_square(uint32_t position, int32_t transversals);
  // Takes the encoded records of squares that helpers finished: fills
  // their slots, writes their lines, counts them and appends them to
  // journal_buffer, for the caller to write to the journal.  False when
  // the bytes are not whole records of squares not yet done (the whole
  // records before the fault are taken).
  bool take_results(const char* records, size_t size, std::string& journal_buffer);
  // One square of the census is done: counts it and, when its turn comes,
  // writes the progress line.
  void progress();

  // The census's result for one database square, in a slot beside its
  // position in input_squares, written only by the worker that took it.
  struct Census_result {
    MateList mates;
    int32_t transversals = 0;  // -1: not a DLS, no part in the census
    bool done = false;
    bool from_journal = false;  // finished by an earlier run
  };

  SquareSet input_squares;
  std::vector<Census_result> results;
  SquareSet mate_forms;
  // The positions of the squares the census has to do, handed out in
  // order from next_pending; empty outside the census.
  std::vector<uint32_t> pending;
  std::atomic<size_t> next_pending{0};
  // Other processes that share the census, or none; the canonical forms of
  // their mates, gathered by their serve().
  Census_helpers* helpers = nullptr;
  SquareSet helper_forms;
  // The positions of the DLS squares by their number of mates.
  std::map<uint32_t, std::vector<uint32_t>> groups;
  std::string input_name = "input.txt";
  // The folder of the result files and the journal (-d): the working
  // directory when empty.
  std::string output_dir;
  std::string info;
  std::string journal_name = "dravex.journal";
  std::unique_ptr<Census_journal> journal;
  uint32_t progress_total = 0;
  std::atomic<uint32_t> progress_done{0};
  std::atomic<uint32_t> progress_reported{0};
  uint32_t resumed = 0;  // squares taken from the journal
  std::mutex progress_mutex;
  // The census's worker limit and the progress clock start with the run;
  // a caller may set either before work().
  uint32_t hw_threads = usable_threads();
  uint32_t workers = 0;
  int64_t last_report_time = static_cast<int64_t>(std::time(nullptr));
  // The most diagonal transversals a square may have and still be searched
  // for mates; tests lower it.
  int32_t trans_limit = 10000;
  // Squares a worker takes at a time; 0 chooses (chunk_for).
  uint32_t chunk_size = 0;
  // A seam for tests: once this many squares are done in this run, the
  // census stops as SIGINT stops it.  0: never.
  uint32_t stop_after = 0;
  // The signal that stopped the census (then no report and no result file
  // is written, and the exit code is 128 + it), or 0.
  int stop_signal = 0;
  bool opt_write = false;
  bool opt_count = false;
  bool opt_output = false;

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

// The whole program: the driver's phases once each, in order, with these
// helpers in the census (none: this process alone).  Returns the exit
// code; a bad command line or a failed write-back ends the process.
int run_program(int argc, char** argv, Census_helpers* helpers = nullptr);
