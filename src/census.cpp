#include "census.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <thread>
#include <tuple>

#include "bit_cover.h"
#include "record.h"

// Tiny censuses run on fewer workers than there are processors: a worker
// costs a thread and an engine of about 2.2 MB, worth it only for a few
// squares at least.
uint32_t census_workers(uint32_t threads, size_t pending) {
  return static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(threads, pending / 4)));
}

// Squares are handed out in chunks from a shared counter: a worker that
// finishes early takes more, so a run of costly squares (they sort
// together) does not leave the others idle.  A chunk is an eighth of a
// worker's fair share, between 1 and 32 squares: small enough that the last
// chunks even out (32 transversal-rich squares take a few tens of
// milliseconds), large enough that even 64 workers at 10,000 squares a
// second each touch the counter a few thousand times a second.
uint32_t census_chunk(size_t pending, uint32_t workers) {
  size_t chunk = pending / (8 * size_t{std::max<uint32_t>(workers, 1)});
  return static_cast<uint32_t>(std::clamp<size_t>(chunk, 1, 32));
}

Square_census::Square_census(int32_t trans_limit) : engine_(std::make_unique<Bit_cover>(trans_limit)) {}

Square_census::~Square_census() = default;

int32_t Square_census::find_mates(const Square& s, MateList& mates) {
  mates.clear();
  if (!is_dlk(s)) return -1;
  return engine_->search_mate(s, mates);
}

int32_t Square_census::take(const Square& s, MateList& mates, MateList& forms) {
  const int32_t transversals = find_mates(s, mates);
  canonize(mates, forms);
  return transversals;
}

void Square_census::canonize(const MateList& mates, MateList& forms) {
  forms.resize(mates.size());
  for (size_t m = 0; m < mates.size(); m++) kanonizator_.kanon(mates[m], forms[m]);
}

uint64_t census_fingerprint() {
  // A DLS with 116 diagonal transversals and one mate (OEIS A287761).
  static const char digits[] =
      "0123456789520978146395718643027864925130895034267136952170484317608295678253091420461938571438079526";
  Square square;
  for (int i = 0; i < raz; i++) square[i] = static_cast<uint8_t>(digits[i] - '0');
  Square_census census(max_trans);
  MateList mates, forms;
  const int32_t transversals = census.take(square, mates, forms);
  // FNV-1a over the count, the mates and their forms.
  uint64_t h = fnv1a(&transversals, sizeof transversals);
  for (const Square& m : mates) h = fnv1a(m.data(), m.size(), h);
  for (const Square& f : forms) h = fnv1a(f.data(), f.size(), h);
  return h;
}

// A square's state in state_.
enum : uint8_t { to_do = 0, from_journal = 1, handed_out = 2 };

// What lives only from start to finish.
struct Census::Running {
  explicit Running(Stop& stop) : listening(stop) {}
  Stop::Listening listening;
  std::vector<std::thread> threads;
  bool calling_thread_works = true;
  // The workers wait at this gate until the observer has heard how many
  // they are, so that no line of theirs comes before the start line.
  std::atomic<bool> gate_open{false};
  // Helpers' records reach the journal 64 KiB or a second at a time: the
  // serving thread writes them between its looks for more.
  std::unique_ptr<Journal_batch> helper_batch;
  std::unique_ptr<Square_census> helper_census;  // canonizes helpers' mates
};

Census::Census(const SquareSet& squares, const Census_config& config, Stop& stop)
    : squares_(squares), config_(config), stop_(stop), results_(squares), state_(squares.size(), to_do) {}

Census::~Census() {
  // A census left running (an exception between start and finish) ends
  // its workers first.
  if (running_) {
    request_stop(Stop_reason::caller);
    running_->gate_open = true;
    for (auto& t : running_->threads) t.join();
  }
}

bool plausible_record(const Square& s, const Journal_record& record, int32_t trans_limit) {
  if (!is_dlk(s)) return record.transversals == -1 && record.mates.empty();
  // A square with fewer than 10 transversals has no mate, and one above
  // the limit was not searched for any.
  if (record.transversals < 0) return false;
  if ((record.transversals < por || record.transversals > trans_limit) && !record.mates.empty()) return false;
  for (const Square& m : record.mates)
    if (!is_dlk(m) || !are_orthogonal(s, m)) return false;
  return true;
}

