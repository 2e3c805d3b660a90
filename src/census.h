// The census of orthogonal diagonal mates: every square of a sorted
// database searched for its diagonal transversals and its mates, on all
// the workers allowed, each mate reduced to its canonical form under
// paratopy.  Its results (census_results.h) are read, once it is
// complete, by the report, the result files and the library.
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
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "census_results.h"
#include "journal.h"
#include "kanon.h"
#include "kvio.h"
#include "side_by_side.h"
#include "stop.h"
#include "transversal.h"

class Bit_cover;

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

// A record read back (from a journal or another process) could be the
// result of square s: a square that is not a DLS has transversals -1 and
// no mates; a DLS has a count of 0 or more and mates only with 10 to
// trans_limit transversals, each mate a DLS orthogonal to it.  The count
// itself is not checked: that would cost the census of the square.
bool plausible_record(const Square& s, const Journal_record& record, int32_t trans_limit);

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

// One census worker's squares and where their results go: the one worker
// loop (census_worker) serves this process's census and a cluster rank's
// alike.  Each worker has its own; its calls come from that worker's thread.
class Census_work {
 public:
  virtual ~Census_work() = default;
  // The next square to take, into position and square; false once there is
  // none left or the census stops.
  virtual bool next(uint64_t& position, Square& square) = 0;
  // Whether the results need the mates' forms; without them forms stays
  // empty and the mates are canonized where the results are gathered.
  virtual bool wants_forms() const = 0;
  // The result of the square next() gave last.
  virtual void finished(uint64_t position, const Square& square, int32_t transversals, const MateList& mates,
                        const MateList& forms) = 0;
};

// Takes the squares of work until it has none, through one Square_census
// kept between them, and journals each result (16 KiB or 2 seconds at a
// time) when journal is not null.  A stop abandons the squares not yet
// begun: the one in progress finishes (a few milliseconds at most) and is
// journalled.
void census_worker(Census_work& work, int32_t trans_limit, Census_journal* journal);

// What a census tells as it goes; every call comes from the thread that
// did the work, several at once, so an observer must be thread-safe.
class Census_observer {
 public:
  virtual ~Census_observer() = default;
  // Before any square is taken: the squares, those the journal had done,
  // and the workers of this process and of the helpers together.
  virtual void started(uint64_t total, uint64_t done, uint32_t workers) = 0;
  // Before started(): missing of the wanted workers of this process could
  // not start, for this reason; the census runs on the others.
  virtual void workers_missing(uint32_t missing, uint32_t wanted, const std::string& reason) = 0;
  // A square is done and its result in place: its position, its number of
  // transversals (-1: not a DLS), and the squares done in all so far.
  virtual void finished(uint64_t position, int32_t transversals, uint64_t done) = 0;
};

class Census;

// What a running census offers those who take squares for it outside this
// process (the other ranks of a cluster job): pending squares from the
// same counter as this process's workers, and their results back in the
// journal's record encoding.
class Census_feed {
 public:
  explicit Census_feed(Census& census) : census_(census) {}
  int32_t trans_limit() const;
  // The squares a helper's worker takes at a time.
  uint32_t chunk() const;
  // Claims up to n pending squares: their positions are appended to
  // positions (none once all are handed out, or once the census stops).
  // Thread-safe.
  void claim(size_t n, std::vector<uint64_t>& positions);
  const Square& square(uint64_t position) const;
  // Takes records of squares that helpers finished, in the journal's
  // encoding: fills their results (the mates' forms found here), tells
  // the observer and appends the records' bytes to the journal.  False,
  // and nothing taken, when the bytes are not whole plausible records of
  // distinct squares handed out and not yet done.  One thread at a time.
  bool take_results(const char* records, size_t size);
  bool stopping() const;
  // Another process stopped, by this signal (0: none): the census stops.
  void other_process_stopped(int signal);

 private:
  Census& census_;
};

// A census of squares on this process's workers, and on helpers' if any:
//
//   Census census(squares, config, stop);
//   census.restore(record)...             // squares done by an earlier run
//   census.start(journal, observer, helper_workers, calling_thread_works);
//   helpers.serve(census.feed());          // when there are helpers
//   census.finish();                       // then census.results()
//
// The census never calls its helpers: they are served by whoever runs it.
class Census {
 public:
  // A census of squares (read, never changed: they must outlive it),
  // stopped by stop (which must outlive it too).
  Census(const SquareSet& squares, const Census_config& config, Stop& stop);
  ~Census();
  Census(const Census&) = delete;
  Census& operator=(const Census&) = delete;

  // Before start: a square that an earlier run finished, from its journal.
  // False, and nothing taken, for a record that is not plausible or a
  // square already done; the square is then taken again.
  bool restore(Journal_record& record);
  // A record read back (from a journal or a helper) has its position in
  // range and is plausible_record for its square.
  bool plausible(const Journal_record& record) const;
  // The squares not restored, to be taken.
  size_t pending() const;

  // Sets this process's workers going on the squares not restored,
  // appending results to journal (none: nullptr) and telling observer
  // (none: nullptr); helper_workers work through feed() besides.  With
  // calling_thread_works, one of the workers is the calling thread, in
  // finish(); otherwise the calling thread is free to serve helpers or
  // watch.  The stop listens from here to the end of finish().
  void start(Census_journal* journal, Census_observer* observer, uint32_t helper_workers = 0,
             bool calling_thread_works = true);
  // Between start and finish: what helpers are served through.
  Census_feed& feed() { return feed_; }
  // Waits until every square is done or the census stopped; then stop()
  // says why.  Throws std::bad_alloc when memory ran out (the census
  // stopped for that, every worker ended).
  void finish();
  // start(journal, observer), then finish(): this process alone.
  void run(Census_journal* journal, Census_observer* observer);

  // Asks the census to stop, unless it already stops (the first reason is
  // the one kept).  Thread-safe.
  void request_stop(Stop_reason reason, int signal = 0) { stop_.request(reason, signal); }
  bool stopping() const { return stop_.requested(); }
  Census_stop stop() const { return stop_.cause(); }

  const Census_config& config() const { return config_; }
  size_t size() const { return squares_.size(); }
  // Squares done in all, and of those the ones the journal had done.
  uint64_t done() const { return done_.load(); }
  uint64_t restored() const { return restored_; }
  // Finished, and not stopped: every square is done.
  bool complete() const { return ran_ && stop().reason == Stop_reason::none; }
  // The results, valid once complete.
  const Census_results& results() const { return results_; }

 private:
  friend class Census_feed;
  struct Running;

  class Claimed_work;

  std::pair<size_t, size_t> claim(size_t n);
  void worker(uint32_t chunk);
  // Puts the result of a finished square and tells the observer.
  void finish_square(uint64_t position, int32_t transversals, const MateList& mates, const MateList& forms);

  const SquareSet& squares_;
  const Census_config config_;
  Stop& stop_;
  Census_results results_;
  // Per square: restored from the journal, or handed out in this run.
  std::vector<uint8_t> state_;
  // The positions of the squares to do, handed out from next_pending_.
  std::vector<uint64_t> pending_;
  std::atomic<size_t> next_pending_{0};
  std::atomic<uint64_t> done_{0};
  uint64_t restored_ = 0;
  uint32_t chunk_ = 1;
  Census_journal* journal_ = nullptr;
  Census_observer* observer_ = nullptr;
  Census_feed feed_{*this};
  std::unique_ptr<Running> running_;
  bool ran_ = false;
};
