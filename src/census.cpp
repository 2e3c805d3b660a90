#include "census.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "bit_cover.h"
#include "record.h"
#include "stop_signals.h"

uint32_t usable_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  return std::thread::hardware_concurrency();
}

// Tiny censuses run on fewer workers than there are processors: a worker
// costs a thread and an engine of some 370 KB, worth it only for a few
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

int32_t best_mate_pair(const Squares_view& mates, size_t& first, size_t& second) {
  int32_t best = -1;
  for (size_t i = 0; i < mates.size(); i++)
    for (size_t j = i + 1; j < mates.size(); j++) {
      // Relabelling either mate permutes the pairs among themselves: their
      // number stays.
      uint64_t seen[2] = {0, 0};
      int32_t distinct = 0;
      for (int c = 0; c < raz; c++) {
        const unsigned pair = mates[i][c] * por + mates[j][c];
        const uint64_t bit = uint64_t{1} << (pair & 63);
        distinct += (seen[pair >> 6] & bit) == 0;
        seen[pair >> 6] |= bit;
      }
      if (distinct > best) {
        best = distinct;
        first = i;
        second = j;
      }
    }
  return best;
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

Census::Census(const SquareSet& squares, const Census_config& config)
    : squares_(squares), config_(config), slots_(squares.size()) {}

Census::~Census() = default;

bool Census::plausible(const Journal_record& record) const {
  if (record.position >= slots_.size()) return false;
  const Square& s = square(record.position);
  if (!is_dlk(s)) return record.transversals == -1 && record.mates.empty();
  // A square with fewer than 10 transversals has no mate, and one above
  // the limit was not searched for any.
  if (record.transversals < 0) return false;
  if ((record.transversals < por || record.transversals > config_.trans_limit) && !record.mates.empty())
    return false;
  for (const Square& m : record.mates)
    if (!is_dlk(m) || !are_orthogonal(s, m)) return false;
  return true;
}

bool Census::restore(Journal_record& record) {
  if (!plausible(record) || slots_[record.position].done) return false;
  Slot& slot = slots_[record.position];
  slot.mates_and_forms = std::move(record.mates);
  slot.transversals = record.transversals;
  slot.done = slot.from_journal = true;
  return true;
}

void Census::request_stop(Stop_reason reason, int signal) {
  int none = 0;
  stop_.compare_exchange_strong(none, static_cast<int>(reason) * 256 + signal);
}

bool Census::stopping() const {
  return stop_.load(std::memory_order_relaxed) != 0 || (config_.catch_signals && stop_signal() != 0);
}

Census_stop Census::stop() const {
  const int stop = stop_.load();
  return {static_cast<Stop_reason>(stop / 256), stop % 256};
}

std::pair<size_t, size_t> Census::claim(size_t n) {
  const size_t first = std::min(next_pending_.fetch_add(n), pending_.size());
  return {first, std::min(first + n, pending_.size())};
}

Squares_view Census::mates(size_t position) const {
  const Slot& slot = slots_[position];
  return {slot.mates_and_forms.data(), slot.mates_and_forms.size() / 2};
}

Squares_view Census::mate_forms(size_t position) const {
  const Slot& slot = slots_[position];
  const size_t count = slot.mates_and_forms.size() / 2;
  return {slot.mates_and_forms.data() + count, count};
}

uint32_t Census::mate_form_index(size_t position, size_t m) const {
  const Square& form = mate_forms(position)[m];
  return static_cast<uint32_t>(std::lower_bound(forms_.begin(), forms_.end(), form, SquareLess()) -
                               forms_.begin());
}

void Census::finish(uint32_t position, int32_t transversals, const MateList& mates, const MateList& forms) {
  Slot& slot = slots_[position];
  if (!mates.empty()) {
    slot.mates_and_forms.reserve(2 * mates.size());
    slot.mates_and_forms.assign(mates.begin(), mates.end());
    slot.mates_and_forms.insert(slot.mates_and_forms.end(), forms.begin(), forms.end());
  }
  slot.transversals = transversals;
  slot.done = true;
  const uint32_t done = ++done_;
  if (observer_ != nullptr) observer_->finished(position, transversals, done);
}

void Census::worker(uint32_t chunk) {
  Square_census census(config_.trans_limit);
  // Records go to the journal 16 KiB or 2 seconds at a time: a few writes
  // a second at most from each worker.
  Journal_batch batch(journal_, 16384, std::chrono::seconds(2));
  MateList mates, forms;
  // A stop abandons the squares not yet begun: those in progress finish
  // (a few milliseconds at most) and go to the journal.
  while (!stopping()) {
    const auto [first, last] = claim(chunk);
    if (first == last) break;
    for (size_t i = first; i < last && !stopping(); i++) {
      const uint32_t position = pending_[i];
      const int32_t transversals = census.take(square(position), mates, forms);
      finish(position, transversals, mates, forms);
      batch.add(position, transversals, mates);
      if (config_.stop_after != 0 && done_ - restored_ >= config_.stop_after)
        request_stop(Stop_reason::stop_after, SIGINT);
    }
  }
  batch.flush();
}

bool Census::take_results(const char* records, size_t size) {
  // All or nothing: the records are checked whole before any is taken, so
  // that the journal never holds a record that was refused.
  std::vector<Journal_record> taken;
  if (decode_records(records, size, slots_.size(),
                     [&](Journal_record& r) { taken.push_back(std::move(r)); }) != size)
    return false;
  std::vector<uint32_t> positions;
  for (const Journal_record& r : taken) {
    // A square is handed out once, and its result must be one it can have.
    if (slots_[r.position].done || !plausible(r)) return false;
    positions.push_back(r.position);
  }
  std::sort(positions.begin(), positions.end());
  if (std::adjacent_find(positions.begin(), positions.end()) != positions.end()) return false;
  // The forms are found here, whatever a helper would say they are.
  if (!helper_census_) helper_census_ = std::make_unique<Square_census>(config_.trans_limit);
  MateList forms;
  for (const Journal_record& r : taken) {
    helper_census_->canonize(r.mates, forms);
    finish(r.position, r.transversals, r.mates, forms);
  }
  // The records are journalled in the bytes they came in.
  if (helper_batch_) helper_batch_->add_encoded(records, size, static_cast<uint32_t>(taken.size()));
  return true;
}

void Census::run(Census_journal* journal, Census_helpers* helpers, Census_observer* observer) {
  journal_ = journal;
  observer_ = observer;
  const size_t total = slots_.size();
  pending_.clear();
  for (size_t i = 0; i < total; i++)
    if (!slots_[i].done) pending_.push_back(static_cast<uint32_t>(i));
  next_pending_ = 0;
  restored_ = static_cast<uint32_t>(total - pending_.size());
  done_ = restored_;

  // Helpers run as many workers as their own processors allow, and the
  // calling thread serves them instead of taking squares.
  const uint32_t local_workers = census_workers(config_.threads, pending_.size());
  const uint32_t helper_workers =
      helpers != nullptr ? helpers->workers(pending_.size(), config_.threads_asked ? config_.threads : 0) : 0;
  const uint32_t chunk =
      config_.chunk > 0 ? config_.chunk : census_chunk(pending_.size(), local_workers + helper_workers);
  // Helpers' records reach the journal 64 KiB or a second at a time: the
  // serving thread writes them between its looks for more.
  helper_batch_ = std::make_unique<Journal_batch>(journal_, 65536, std::chrono::seconds(1));
  {
    std::optional<Stop_signals> signals;
    if (config_.catch_signals) signals.emplace();
    // The workers wait at this gate until the observer has heard how many
    // they are, so that no line of theirs comes before the start line.
    std::atomic<bool> gate_open{false};
    // Memory that runs out on a worker stops the others; the caller hears
    // of it once they are all done.
    auto run_worker = [this, chunk, &gate_open] {
      while (!gate_open.load(std::memory_order_acquire)) std::this_thread::yield();
      try {
        worker(chunk);
      } catch (const std::bad_alloc&) {
        request_stop(Stop_reason::out_of_memory);
      }
    };
    // Threads that cannot start (a process or memory limit) leave the
    // census to the workers that did.
    std::vector<std::thread> threads;
    std::string failure;
    const uint32_t on_threads = helpers != nullptr ? local_workers : local_workers - 1;
    try {
      threads.reserve(on_threads);
      while (threads.size() < on_threads) threads.emplace_back(run_worker);
    } catch (const std::system_error& e) {
      failure = e.code().message();
    } catch (const std::bad_alloc&) {
      failure = "out of memory";
    }
    const uint32_t started = static_cast<uint32_t>(threads.size()) + (helpers != nullptr ? 0 : 1);
    if (observer_ != nullptr) {
      if (started < local_workers)
        observer_->workers_missing(local_workers - started, local_workers, failure);
      observer_->started(static_cast<uint32_t>(total), restored_, started + helper_workers);
    }
    // No one to take the squares: as if memory had run out.
    if (started + helper_workers == 0) request_stop(Stop_reason::out_of_memory);
    gate_open.store(true, std::memory_order_release);
    if (helpers != nullptr && started + helper_workers > 0)
      helpers->serve(*this, chunk);
    else if (helpers == nullptr)
      run_worker();
    for (auto& t : threads) t.join();
    if (config_.catch_signals && stop_signal() != 0) request_stop(Stop_reason::signal, stop_signal());
  }
  helper_batch_->flush();
  helper_batch_.reset();
  if (journal_ != nullptr) journal_->sync();
  journal_ = nullptr;
  observer_ = nullptr;
  pending_ = std::vector<uint32_t>();
  ran_ = true;
  if (stop().reason == Stop_reason::out_of_memory) throw std::bad_alloc();
  if (stop().reason == Stop_reason::none) collect();
}

void Census::collect() {
  // The mates that an earlier run found come without their forms.
  Square_census census(config_.trans_limit);
  MateList restored_forms;
  for (Slot& slot : slots_)
    if (slot.from_journal && !slot.mates_and_forms.empty()) {
      census.canonize(slot.mates_and_forms, restored_forms);
      slot.mates_and_forms.insert(slot.mates_and_forms.end(), restored_forms.begin(), restored_forms.end());
    }
  for (size_t i = 0; i < slots_.size(); i++) {
    if (slots_[i].transversals < 0) continue;
    groups_[static_cast<uint32_t>(mates(i).size())].push_back(static_cast<uint32_t>(i));
    for (const Square& form : mate_forms(i)) forms_.insert(form);
  }
  forms_.size();  // sorted now, so that readers on several threads may share it
}
