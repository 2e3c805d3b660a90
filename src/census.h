// The census of orthogonal diagonal mates: every square of a sorted
// database searched for its diagonal transversals and its mates, on all
// the workers allowed, each mate reduced to its canonical form under
// paratopy.  The results stay here, read-only, for the report and the
// result files.
//
// A census runs once.  Squares that an earlier run finished come back
// from its journal first (restore); the others are handed out to the
// workers in chunks from one shared counter, and each result goes to the
// journal as it is done.  A stop (a signal, memory exhausted, a stop from
// another process, the tests' stop-after, the caller) abandons the squares
// not yet begun; the stop knows its reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"
#include "kanon.h"
#include "kvio.h"
#include "transversal.h"

class Bit_cover;

// The number of processors this process may run on: its CPU affinity, as
// nproc prints it, so that a census under taskset or a batch scheduler uses
// the cores it was granted and no more.  Falls back to the hardware thread
// count; 0 when neither is known.
uint32_t usable_threads();

// The workers of a census of pending squares on threads processors: one a
// processor, but no more than one for every 4 squares, and at least one.
// Each process of a cluster job applies it to its own processors.
uint32_t census_workers(uint32_t threads, size_t pending);

// What this build's census finds for a fixed square (its transversals,
// its mate, the mate's canonical form), hashed: processes that are to
// share a census must agree on it.
uint64_t census_fingerprint();

// The squares a worker takes at a time when workers share pending squares:
// an eighth of a worker's fair share, between 1 and 32.
uint32_t census_chunk(size_t pending, uint32_t workers);

struct Census_config {
  // The most diagonal transversals a square may have and still be searched
  // for mates; tests lower it to reach it with real squares.
  int32_t trans_limit = max_trans;
  // The processors the census may use (census_workers).
  uint32_t threads = usable_threads();
  // threads was asked for (-j): helpers run as many each, not one for each
  // of their own processors.
  bool threads_asked = false;
  // Squares a worker takes at a time; 0 chooses (census_chunk).
  uint32_t chunk = 0;
  // A seam for tests: once this many squares are done in this run, the
  // census stops, as SIGINT would stop it.  0: never.
  uint32_t stop_after = 0;
  // SIGINT and SIGTERM stop the census while it runs (the program); a
  // library caller that handles signals itself leaves them alone.
  bool catch_signals = true;
};

enum class Stop_reason { none, signal, out_of_memory, other_process, stop_after, caller };

// Why a census stopped.  signal is the signal whose exit code the program
// gives: the one that arrived, the one that stopped another process of
// the job, SIGINT for the tests' stop-after; 0 for the others.
struct Census_stop {
  Stop_reason reason = Stop_reason::none;
  int signal = 0;
};

// A run of squares in a result, read-only.
class Squares_view {
 public:
  Squares_view(const Square* first, size_t count) : first_(first), count_(count) {}
  const Square* begin() const { return first_; }
  const Square* end() const { return first_ + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Square& operator[](size_t i) const { return first_[i]; }

 private:
  const Square* first_;
  size_t count_;
};

// The census of one square as every worker takes it, with the engine and
// the canonizer it keeps between squares.  Not for sharing between
// threads.
class Square_census {
 public:
  explicit Square_census(int32_t trans_limit);
  ~Square_census();
  // The number of diagonal transversals of s, with its mates in the
  // engine's order and labelling in mates and their canonical forms in
  // forms, mate by mate; -1 and none when s is not a DLS.  Above the limit,
  // the count is returned and no mates are sought.
  int32_t take(const Square& s, MateList& mates, MateList& forms);
  // The same without the forms.
  int32_t find_mates(const Square& s, MateList& mates);
  // The canonical forms of mates, in their order, into forms: the one
  // place mates are canonized.
  void canonize(const MateList& mates, MateList& forms);

 private:
  std::unique_ptr<Bit_cover> engine_;
  Kanonizator_lk kanonizator_;
};

// The closest two mates of one square come to being orthogonal to each
// other: the most distinct ordered pairs of symbols (a[c], b[c]) over the
// 100 cells that two of them form, laid on each other in the order found
// (100: three mutually orthogonal DLS); first and second receive the two
// (the first such pair in the order found).  -1 with fewer than two mates.
int32_t best_mate_pair(const Squares_view& mates, size_t& first, size_t& second);

class Census;

// What a census tells as it goes; every call comes from the thread that
// did the work, several at once, so an observer must be thread-safe.
class Census_observer {
 public:
  virtual ~Census_observer() = default;
  // Before any square is taken: the squares, those the journal had done,
  // and the workers of this process and of the helpers together.
  virtual void started(uint32_t total, uint32_t done, uint32_t workers) = 0;
  // Before started(): missing of the wanted workers of this process could
  // not start, for this reason; the census runs on the others.
  virtual void workers_missing(uint32_t missing, uint32_t wanted, const std::string& reason) = 0;
  // A square is done and its result in place: its position, its number of
  // transversals (-1: not a DLS), and the squares done in all so far.
  virtual void finished(uint32_t position, int32_t transversals, uint32_t done) = 0;
};

// Processes beyond this one that take part in the census, such as the
// other ranks of a cluster job, or a caller that watches it.  Helpers take
// pending squares from the same counter as this process's workers (claim,
// pending_position, square) and hand back their results in the journal's
// record encoding (take_results).
class Census_helpers {
 public:
  virtual ~Census_helpers() = default;
  // The number of workers the helpers run, in all, on pending squares:
  // each as many as threads (as the census's rule allows), or with threads
  // 0 as many as its own processors.
  virtual uint32_t workers(size_t pending, uint32_t threads) = 0;
  // Runs on the calling thread of Census::run while this process's workers
  // take squares; chunk is the census's chunk size.  Returns when every
  // helper is done, all squares are handed out or the census stops
  // (census.stopping()).
  virtual void serve(Census& census, uint32_t chunk) = 0;
};

class Census {
 public:
  // A census of squares (read, never changed: they must outlive it).
  Census(const SquareSet& squares, const Census_config& config);
  ~Census();
  Census(const Census&) = delete;
  Census& operator=(const Census&) = delete;