bool Census::plausible(const Journal_record& record) const {
  return record.position < squares_.size() &&
         plausible_record(results_.square(record.position), record, config_.trans_limit);
}

bool Census::restore(Journal_record& record) {
  if (!plausible(record) || state_[record.position] != to_do) return false;
  // The forms of restored mates are found once the census is complete.
  results_.put(record.position, record.transversals, record.mates, MateList());
  state_[record.position] = from_journal;
  return true;
}

size_t Census::pending() const {
  return static_cast<size_t>(std::count(state_.begin(), state_.end(), to_do));
}

std::pair<size_t, size_t> Census::claim(size_t n) {
  const size_t first = std::min(next_pending_.fetch_add(n), pending_.size());
  return {first, std::min(first + n, pending_.size())};
}

void Census::finish_square(uint64_t position, int32_t transversals, const MateList& mates,
                           const MateList& forms) {
  results_.put(position, transversals, mates, forms);
  const uint64_t done = ++done_;
  if (observer_ != nullptr) observer_->finished(position, transversals, done);
}

void census_worker(Census_work& work, int32_t trans_limit, Census_journal* journal) {
  Square_census census(trans_limit);
  Journal_batch batch(journal);
  MateList mates, forms;
  const bool with_forms = work.wants_forms();
  uint64_t position = 0;
  Square square;
  while (work.next(position, square)) {
    const int32_t transversals =
        with_forms ? census.take(square, mates, forms) : census.find_mates(square, mates);
    work.finished(position, square, transversals, mates, forms);
    if (journal != nullptr) batch.add(position, transversals, mates);
  }
  batch.flush();
}

// A worker of this process's census: chunks of pending squares claimed
// from the shared counter, results put in place as they are done.
class Census::Claimed_work final : public Census_work {
 public:
  Claimed_work(Census& census, uint32_t chunk) : census_(census), chunk_(chunk) {}

  bool next(uint64_t& position, Square& square) override {
    if (census_.stopping()) return false;
    if (first_ == last_) {
      std::tie(first_, last_) = census_.claim(chunk_);
      if (first_ == last_) return false;
    }
    position = census_.pending_[first_++];
    square = census_.squares_.begin()[position];
    return true;
  }

  bool wants_forms() const override { return true; }

  void finished(uint64_t position, const Square&, int32_t transversals, const MateList& mates,
                const MateList& forms) override {
    census_.finish_square(position, transversals, mates, forms);
    census_.stop_.squares_done(census_.done_ - census_.restored_);
  }

 private:
  Census& census_;
  const uint32_t chunk_;
  size_t first_ = 0, last_ = 0;
};

void Census::worker(uint32_t chunk) {
  Claimed_work work(*this, chunk);
  census_worker(work, config_.trans_limit, journal_);
}

int32_t Census_feed::trans_limit() const { return census_.config_.trans_limit; }

uint32_t Census_feed::chunk() const { return census_.chunk_; }

const Square& Census_feed::square(uint64_t position) const { return census_.squares_.begin()[position]; }

bool Census_feed::stopping() const { return census_.stopping(); }

void Census_feed::other_process_stopped(int signal) {
  census_.request_stop(Stop_reason::other_process, signal);
}

void Census_feed::claim(size_t n, std::vector<uint64_t>& positions) {
  if (census_.stopping()) return;
  const auto [first, last] = census_.claim(n);
  for (size_t i = first; i < last; i++) {
    const uint64_t position = census_.pending_[i];
    census_.state_[position] = handed_out;
    positions.push_back(position);
  }
}

