// The library interface over the program's own modules: the census engine,
// the canonizer, the reader and the census.
#include "dravex/api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <istream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "bit_cover.h"
#include "census.h"
#include "census_run.h"
#include "class_info.h"
#include "dls_form.h"
#include "journal.h"
#include "kanon.h"
#include "kvio.h"
#include "orthogonality_graph.h"
#include "pseudo_triples.h"
#include "safe_file.h"
#include "side_by_side.h"
#include "store.h"
#include "switching.h"

// Checks the caller's squares and files, runs the engines on them and hands back plain values,
// with failures thrown as standard exceptions. The functions on one square validate it first and
// then use an engine of their own. The bulk functions first reduce the input to sorted distinct
// squares through distinct_of, and at[i] leads from the square given at i back to its result. Both
// census and orthogonality_graph go through run_census, the graph once a round, while class_info
// builds on census. A stop reaches the caller as a Stopped exception from read_database and
// class_info, and as a stopped flag in the results of census and orthogonality_graph.
static_assert(dravex::max_transversals == max_trans, "one limit");

namespace dravex {

namespace {

// The text from square_problem becomes the exception's message. With dls false the diagonals are
// not looked at, so any Latin square passes.
void require(const Square& square, bool dls) {
  const std::string problem = square_problem(square, dls);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

// A file read a MiB at a time that asks stop before each MiB, and ends
// there when told.
class Stoppable_reader : public Fd_streambuf {
 public:
  Stoppable_reader(int fd, const std::function<bool()>& stop)
      : Fd_streambuf(fd, stream_buffer_size), stop_(stop) {}
  bool stopped() const { return stopped_; }

 protected:
  int_type underflow() override {
    // The stop is asked only when the buffer is used up, so characters already read are still
    // handed out. An empty function tests false and the file is then read to its end.
    if (gptr() == egptr() && stop_ && stop_()) {
      // To the istream this end looks just like the end of the file, so the flag is the one sign
      // that tells a stop from a complete read.
      stopped_ = true;
      return traits_type::eof();
    }
    return Fd_streambuf::underflow();
  }

 private:
  // A reference, not a copy: the function passed in must outlive the reader.
  const std::function<bool()>& stop_;
  bool stopped_ = false;
};

// The squares given whose results are done, as the workers finish them: a
// square given k times counts k once its census is done.
class Given_done : public Census_observer {
 public:
  // copies[p]: how many times the distinct square at position p was given.
  explicit Given_done(std::vector<uint32_t> copies) : copies_(std::move(copies)) {}
  void started(uint64_t, uint64_t, uint32_t) override {}
  void workers_missing(uint32_t, uint32_t, const std::string&) override {}
  void finished(uint64_t position, int32_t, uint64_t) override {
    // Workers may add at the same time, so the counter is atomic. Relaxed order is enough because
    // the number is only shown as progress and guards no other data. With copies {2, 1}, finishing
    // position 0 adds 2.
    done_.fetch_add(copies_[position], std::memory_order_relaxed);
  }
  uint64_t done() const { return done_.load(std::memory_order_relaxed); }
  // Before the census: the square at position came back from a journal.
  void restored(uint64_t position) { done_ += copies_[position]; }

 private:
  // Never changed after construction, so workers read it without a lock.
  const std::vector<uint32_t> copies_;
  std::atomic<uint64_t> done_{0};
};

// The calling thread's watch over a census that runs on workers of its
// own: its progress (in squares given, of given in all, ending with
// (given, given) when the census is complete) and its stop, the callbacks
// run here, never on a worker.  An exception from a callback stops the
// census and is kept for the caller.
std::exception_ptr watch(::Census& census, const Given_done& done, uint64_t given,
                         const Census_options& options) {
  using clock = std::chrono::steady_clock;
  // Set a second back so that the first pass is already past the 250 ms gap and reports at once.
  auto last_progress = clock::now() - std::chrono::seconds(1);
  try {
    // The loop polls: stop is asked on each pass, about every 50 ms, while progress is held to one
    // report in 250 ms.
    while (census.done() < census.size() && !census.stopping()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (options.stop && options.stop()) census.request_stop(Stop_reason::caller);
      const auto now = clock::now();
      if (options.progress && now - last_progress >= std::chrono::milliseconds(250)) {
        options.progress(done.done(), given);
        last_progress = now;
      }
    }
    // Given twice, not done.done(), so the last report is exact whatever the loop last saw. A
    // census complete before the first pass skips the loop and still gets this one report.
    if (options.progress && !census.stopping()) options.progress(given, given);
  } catch (...) {
    // The workers must be told to stop here, as nobody watches them any more. The exception goes
    // back as a value, so that the census run can end normally before run_census throws it again.
    census.request_stop(Stop_reason::caller);
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

std::vector<Square> read_database(const std::string& path, const std::function<bool()>& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  Stoppable_reader buffer(fd, stop);
  std::istream file(&buffer);
  std::vector<Square> squares;
  load_squares(squares, file);
  // Asked before the read error and before the squares are returned: a stopped read leaves a
  // partial list, which must not pass for the whole database.
  if (buffer.stopped()) throw Stopped();
  // A failed read also ends the stream like an end of file, so without this test a short list
  // would be returned as complete. EIO stands in when the buffer has no error number.
  if (buffer.read_failed())
    throw std::system_error(buffer.error() != 0 ? buffer.error() : EIO, std::generic_category(),
                            path + " cannot be read to its end");
  return squares;
}

void write_database(const std::string& path, const std::vector<Square>& squares) {
  // A link is kept: the file it leads to is replaced.
  std::string target = path;
  struct stat st;
  // lstat looks at the link itself, where stat would look through it. A link that leads nowhere
  // makes realpath fail and is reported, not replaced. realpath allocates its result here, hence
  // the free.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) throw std::system_error(errno, std::generic_category(), path);
    target = resolved;
    std::free(resolved);
  }
  // From here st describes the target, not the link. When stat fails the target counts as new, and
  // replace_file gets nullptr because st then holds nothing usable.
  const bool replaces = ::stat(target.c_str(), &st) == 0;
  // Directories, devices and pipes are turned away before anything is written.
  if (replaces && !S_ISREG(st.st_mode))
    throw std::system_error(EINVAL, std::generic_category(), path + " is not a regular file");
  int error = 0;
  if (!replace_file(
          target,
          [&](std::ostream& os) {
            for (const Square& s : squares) out_kvadrat(os, s);
          },
          &error, replaces ? &st : nullptr))
    throw std::system_error(error != 0 ? error : EIO, std::generic_category(), "cannot write " + path);
}

bool is_latin(const Square& square) { return is_lk(square); }

bool is_dls(const Square& square) { return is_dlk(square); }

// The leading :: picks the program's function; the bare name would find this one too.
bool are_orthogonal(const Square& a, const Square& b) { return ::are_orthogonal(a, b); }

// Gives the first problem found, or an empty string for a good square. Symbols are checked first,
// then row and column of each index in turn, then the diagonals if dls is set.
std::string square_problem(const Square& square, bool dls) {
  // Cells lie row by row, so cell 37 is row 3, column 7. Later checks can rely on symbols 0..9.
  for (int i = 0; i < 100; i++)
    if (square[i] > 9)
      return "symbol " + std::to_string(square[i]) + " at row " + std::to_string(i / 10) + ", column " +
             std::to_string(i % 10) + " is out of range 0..9";
  for (int i = 0; i < 10; i++) {
    // line_repeat takes a first cell and a step, and symbol 0 is a valid answer, so only a
    // negative one means no repeat. Row 3 starts at 30 with step 1; column 3 starts at 3 with step
    // 10.
    if (int s = line_repeat(square, 10 * i, 1); s >= 0)
      return "not a Latin square: row " + std::to_string(i) + " repeats symbol " + std::to_string(s);
    if (int s = line_repeat(square, i, 10); s >= 0)
      return "not a Latin square: column " + std::to_string(i) + " repeats symbol " + std::to_string(s);
  }
  if (!dls) return "";
  // The main diagonal is cells 0, 11, ... 99; the anti-diagonal below is 9, 18, ... 90.
  if (int s = line_repeat(square, 0, 11); s >= 0)
    return "not a diagonal Latin square: the main diagonal repeats symbol " + std::to_string(s);
  if (int s = line_repeat(square, 9, 9); s >= 0)
    return "not a diagonal Latin square: the anti-diagonal repeats symbol " + std::to_string(s);
  return "";
}

std::vector<Transversal> transversals(const Square& dls) {
  require(dls, true);
  auto engine = std::make_unique<Bit_cover>();
  const int32_t count = engine->search_trans(dls);
  // The count can exceed the limit, so it is tested before the list is ordered and read out.
  if (count > max_trans)
    throw std::length_error("the square has " + std::to_string(count) + " diagonal transversals, more than " +
                            std::to_string(max_trans));
  engine->order_transversals();
  std::vector<Transversal> out(static_cast<size_t>(count));
  for (int32_t j = 0; j < count; j++) out[static_cast<size_t>(j)] = engine->transversal(j);
  return out;
}

Mates mates(const Square& dls) {
  require(dls, true);
  auto engine = std::make_unique<Bit_cover>();
  Mates result;
  // One search gives both halves: it returns the number of transversals and fills in the mates.
  result.transversals = engine->search_mate(dls, result.mates);
  return result;
}

Square main_class_form(const Square& latin) {
  require(latin, false);
  Kanonizator_lk kanonizator;
  Square form;
  kanonizator.kanon(latin, form);
  return form;
}

Square dls_form(const Square& dls) {
  require(dls, true);
  Dls_canonizer canonizer;
  Square form;
  canonizer.form(dls, form);
  return form;
}

namespace {

// The census store at path, open; std::system_error for a file that is
// not a store (EINVAL) or one that cannot be used (EIO).
std::unique_ptr<Census_store> open_store(const std::string& path) {
  auto store = std::make_unique<Census_store>();
  std::string why;
  const Census_store::Opened opened = store->open(path, nullptr, why);
  if (opened != Census_store::Opened::open)
    throw std::system_error(opened == Census_store::Opened::refused ? EINVAL : EIO, std::generic_category(),
                            why);
  return store;
}

// The census of the distinct squares, each given copies[p] times (given in
// all), on the workers options allow, resumed from and kept in
// options.journal if given; nullptr when options.stop stopped it.
std::unique_ptr<::Census> run_census(const SquareSet& distinct, std::vector<uint32_t> copies, uint64_t given,
                                     const Census_options& options, Stop& stop) {
  Census_config config;
  // Zero threads leaves the configuration's own default in place.
  if (options.threads > 0) config.threads = options.threads;
  // Declared before run, which holds a bare pointer to the store, so that the store is destroyed
  // after it.
  std::unique_ptr<Census_store> store;
  if (!options.store.empty()) store = open_store(options.store);
  auto run = std::make_unique<Resumed_census>(distinct, config, stop, store.get());
  if (!options.journal.empty()) {
    std::string note;
    // A journal that is there may be an earlier build's.
    Journal_key key = journal_key(distinct, config.trans_limit);
    if (::access(options.journal.c_str(), F_OK) == 0) add_earlier_hash(key, distinct);
    if (!run->keep_journal(options.journal, key, note)) {
      const Census_journal& journal = run->journal();
      if (journal.busy())
        throw std::system_error(EBUSY, std::generic_category(),
                                options.journal + " is in use by another census");
      throw std::system_error(journal.open_error() != 0 ? journal.open_error() : EIO, std::generic_category(),
                              "cannot keep the journal " + options.journal);
    }
  }
  if (store != nullptr) {
    Store_restored restored;
    std::string why;
    if (!run->join_store(restored, why)) throw std::system_error(EIO, std::generic_category(), why);
  }
  Given_done done(std::move(copies));
  // Squares known from the journal or the store are credited before the workers start. With 10
  // squares given and 4 of them restored, progress begins at 4 of 10.
  for (size_t p = 0; p < distinct.size(); p++)
    if (run->census().results().known(p)) done.restored(p);
  std::exception_ptr failure;
  run->run(&done, 0, [&](::Census& census) { failure = watch(census, done, given, options); });
  // Thrown only after run has returned, and before the other outcomes, so a callback's exception
  // is not mistaken for a plain stop. The journals are still there at this point.
  if (failure) std::rethrow_exception(failure);
  if (store != nullptr && store->failed())
    throw std::system_error(EIO, std::generic_category(), store->failure());
  // An incomplete census leaves its journals in place for a later call to resume from; they are
  // removed only once every result is in.
  if (!run->census().complete()) return nullptr;
  run->remove_journals();
  return run->release_census();
}

// The distinct squares of squares, ascending, with where each square given
// is among them and how many times each was given.
SquareSet distinct_of(const std::vector<Square>& squares, std::vector<size_t>& at,
                      std::vector<uint32_t>& copies) {
  SquareSet distinct;
  distinct.reserve(squares.size());
  for (const Square& s : squares) distinct.insert(s);
  distinct.size();  // sorted before the workers share it
  at.assign(squares.size(), 0);
  copies.assign(distinct.size(), 0);
  // Each square is in the set, so lower_bound lands exactly on it, provided SquareLess is the
  // set's own order. For B, A, B with A before B, distinct is {A, B}, at is {1, 0, 1} and copies
  // is {1, 2}.
  for (size_t i = 0; i < squares.size(); i++) {
    at[i] = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), squares[i], SquareLess()) -
                                distinct.begin());
    copies[at[i]]++;
  }
  return distinct;
}

}  // namespace

std::vector<Stored_square> lookup(const std::string& path, const std::vector<Square>& squares) {
  std::vector<size_t> at;
  std::vector<uint32_t> copies;
  const SquareSet distinct = distinct_of(squares, at, copies);
  const std::unique_ptr<Census_store> store = open_store(path);
  // Indexed like distinct. An entry stays at its default when the store lacks the square or its
  // row is refused below.
  std::vector<Stored_square> found(distinct.size());
  uint64_t refused = 0;
  std::string why;
  if (!store->restore(
          distinct, max_trans, [](uint64_t) { return true; },
          [&](Journal_record& r) {
            // As a census takes them: only rows that hold up.
            if (!plausible_record(distinct.begin()[static_cast<ptrdiff_t>(r.position)], r, max_trans))
              return false;
            found[r.position] = {true, r.transversals, std::move(r.mates)};
            return true;
          },
          refused, why))
    throw std::system_error(EIO, std::generic_category(), why);
  std::vector<Stored_square> out;
  out.reserve(squares.size());
  // Copied, not moved, since a square given twice reads the same entry twice.
  for (size_t i = 0; i < squares.size(); i++) out.push_back(found[at[i]]);
  return out;
}

Census_result census(const std::vector<Square>& squares, const Census_options& options) {
  std::vector<size_t> at;
  std::vector<uint32_t> copies;
  const SquareSet distinct = distinct_of(squares, at, copies);
  // A stop of its own: the caller's signals are the caller's.
  Stop stop;
  const std::unique_ptr<::Census> run =
      run_census(distinct, std::move(copies), squares.size(), options, stop);
  Census_result result;
  // Only the stopped flag is set then; no partial results are returned.
  if (run == nullptr) {
    result.stopped = true;
    return result;
  }
  // Refers into run, which must stay alive until the results are copied out.
  const Census_results& results = run->results();
  result.forms.assign(results.forms().begin(), results.forms().end());
  // The mates' DLS classes, each distinct square's once.
  Dls_canonizer canonizer;
  // classes_of[p][m] is the form of mate m of distinct square p. The forms are kept because an
  // index into the classes can only be given once all of them are collected and sorted.
  std::vector<std::vector<Square>> classes_of(distinct.size());
  SquareSet classes;
  for (size_t p = 0; p < distinct.size(); p++)
    for (const Square& m : results.mates(p)) {
      Square form;
      canonizer.form(m, form);
      classes_of[p].push_back(form);
      classes.insert(form);
    }
  result.classes.assign(classes.begin(), classes.end());
  result.squares.reserve(squares.size());
  for (size_t i = 0; i < squares.size(); i++) {
    Census_square r;
    r.transversals = results.transversals(at[i]);
    const Squares_view mates = results.mates(at[i]);
    r.mates.assign(mates.begin(), mates.end());
    // The library's indices are 32-bit: a census held in memory has
    // fewer distinct forms than that.
    for (size_t m = 0; m < mates.size(); m++) {
      r.mate_forms.push_back(static_cast<uint32_t>(results.mate_form_index(at[i], m)));
      r.mate_classes.push_back(static_cast<uint32_t>(
          std::lower_bound(result.classes.begin(), result.classes.end(), classes_of[at[i]][m], SquareLess()) -
          result.classes.begin()));
    }
    // best_mate_pair also fills in two positions, which are not passed on; only its return value
    // is kept.
    size_t first, second;
    r.best_mate_pair = best_mate_pair(mates, first, second);
    result.squares.push_back(std::move(r));
  }
  return result;
}

std::vector<Class_facts> class_info(const std::vector<Square>& dls, const Census_options& options) {
  // All squares are checked before the census starts, so a bad one costs no search, and the
  // message names its position in the input.
  for (size_t i = 0; i < dls.size(); i++) {
    const std::string problem = square_problem(dls[i], true);
    if (!problem.empty()) throw std::invalid_argument("square " + std::to_string(i) + ": " + problem);
  }
  const Census_result mates = census(dls, options);
  if (mates.stopped) throw Stopped();
  std::vector<Class_facts> out(dls.size());
  const unsigned threads = options.threads > 0 ? options.threads : usable_threads();
  // Each task writes only its own out[i] and only reads the census result, so the workers need no
  // lock. Each worker has its own canonizer, used again for all the tasks it takes.
  side_by_side(dls.size(), threads, [&](const Take_task& take) {
    Dls_canonizer canonizer;
    for (size_t i; take(i);) {
      Class_facts& f = out[i];
      // This call also fills f.form, which the loop over the mates' classes below compares
      // against, so it has to come first.
      const ::Class_info info = ::class_info(dls[i], canonizer, f.form);
      f.automorphisms = info.automorphisms;
      f.class_size = ::class_size(info.automorphisms);
      f.self_orthogonal = info.self_orthogonal;
      f.all_transversals = info.all_transversals;
      // True as soon as one mate falls in the square's own class. The indices in mate_classes
      // point into mates.classes, not into the forms.
      for (uint32_t c : mates.squares[i].mate_classes)
        if (mates.classes[c] == f.form) f.extended_self_orthogonal = true;
    }
  });
  return out;
}

Graph orthogonality_graph(const std::vector<Square>& squares, const Graph_options& options) {
  Census_options census_options;
  // Only threads and stop are carried over, so the rounds run without a journal, a store or
  // progress reports.
  census_options.threads = options.threads;
  census_options.stop = options.stop;
  const unsigned threads = options.threads > 0 ? options.threads : usable_threads();
  // Stays 0 when no switching is asked for, which turns the switching step off.
  unsigned kinds = 0;
  if (!options.switching.empty() && !parse_switch_kinds(options.switching.c_str(), kinds))
    throw std::invalid_argument("switching needs kinds of cycles, any of row,column,symbol: " +
                                options.switching);
  std::vector<size_t> at;
  std::vector<uint32_t> copies;
  SquareSet round = distinct_of(squares, at, copies);
  ::Orthogonality_graph graph;
  Graph out;
  for (;;) {
    Stop stop;
    const size_t size = round.size();
    // Each square of a round counts once, however often it was given, as the copies are all 1.
    const std::unique_ptr<::Census> run =
        run_census(round, std::vector<uint32_t>(size, 1), size, census_options, stop);
    if (run == nullptr) {
      out.stopped = true;
      return out;
    }
    // The second argument is true for the first round only, the one made of the caller's squares,
    // so rounds must be raised after this call.
    graph.add_census(run->results(), out.rounds == 0, threads);
    out.rounds++;
    // Done before closure_end and unexplored are asked, so both see the graph with this round's
    // switches in it.
    if (options.closure && kinds != 0) graph.add_switches(kinds, threads);
    // Asks about the next round: after the first, rounds is 1 and the question is about round 2.
    // Any text returned is a reason to end. Without closure there is just one round.
    if (!options.closure || !closure_end(graph, out.rounds + 1, options.rounds, options.max_classes).empty())
      break;
    round = graph.unexplored();
  }
  // Comes after the last round and before anything is read out of the graph.
  graph.finish(threads);
  // The values are matched by position, so their order must follow the fields of the public types;
  // the same goes for edges, switches and triples.
  for (const ::Graph_class& c : graph.classes())
    out.classes.push_back({c.form, c.in_database, c.transversals, c.mates, c.component, c.automorphisms,
                           c.class_size(), c.self_orthogonal, c.extended_self_orthogonal(),
                           c.all_transversals, c.reached_by()});
  for (const ::Graph_edge& e : graph.edges()) out.edges.push_back({e.a, e.b, e.mates});
  for (const ::Graph_switch& s : graph.switches()) out.switches.push_back({s.a, s.b, s.switches});
  for (const Pseudo_triple& t : best_pseudo_triples(graph, max_trans, threads))
    out.triples.push_back({t.klass, t.mate_a, t.mate_b, t.pairs});
  return out;
}

}  // namespace dravex