  // Before run: a square that an earlier run finished, from its journal.
  // False, and nothing taken, for a record that is not plausible or a
  // square already done; the square is then taken again.
  bool restore(Journal_record& record);
  // A record read back (from a journal or a helper) could be the result
  // of its square: its position is in range; a square that is not a DLS
  // has transversals -1 and no mates; a DLS has a count of 0 or more and
  // mates only with 10 to trans_limit transversals, each mate a DLS
  // orthogonal to it.  The count itself is not checked: that would cost
  // the census of the square.
  bool plausible(const Journal_record& record) const;

  // Takes every square not restored, on this process's workers and the
  // helpers' (none: nullptr), appending results to journal (none: nullptr)
  // and telling observer (none: nullptr).  Returns when all are done or
  // the census stopped; then stop() says why.  Throws std::bad_alloc when
  // memory ran out (the census stopped for that, every worker ended).
  void run(Census_journal* journal, Census_helpers* helpers, Census_observer* observer);

  // Asks the census to stop, unless it already stops (the first reason is
  // the one kept).  Thread-safe.
  void request_stop(Stop_reason reason, int signal = 0);
  // True once a stop was asked for or, while signals are caught, a signal
  // arrived.  Two relaxed loads: cheap enough before every square.
  bool stopping() const;
  Census_stop stop() const;

  // What helpers may do while run() serves them, from its thread:
  // Claims up to n pending squares: the indices [first, last) for
  // pending_position (empty once all are handed out).  Thread-safe.
  std::pair<size_t, size_t> claim(size_t n);
  // The database position of the pending square with index i.
  uint32_t pending_position(size_t i) const { return pending_[i]; }
  // Takes records of squares that helpers finished, in the journal's
  // encoding: fills their results (the mates' forms found here), tells
  // the observer and appends the records' bytes to the journal.  False,
  // and nothing taken, when the bytes are not whole plausible records of
  // distinct squares not yet done.
  bool take_results(const char* records, size_t size);

  // The results, valid once run() returned complete (not stopped):
  const Census_config& config() const { return config_; }
  size_t size() const { return slots_.size(); }
  const Square& square(size_t position) const {
    return squares_.begin()[static_cast<std::ptrdiff_t>(position)];
  }
  // The number of diagonal transversals of the square; -1: not a DLS.
  int32_t transversals(size_t position) const { return slots_[position].transversals; }
  // Its mates, in the engine's order and labelling.
  Squares_view mates(size_t position) const;
  // The canonical forms of its mates, mate by mate.
  Squares_view mate_forms(size_t position) const;
  // The index in forms() of the canonical form of its mate m.
  uint32_t mate_form_index(size_t position, size_t m) const;
  // The distinct canonical forms of all mates, ascending.
  const SquareSet& forms() const { return forms_; }
  // The positions of the DLS by their number of mates, ascending.
  const std::map<uint32_t, std::vector<uint32_t>>& groups() const { return groups_; }
  // Squares done in all, and of those the ones the journal had done.
  uint32_t done() const { return done_.load(); }
  uint32_t restored() const { return restored_; }
  // Run, and not stopped: every square is done.
  bool complete() const { return ran_ && stop().reason == Stop_reason::none; }

 private:
  // A square's result, written only by the worker that took it.  Its
  // mates and then their forms share one vector, so that the slot of a
  // square without mates (nearly all) is 32 bytes.
  struct Slot {
    MateList mates_and_forms;
    int32_t transversals = 0;
    bool done = false;
    bool from_journal = false;
  };

  void worker(uint32_t chunk);
  // Fills the slot of a finished square and tells the observer.
  void finish(uint32_t position, int32_t transversals, const MateList& mates, const MateList& forms);
  // After a complete run: the forms of the restored squares, the distinct
  // forms and the groups.
  void collect();

  const SquareSet& squares_;
  const Census_config config_;
  std::vector<Slot> slots_;
  // The positions of the squares to do, handed out from next_pending_.
  std::vector<uint32_t> pending_;
  std::atomic<size_t> next_pending_{0};
  std::atomic<uint32_t> done_{0};
  uint32_t restored_ = 0;
  // reason * 256 + signal; 0 while the census runs on.
  std::atomic<int> stop_{0};
  Census_journal* journal_ = nullptr;
  Census_observer* observer_ = nullptr;
  std::unique_ptr<Journal_batch> helper_batch_;
  std::unique_ptr<Square_census> helper_census_;  // canonizes helpers' mates
  SquareSet forms_;
  std::map<uint32_t, std::vector<uint32_t>> groups_;
  bool ran_ = false;
};