bool Census_feed::take_results(const char* records, size_t size) {
  Census& c = census_;
  // All or nothing: the records are checked whole before any is taken, so
  // that the journal never holds a record that was refused.
  std::vector<Journal_record> taken;
  if (decode_records(records, size, c.squares_.size(),
                     [&](Journal_record& r) { taken.push_back(std::move(r)); }) != size)
    return false;
  std::vector<uint64_t> positions;
  for (const Journal_record& r : taken) {
    // A square is handed out once, and its result must be one it can have.
    if (c.state_[r.position] != handed_out || c.results_.known(r.position) || !c.plausible(r)) return false;
    positions.push_back(r.position);
  }
  std::sort(positions.begin(), positions.end());
  if (std::adjacent_find(positions.begin(), positions.end()) != positions.end()) return false;
  // The forms are found here, whatever a helper would say they are.
  Census::Running& running = *c.running_;
  if (!running.helper_census) running.helper_census = std::make_unique<Square_census>(c.config_.trans_limit);
  MateList forms;
  for (const Journal_record& r : taken) {
    running.helper_census->canonize(r.mates, forms);
    c.finish_square(r.position, r.transversals, r.mates, forms);
  }
  // The records are journalled in the bytes they came in.
  running.helper_batch->add_encoded(records, size, taken.size());
  return true;
}

void Census::start(Census_journal* journal, Census_observer* observer, uint32_t helper_workers,
                   bool calling_thread_works) {
  journal_ = journal;
  observer_ = observer;
  running_ = std::make_unique<Running>(stop_);
  Running& running = *running_;
  running.calling_thread_works = calling_thread_works;
  const size_t total = squares_.size();
  pending_.clear();
  for (size_t i = 0; i < total; i++)
    if (state_[i] == to_do) pending_.push_back(i);
  next_pending_ = 0;
  restored_ = total - pending_.size();
  done_ = restored_;

  const uint32_t local_workers = census_workers(config_.threads, pending_.size());
  chunk_ = config_.chunk > 0 ? config_.chunk : census_chunk(pending_.size(), local_workers + helper_workers);
  running.helper_batch = std::make_unique<Journal_batch>(journal_, 65536, std::chrono::seconds(1));
  // Memory that runs out on a worker stops the others; the caller hears
  // of it once they are all done.
  auto run_worker = [this] {
    while (!running_->gate_open.load(std::memory_order_acquire)) std::this_thread::yield();
    try {
      worker(chunk_);
    } catch (const std::bad_alloc&) {
      request_stop(Stop_reason::out_of_memory);
    }
  };
  // Threads that cannot start (a process or memory limit) leave the
  // census to the workers that did.
  std::string failure;
  const uint32_t on_threads = calling_thread_works ? local_workers - 1 : local_workers;
  try {
    running.threads.reserve(on_threads);
    while (running.threads.size() < on_threads) running.threads.emplace_back(run_worker);
  } catch (const std::system_error& e) {
    failure = e.code().message();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  const uint32_t started = static_cast<uint32_t>(running.threads.size()) + (calling_thread_works ? 1 : 0);
  if (observer_ != nullptr) {
    if (started < local_workers) observer_->workers_missing(local_workers - started, local_workers, failure);
    observer_->started(total, restored_, started + helper_workers);
  }
  // No one to take the squares: as if memory had run out.
  if (started + helper_workers == 0) request_stop(Stop_reason::out_of_memory);
  running.gate_open.store(true, std::memory_order_release);
}

void Census::finish() {
  Running& running = *running_;
  if (running.calling_thread_works) {
    try {
      worker(chunk_);
    } catch (const std::bad_alloc&) {
      request_stop(Stop_reason::out_of_memory);
    }
  }
  for (auto& t : running.threads) t.join();
  running.threads.clear();
  running.helper_batch->flush();
  if (journal_ != nullptr) journal_->sync();
  running_.reset();
  journal_ = nullptr;
  observer_ = nullptr;
  pending_ = std::vector<uint64_t>();
  ran_ = true;
  if (stop().reason == Stop_reason::out_of_memory) throw std::bad_alloc();
  if (stop().reason == Stop_reason::none) {
    // The mates that an earlier run found come without their forms.
    Square_census census(config_.trans_limit);
    results_.seal([&](const MateList& mates, MateList& forms) { census.canonize(mates, forms); });
  }
}

void Census::run(Census_journal* journal, Census_observer* observer) {
  start(journal, observer);
  finish();
}
