#include "dravex.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "census_lines.h"
#include "census_run.h"
#include "database.h"
#include "journal.h"
#include "orthogonality_graph.h"
#include "pseudo_triples.h"
#include "result_files.h"
#include "result_folder.h"
#include "safe_file.h"
#include "shards.h"
#include "square_file.h"
#include "store.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The census's report on standard output.
void write_report(const Census_results& census) {
  std::map<uint64_t, uint64_t> group_sizes;
  for (const auto& [mates, group] : census.groups()) group_sizes[mates] = group.size();
  std::cout << census_report(census.size(), group_sizes, census.forms().size()) << std::flush;
}

// Standard output's first failed write, by its errno: checked right after
// the writes, before other calls can change errno.
int stdout_error = 0;

// Flushes standard output; false once a write to it has failed.
bool flush_stdout() {
  std::cout.flush();
  if (!std::cout && stdout_error == 0) stdout_error = errno != 0 ? errno : EIO;
  return static_cast<bool>(std::cout);
}

// The end of a run whose standard output failed.  A reader that went away
// (a closed pipe, `dravex -c db | head -1`) ends it quietly, as SIGPIPE
// would: the mains die of it on exit_closed_pipe.  Any other failure is
// one line with its reason, Exit::failed.
Exit stdout_failed() {
  if (stdout_error == EPIPE) return exit_closed_pipe;
  std::cerr << "write error: " << reason_of(stdout_error != 0 ? stdout_error : EIO) << std::endl;
  return Exit::failed;
}

// Where the loaded database read a square that is not a DLS.
Square_origin origin_in(const Database& database) {
  return [&database](const Square& s) {
    return non_dls_origin(database.line_of_non_dls(s), database_label(database.name()), s);
  };
}

// The warning of squares that are not Latin from line on, to the end.
void warn_not_latin_from(const std::string& input, uint64_t line) {
  std::cerr << "Warning: the squares of " << database_label(input) << " from line " << line
            << " on are not Latin: a digit lost or added there shifts every square after it" << std::endl;
}

// The store of a run: --store's; with -o, the output folder's, but not
// for dravex-mpi (helped), whose rank 0 would write every square's row;
// none with --no-store.
std::string store_path_of(const Options& options, bool helped) {
  if (options.no_store || !options.count) return "";
  if (!options.store.empty()) return options.store;
  if (!options.output || helped) return "";
  return options.output_folder().path(store_file_name);
}

// The line of a run that waits for a store another process writes.
void say_waiting(const std::string& line) { std::cerr << line << std::endl; }

// Says, when folder holds the census of a database other than the one
// whose database_hash is hash, that it is replaced (and that its results
// stay in the store, when one is kept).
void say_replaced(const Result_folder& folder, uint64_t hash, bool stored) {
  const std::string text = read_small_file(folder.path(result_name::census_manifest), 1 << 20);
  Census_manifest old;
  if (text.empty() || !Census_manifest::parse(text, old) || old.database_hash == hash) return;
  std::cerr << folder.name() << " holds the census of " << old.database << " (" << old.squares << " squares, "
            << old.ended << "); it is replaced" << (stored ? ", and its results stay in the store" : "")
            << std::endl;
}

// What helpers are asked for a census of the database of options.
File_census_request file_census_request(const Options& options, const Census_config& config) {
  File_census_request request;
  request.input = options.input;
  request.output_dir = options.output_dir;
  request.files = options.output;
  request.config = config;
  request.layout = options.lines ? Layout::lines : Layout::blocks;
  request.command_line = options.command_line;
  request.database = database_label(options.input);
  return request;
}

// The census of database by helpers that read a sorted copy of it, which
// is written into the output folder (as a temporary file beside
// dravex-sorted.txt, which a later run removes should this one be killed)
// and removed when the census ends.  How the helpers took it, or that
// they did not, with why_not.
File_census census_of_sorted_copy(Database& database, const Options& options, const Census_config& config,
                                  Stop& stop, Census_helpers& helpers, const std::string& unsorted,
                                  std::string& why_not) {
  const Result_folder folder = options.output_folder();
  std::string copy;
  const int fd = create_beside(folder.path(Result_folder::sorted_copy_name), copy);
  if (fd < 0) {
    why_not = "a sorted copy cannot be written: " + reason_of(errno);
    return {File_census::Taken::not_this_file};
  }
  bool whole = false;
  int error = 0;
  {
    Fd_streambuf buf(fd, stream_buffer_size);
    std::ostream os(&buf);
    const bool all = database.each([&](const Square& s) { out_square(os, s, Layout::lines); });
    os.flush();
    whole = all && os && buf.sync_and_close();
    error = buf.error();
  }
  File_census code{File_census::Taken::not_this_file};
  if (whole) {
    File_census_request request = file_census_request(options, config);
    request.input = copy;
    request.copy = true;
    request.unsorted = unsorted;
    request.where_from = origin_in(database);
    code = helpers.census_of_file(request, stop, why_not);
  } else {
    why_not = "a sorted copy cannot be written: " + reason_of(error != 0 ? error : EIO);
  }
  ::unlink(copy.c_str());
  return code;
}

}  // namespace

namespace {

// The squares of a census that the store holds, restored into census
// (those that the journals gave back, in from_journals, go into the
// store); their number in from_store.  Says how many, and how many rows
// did not hold up.  False, said, when the store cannot be read.
bool taken_from_store(const SquareSet& squares, Resumed_census& run, Census_store& store,
                      uint64_t& from_store) {
  Store_restored restored;
  std::string why;
  if (!run.join_store(restored, why)) {
    std::cerr << why << std::endl;
    return false;
  }
  from_store = restored.squares;
  const uint64_t refused = restored.refused;
  if (from_store != 0)
    std::cerr << "Taken from the store " << store.path() << ": " << from_store << " of " << squares.size()
              << " squares done" << std::endl;
  if (refused != 0)
    std::cerr << refused << (refused == 1 ? " square" : " squares") << " of the store " << store.path()
              << " did not hold up, and " << (refused == 1 ? "is" : "are") << " taken again" << std::endl;
  return true;
}

// Once a census is complete and its own journals are gone: the journals
// of censuses of other databases left in folder whose every record the
// store holds, and that no census runs with (they are not locked), are
// removed, a line each.
void remove_journals_in_store(const Result_folder& folder, Census_store& store) {
  for (const std::string& name : folder.names()) {
    const std::string other = folder.path(name);
    Census_store::Journal_file journal;
    struct stat st;
    if (!is_journal_file_name(name) || ::lstat(other.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !journal_hash_of(other, journal.hash))
      continue;
    journal.device = static_cast<uint64_t>(st.st_dev);
    journal.inode = static_cast<uint64_t>(st.st_ino);
    journal.bytes = static_cast<uint64_t>(st.st_size);
    if (!store.holds_journal(journal) || journal_in_use(other)) continue;
    if (::unlink(other.c_str()) == 0)
      std::cerr << "Removed " << other << ", the journal of a census of another database: the store "
                << store.path() << " holds its squares" << std::endl;
  }
}

// A census taken to its end, with its journals (kept until its files are
// written); or the exit code of one that stopped or failed, said already.
struct Taken_census {
  std::unique_ptr<Resumed_census> run;
  Exit code = Exit::done;
  // The squares' database_hash, and how many came from the store, from
  // the journals, and were computed.
  uint64_t hash = 0, from_store = 0, from_journal = 0, computed = 0;

  const Census& census() const { return run->census(); }
  // The journals, once the census's files are written: a census that is
  // complete needs them no more.
  void remove_journals() {
    run->remove_journals();
    for (const auto& share : run->taken_over()) remove_shard_folder(directory_of(share->path()));
  }
};

// The census of squares (hash: their database_hash), resumed from its
// journal in folder (and, for a whole database, from the journals of a
// dravex-mpi job's ranks that read it), then from store (none: nullptr),
// on this process's workers and helpers'; its lines on standard error, to
// the line "Census done".
Taken_census take_census(const SquareSet& squares, uint64_t hash, bool whole_database,
                         const Census_config& config, Stop& stop, Census_helpers* helpers,
                         const Square_origin& origin, const Result_folder& folder, Census_store* store) {
  Taken_census taken;
  taken.run = std::make_unique<Resumed_census>(squares, config, stop, store);
  Resumed_census& run = *taken.run;
  Census& census = run.census();
  Census_journal& journal = run.journal();
  const auto start = std::chrono::steady_clock::now();
  // Squares finished by an earlier, stopped run of this census come from
  // its journal.
  folder.make();
  folder.remove_dead_temporaries(Result_folder::Temporaries::journals);
  std::string note;
  Journal_key key = journal_key(squares.size(), hash, config.trans_limit);
  // The journal an earlier build kept of this census, under the name it
  // gave it, goes on under this build's name.  (Its name costs a pass over
  // the squares, taken only when some journal is there.)
  const std::string path = folder.path(journal_file_name(key));
  const std::vector<std::string> names = folder.names();
  if (std::any_of(names.begin(), names.end(), is_journal_file_name)) add_earlier_hash(key, squares);
  const std::string earlier = key.earlier_hash != 0 ? folder.path(earlier_journal_file_name(key)) : "";
  if (!earlier.empty() && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT &&
      ::access(earlier.c_str(), F_OK) == 0)
    std::rename(earlier.c_str(), path.c_str());
  const bool journalled = run.keep_journal(path, key, note);
  if (!note.empty()) std::cerr << note << std::flush;
  // Two censuses of one database never share a journal.
  if (journal.busy()) {
    taken.code = Exit::failed;
    return taken;
  }
  journal.on_failure([](const std::string& line) { std::cerr << line << std::flush; });
  // The journals of a dravex-mpi job whose ranks read this database
  // themselves (its rank-K-of-N folders, which name it by the hash of its
  // slices) are taken over: their squares are done.
  if (whole_database && !squares.empty()) {
    for (const std::string& share : folder.share_folders()) {
      const std::string share_path = share + "/" + journal_file_name(key);
      if (::access(share_path.c_str(), F_OK) != 0) continue;
      std::string share_note;
      const bool free = run.take_over(share_path, key, share_note);
      if (!share_note.empty()) std::cerr << share_note << std::flush;
      if (!free) {
        taken.code = Exit::failed;
        return taken;
      }
    }
  }
  // Then the squares the store holds.
  uint64_t from_store = 0;
  if (store != nullptr && !taken_from_store(squares, run, *store, from_store)) {
    taken.code = Exit::failed;
    return taken;
  }
  // From here the store holds every record of this journal (join_store
  // writes each batch into it before the journal): should the census be
  // stopped or killed and the database grow, the journal can go.
  if (store != nullptr && journalled) {
    Census_store::Journal_file file;
    if (journal.file(file.device, file.inode, file.bytes)) {
      file.hash = key.hash;
      store->note_journal(file);
    }
  }
  // A square that is not a DLS is named by where it was read, when the
  // database can say.
  std::function<std::string(uint64_t)> where_from;
  if (origin) where_from = [&](uint64_t position) { return origin(squares.begin()[position]); };
  Census_lines lines(config.trans_limit, static_cast<int64_t>(std::time(nullptr)), where_from);
  // Helpers run as many workers as their own processors allow, and the
  // calling thread serves them instead of taking squares.
  uint32_t helper_workers = 0;
  std::function<void(Census&)> serve;
  if (helpers != nullptr) {
    helper_workers = helpers->workers(census.pending(), config.threads_asked ? config.threads : 0);
    serve = [helpers](Census& c) {
      if (!c.stopping()) helpers->serve(c.feed());
    };
  }
  run.run(&lines, helper_workers, serve);
  lines.summary();
  if (store != nullptr && store->failed()) std::cerr << store->failure() << std::endl;
  if (census.stop().reason != Stop_reason::none) {
    // What a rerun will find, truthfully.
    // Written at once, so that under mpirun no banner of its own splits it.
    std::ostringstream line;
    line << "Census stopped: " << census.done() << " of " << squares.size() << " squares done";
    if (journal.intact())
      line << "; the same command resumes it from " << journal.path() << "\n";
    else if (journalled)
      line << ", of which the journal " << journal.path() << " holds " << journal.records()
           << "; the same command resumes from those\n";
    else
      line << "; without a journal, the same command starts afresh\n";
    std::cerr << line.str() << std::flush;
    taken.code = stop.exit_code();
    return taken;
  }
  const Census_results& results = census.results();
  const size_t done_now = census.done() - census.restored();
  const double elapsed = seconds_since(start);
  uint64_t transversals = 0, mates = 0;
  for (size_t i = 0; i < results.size(); i++)
    if (results.transversals(i) >= 0) {
      transversals += static_cast<uint64_t>(results.transversals(i));
      mates += results.mates(i).size();
    }
  std::cerr << census_done_line(done_now, elapsed, census.restored() - from_store, transversals, mates,
                                from_store)
            << std::flush;
  taken.hash = key.hash;
  taken.from_store = from_store;
  taken.from_journal = census.restored() - from_store;
  taken.computed = done_now;
  return taken;
}

// The mates of a census's results, all told.
uint64_t mates_of(const Census_results& results) {
  uint64_t mates = 0;
  for (size_t i = 0; i < results.size(); i++) mates += results.mates(i).size();
  return mates;
}

// The line of a round of a closure: the classes whose census it took, the
// classes of their mates reached for the first time, their mates, its time.
// With switching: the classes new by switching, and of the classes
// reached by switching that this round took, how many have mates.
struct Round_switches {
  bool on = false;
  uint64_t added = 0, with_mates = 0, taken = 0;
};

void round_line(uint64_t round, uint64_t taken, uint64_t added, uint64_t mates, double seconds,
                const Round_switches& switches) {
  std::cerr << "Closure round " << round << ": " << taken << " classes taken, " << added << " new classes, "
            << mates << " mates found, " << std::fixed << std::setprecision(1) << seconds << " s"
            << std::defaultfloat;
  if (switches.on)
    std::cerr << "; switching: " << switches.added << " new classes, " << switches.with_mates << " of the "
              << switches.taken << " switched classes taken have mates";
  std::cerr << std::endl;
}

// The classes reached by switching: those whose census is yet to be
// taken, and those with mates.
uint64_t switched_to_take(const Orthogonality_graph& graph) {
  return static_cast<uint64_t>(
      std::count_if(graph.classes().begin(), graph.classes().end(),
                    [](const Graph_class& c) { return c.by_switch && c.transversals < 0; }));
}
uint64_t switched_with_mates(const Orthogonality_graph& graph) {
  return static_cast<uint64_t>(
      std::count_if(graph.classes().begin(), graph.classes().end(),
                    [](const Graph_class& c) { return c.by_switch && c.mates > 0; }));
}

// A closure of graph: after the census of the database (round 1), the
// census of the classes of mates not yet taken, round after round, until
// no class is new, the rounds asked for have run or the classes reached
// the bound; a line a round.  Each round keeps its journal (in rounds)
// until the files are written, so that a stopped closure resumes where it
// stopped.  done, or the end of a round that stopped or failed.
Exit close_graph(Orthogonality_graph& graph, std::vector<Taken_census>& rounds, uint64_t first_mates,
                 double first_seconds, const Options& options, const Census_config& config, Stop& stop,
                 Census_helpers* helpers, const Result_folder& folder, Census_store* store) {
  // Round 1 was the census of the database: its classes, and the classes
  // of their mates beyond them.
  const auto censused = std::count_if(graph.classes().begin(), graph.classes().end(),
                                      [](const Graph_class& c) { return c.transversals >= 0; });
  // And with switching, the classes one switch away from those with mates.
  Round_switches switches;
  switches.on = options.switch_kinds != 0;
  if (switches.on) switches.added = graph.add_switches(options.switch_kinds, config.threads);
  round_line(1, static_cast<uint64_t>(censused), graph.classes().size() - static_cast<uint64_t>(censused),
             first_mates, first_seconds, switches);
  for (uint64_t round = 2;; round++) {
    const std::string ended = closure_end(graph, round, options.closure_rounds, options.max_squares);
    if (!ended.empty()) {
      std::cerr << "Closure ended after round " << round - 1 << ": " << ended << std::endl;
      return Exit::done;
    }
    const SquareSet next = graph.unexplored();
    const auto start = std::chrono::steady_clock::now();
    switches.taken = switched_to_take(graph);
    const uint64_t had_mates = switched_with_mates(graph);
    Taken_census taken =
        take_census(next, database_hash(next), true, config, stop, helpers, nullptr, folder, store);
    if (taken.code != Exit::done) return taken.code;
    const size_t before = graph.classes().size();
    const uint64_t mates = mates_of(taken.census().results());
    graph.add_census(taken.census().results(), false, config.threads);
    taken.run->release_census();
    rounds.push_back(std::move(taken));
    if (switches.on) {
      switches.with_mates = switched_with_mates(graph) - had_mates;
      switches.added = graph.add_switches(options.switch_kinds, config.threads);
    }
    round_line(round, next.size(), graph.classes().size() - before, mates, seconds_since(start), switches);
  }
}

// The manifest of a census of squares (taken) that began at started.
Census_manifest census_manifest(const Options& options, const Census_config& config, uint64_t squares,
                                const Taken_census& taken, int64_t started, bool helped) {
  Census_manifest m =
      Census_manifest::of_run(helped ? "dravex-mpi" : "dravex", options.command_line, started);
  m.database = database_label(options.input);
  struct stat st;
  if (!is_standard_input(options.input) && ::stat(options.input.c_str(), &st) == 0)
    m.database_bytes = std::to_string(st.st_size);
  m.database_hash = taken.hash;
  m.squares = squares;
  m.trans_limit = config.trans_limit;
  m.dls_form = options.dls_form;
  m.graph = options.graph;
  m.closure = options.closure;
  m.closure_rounds = options.closure_rounds;
  m.from_store = taken.from_store;
  m.from_journal = taken.from_journal;
  m.computed = taken.computed;
  return m;
}

}  // namespace

Exit run_census_phases(const SquareSet& squares, const Options& options, const Census_config& config,
                       Stop& stop, Census_helpers* helpers, const Square_origin& origin,
                       const Whole_database* whole) {
  // Result files are those of a census: the command line refuses -o
  // without -c, so without -c there is nothing to do.
  if (!options.count) return flush_stdout() ? Exit::done : stdout_failed();
  const Result_folder folder = options.output_folder();
  const auto start = std::chrono::steady_clock::now();
  // The store, made here if it is not there yet.
  std::unique_ptr<Census_store> store;
  const std::string store_path = store_path_of(options, helpers != nullptr);
  if (!store_path.empty()) {
    folder.make();
    store = std::make_unique<Census_store>();
    std::string why;
    const Census_store::Opened opened = store->open(store_path, say_waiting, why);
    if (opened == Census_store::Opened::refused) {
      std::cerr << why << std::endl;
      return Exit::failed;
    }
    // A store that cannot be written costs what it would have kept, not
    // the census.
    if (opened == Census_store::Opened::unusable) {
      std::cerr << why << "; the census runs without it" << std::endl;
      store.reset();
    }
  }
  // A folder that holds the census of another database says so before
  // this one begins.
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  // The squares' hash, which names their journal, once.
  const uint64_t hash = database_hash(squares);
  if (options.output && !options.part) say_replaced(folder, hash, store != nullptr);
  Taken_census taken =
      take_census(squares, hash, !options.part, config, stop, helpers, origin, folder, store.get());
  if (taken.code != Exit::done) return taken.code;
  const Census_results& results = taken.census().results();
  // Two mates of one square orthogonal to each other would be three
  // mutually orthogonal DLS, unknown for order 10: said whatever the
  // options.
  for (size_t i = 0; i < results.size(); i++) {
    size_t first = 0, second = 0;
    if (results.mates(i).size() >= 2 && best_mate_pair(results.mates(i), first, second) == raz)
      std::cerr << "Three mutually orthogonal DLS: square " << i + 1
                << " of the sorted database with its mates #" << first + 1 << " and #" << second + 1
                << std::endl;
  }
  write_report(results);
  // The orthogonality graph of the database's classes, and its closure.
  Orthogonality_graph graph;
  std::vector<Pseudo_triple> triples;
  std::vector<Taken_census> rounds;
  std::vector<Result_extra> graph_files;
  const Layout layout = options.lines ? Layout::lines : Layout::blocks;
  if (options.graph) {
    graph.add_census(results, true, config.threads);
    if (options.closure) {
      const Exit code = close_graph(graph, rounds, mates_of(results), seconds_since(start), options, config,
                                    stop, helpers, folder, store.get());
      if (code != Exit::done) return code;
    }
    graph.finish(config.threads);
    triples = best_pseudo_triples(graph, config.trans_limit, config.threads);
    std::cerr << graph_line(graph) << classes_line(graph) << pseudo_triple_line(graph, triples) << std::flush;
    for (const Pseudo_triple& t : triples)
      if (t.pairs == raz)
        std::cerr << "Three mutually orthogonal DLS: the class "
                  << square_digits(graph.classes()[t.klass].form) << " with its mates "
                  << square_digits(t.mate_a) << " and " << square_digits(t.mate_b) << " ("
                  << result_name::triples << ")" << std::endl;
    graph_files = {
        {result_name::graph_edges, [&](std::ostream& os) { write_graph_edges(os, graph); }},
        {result_name::graph_vertices, [&](std::ostream& os) { write_graph_vertices(os, graph); }},
        {result_name::graphml, [&](std::ostream& os) { write_graphml(os, graph); }},
        {result_name::structures, [&](std::ostream& os) { write_structures(os, graph); }},
        {result_name::classes, [&](std::ostream& os) { write_classes(os, graph); }},
        {result_name::triples, [&](std::ostream& os) { write_triples(os, graph, triples); }},
    };
    if (graph.switching())
      graph_files.push_back(
          {result_name::graph_switches, [&](std::ostream& os) { write_graph_switches(os, graph); }});
    if (options.closure)
      graph_files.push_back({result_name::closure_db, [&](std::ostream& os) {
                               for (const Graph_class& c : graph.classes()) out_square(os, c.form, layout);
                             }});
  }
  bool files_written = true;
  if (options.output) {
    bool stopped = false;
    const auto after_file = tell_file_written;
    if (!options.part) {
      const Census_manifest manifest =
          census_manifest(options, config, squares.size(), taken, started, helpers != nullptr);
      files_written = write_result_files(
          folder, results, layout, stop, stopped, after_file, nullptr, graph_files,
          [&](std::ostream& os, const std::vector<Written_file>& files) { os << manifest.text(files); });
    } else {
      // A part's files are a shard, in a folder of its own.
      const Part part = *options.part;
      const Result_folder shard(folder.path(shard_folder_name(part)));
      files_written = write_shard(
          shard, results, shard_manifest(whole->hash, whole->squares, config.trans_limit, part, layout), stop,
          stopped, after_file);
    }
    if (stopped) {
      std::cerr
          << "Stopped before the result files were written: the earlier files were left as they are; the "
             "same command writes them from the journal"
          << std::endl;
      return stop.exit_code();
    }
  }
  const bool report_written = flush_stdout();
  // A census that is complete needs its journal no more, even if its
  // report found no reader: a rerun would only print it again.  One whose
  // files failed keeps it, so that running it again is quick.
  if (files_written) {
    taken.remove_journals();
    for (Taken_census& round : rounds) round.remove_journals();
    if (store != nullptr) remove_journals_in_store(folder, *store);
  }
  if (!report_written) return stdout_failed();
  // A store that could not keep every result is a file that failed, said
  // when it failed; the result files are whole all the same.
  const bool stored = store == nullptr || !store->failed();
  return files_written && stored ? Exit::done : Exit::failed;
}

namespace {

// The census of a part read in place: said as the same part of the loaded
// database would be, its counts then its census.
Exit run_part_in_place(const Part_in_place& part, const Options& options, const Census_config& config,
                       Stop& stop, Census_helpers* helpers) {
  if (part.not_latin_from != 0) warn_not_latin_from(options.input, part.not_latin_from);
  std::cout << "Squares in input: " << part.whole << std::endl;
  std::cout << "Unique: " << part.whole << std::endl;
  std::cout << "Duplicate: " << 0 << std::endl;
  if (!flush_stdout() && !options.output) return stdout_failed();
  const Whole_database whole{part.database, part.whole};
  const Square_origin origin = [&](const Square& s) {
    const auto at = std::lower_bound(part.squares.begin(), part.squares.end(), s, SquareLess());
    return non_dls_origin(part.line_of(static_cast<size_t>(at - part.squares.begin())),
                          database_label(options.input), s);
  };
  return run_census_phases(part.squares, options, config, stop, helpers, origin, &whole);
}

// run_options, with the folders that proving the output folder writable
// made in made.
Exit run_options_making(const Options& options, const Census_config& config, Stop& stop,
                        Census_helpers* helpers, std::vector<std::string>& made) {
  const bool from_stdin = is_standard_input(options.input);
  const std::string label = database_label(options.input);
  // A run never writes or removes its own database: the result files are
  // databases too, and users take censuses of them.
  if ((options.count || options.output) && !from_stdin) {
    const Result_folder folder = options.output_folder();
    std::string clash = folder.clash_with(options.input, options.count, options.output);
    // A part's files go into its shard folder.
    if (clash.empty() && options.part && options.output)
      clash =
          Result_folder(folder.path(shard_folder_name(*options.part))).clash_with(options.input, false, true);
    if (!clash.empty()) {
      std::cerr << "The database " << options.input << " is " << clash
                << ", which this run would write or remove; nothing was done" << std::endl;
      return Exit::failed;
    }
  }
  // A census or result files of a database that is not there would replace
  // earlier results with empty ones: a mistyped name must not.  (-w alone
  // creates an empty database, -w with -c too; a plain count of a missing
  // one says so.)
  struct stat st;
  const bool input_missing = !from_stdin && ::stat(options.input.c_str(), &st) != 0 && errno == ENOENT;
  if ((options.count || options.output) && (!options.write || options.output) && input_missing) {
    std::cerr << "Cannot read " << options.input << ": no such file" << std::endl;
    return Exit::failed;
  }
  // A folder opens and fails on its first read: said before any count.
  if (!from_stdin && !input_missing && S_ISDIR(st.st_mode)) {
    std::cerr << options.input << ": " << reason_of(EISDIR) << std::endl;
    return Exit::failed;
  }
  // The folder of the files to write is made and proved writable before
  // the database is loaded: a day's census must not end in write errors.
  const Result_folder folder = options.output_folder();
  if (options.output || (options.count && !options.output_dir.empty())) {
    const std::string why = folder.prove_writable(made);
    if (!why.empty()) {
      std::cerr << "Cannot write into the output folder " << folder.name() << ": " << why << std::endl;
      return Exit::failed;
    }
  }
  // A store that is there is checked before anything is loaded or written:
  // a file that is not one is refused.
  const std::string store_path = store_path_of(options, helpers != nullptr);
  if (!store_path.empty() && ::access(store_path.c_str(), F_OK) == 0) {
    Census_store store;
    std::string why;
    if (store.open(store_path, say_waiting, why) == Census_store::Opened::refused) {
      std::cerr << why << std::endl;
      return Exit::failed;
    }
  }
  // Helpers that read the database themselves take the whole census of a
  // database that -w sorted, with its files or its report alone, without
  // loading it here.  (The graph needs every square's mates here, and the
  // store is rank 0's: with either the squares are handed out.)
  bool shared = helpers != nullptr && options.count && store_path.empty() && !options.write &&
                !options.dls_form && !options.print && !options.graph && !options.part && !from_stdin &&
                !input_missing;
  // The ranks keep their shares in the output folder; a census without
  // files in a folder they cannot write is handed out, as it always was.
  if (shared && !options.output && options.output_dir.empty()) shared = folder.prove_writable(made).empty();
  std::string not_shared;
  bool copy_helps = false;
  if (shared) {
    const File_census taken = helpers->census_of_file(file_census_request(options, config), stop, not_shared);
    if (taken.taken == File_census::Taken::yes) return taken.exit;
    copy_helps = taken.taken == File_census::Taken::not_this_file && !not_shared.empty();
  }
  // The database and the census results live on the heap, not on the main
  // thread's stack.
  auto database = std::make_unique<Database>(options.input);
  // Loading, sorting and the write-back keep within this memory, beyond
  // which they spill runs beside the output: beside the database for -w,
  // else into the output folder.
  uint64_t budget = options.memory != 0 ? options.memory : default_memory_budget();
  // Below a few squares a run, runs only multiply: the bound has a floor.
  const uint64_t least_budget = 1024;
  if (options.memory != 0 && budget < least_budget) {
    std::cerr << "--memory " << budget << " is less than 1 KB, the least it takes: sorting within 1 KB"
              << std::endl;
    budget = least_budget;
  }
  // A part of a database that -w sorted is read in place, holding its own
  // squares alone; any other database is loaded and sorted first.
  if (options.part && options.count && !options.write && !options.print && !options.dls_form &&
      !options.graph && !from_stdin && !input_missing) {
    const Part_in_place part = read_part_in_place(options.input, *options.part);
    if (part.read) return run_part_in_place(part, options, config, stop, helpers);
  }
  const std::string spill_folder = options.write ? directory_of(options.input) : folder.name();
  database->bound_memory(budget, spill_folder, options.dls_form ? config.threads : 0);
  // Only a census warns of squares that are not DLS, with their lines.
  database->load(options.write, options.count);
  // A compressed file read as text gives a few hundred squares of noise.
  if (database->facts().gzip) {
    if (from_stdin)
      std::cerr << "standard input is gzip-compressed: decompress it first, as zcat does" << std::endl;
    else
      std::cerr << options.input << " is gzip-compressed: use zcat " << options.input << " | dravex ... -"
                << std::endl;
    return Exit::failed;
  }
  // Squares that stop being Latin at some line, to the end, were most
  // likely shifted by a digit lost or added there: said once, by line.
  if (const uint64_t line = database->not_latin_from(); line != 0) warn_not_latin_from(options.input, line);
  // A missing database is an empty one (scripts create databases with -w),
  // but a typo in its name should not pass unnoticed.
  if (database->missing()) std::cerr << options.input << " does not exist: an empty database" << std::endl;
  // With -f the database's squares are its classes from here on.
  if (options.dls_form) database->to_dls_forms(config.threads);
  if (!database->spill_error().empty()) {
    std::cerr << database->spill_error() << std::endl;
    return Exit::failed;
  }
  if (database->runs() != 0)
    std::cerr << "Sorted " << label << " in " << database->runs() << " runs within "
              << (budget >= (uint64_t{1} << 20) ? std::to_string(budget >> 20) + " MB"
                                                : std::to_string(budget >> 10) + " KB")
              << " of memory, spilled into " << spill_folder << std::endl;
  const uint64_t unique = database->distinct();
  if (!database->spill_error().empty()) {
    std::cerr << database->spill_error() << std::endl;
    return Exit::failed;
  }
  const uint64_t read = database->squares_read();
  // With --print standard output holds the squares alone.
  std::ostream& counts = options.print ? std::cerr : std::cout;
  counts << "Squares in input: " << read << std::endl;
  counts << "Unique: " << unique << std::endl;
  counts << "Duplicate: " << (read - unique) << std::endl;
  // With -f the squares are classes: said in so many words, beside.
  if (options.dls_form) {
    counts << "Unique classes: " << unique << std::endl;
    counts << "Duplicate classes: " << (read - unique) << std::endl;
  }
  // Without -w or -o, standard output is all a run gives: a census for no
  // reader is not begun.
  if (!flush_stdout() && !options.write && !options.output) return stdout_failed();
  // A database that exists but cannot be read to its end (no permission, a
  // failing disk) must not pass for a small one.  With -w the write-back
  // reports it; without, this does, with the code of the other failures to
  // read or write a named file.
  if (database->unreadable() && !options.write) {
    std::cerr << "Cannot read " << label << " to its end: " << database->why_unreadable() << std::endl;
    return Exit::failed;
  }
  // An empty input (a pipe whose writer failed, a generator that wrote
  // nothing, a mistyped name with -w) must not replace a census's files
  // with empty ones.
  if (read == 0 && options.output) {
    std::cerr << label << " holds no square; the result files were left as they are" << std::endl;
    return Exit::failed;
  }
  if (options.print) {
    // One square a line, 100 digits: what sort, comm, wc -l and head take.
    const bool all = database->each([&](const Square& s) { out_square(std::cout, s, Layout::lines); });
    if (!all) {
      std::cerr << database->spill_error() << std::endl;
      return Exit::failed;
    }
    if (!flush_stdout()) return stdout_failed();
  }
  if (options.write) {
    // A file that holds a NUL byte is no text database (a compressed copy,
    // say): rewriting it would turn it into digits.
    const Read_facts& facts = database->facts();
    if (facts.first_nul != UINT64_MAX) {
      std::cerr << options.input << " is not a text database (NUL byte at offset " << facts.first_nul << ")"
                << std::endl;
      return Exit::failed;
    }
    // Nor is a file cut inside a square, or with a digit lost: every later
    // square is shifted, and rewriting it would make that permanent.
    if (facts.digits_left != 0) {
      std::cerr << options.input << " ends inside a square (" << facts.digits_left
                << " digits left over); nothing was rewritten" << std::endl;
      return Exit::failed;
    }
    std::string failed, reason;
    if (!database->write_back(failed, reason, options.lines ? Layout::lines : Layout::blocks)) {
      std::cerr << write_error_line(failed, reason) << std::flush;
      return Exit::failed;
    }
    std::cerr << options.input << ": sorted and duplicates removed" << std::endl;
  }
  if (read == 0 && options.count) std::cerr << "Warning: " << label << " holds no square" << std::endl;
  // Without a census there is nothing more: squares that were spilled
  // are not read back into memory.
  if (!options.count) return run_census_phases(SquareSet(), options, config, stop, helpers);
  // A database that is not sorted: the helpers read a sorted copy.
  if (copy_helps && read > 0) {
    const std::string unsorted = label + " is not as dravex -w leaves it (" + not_shared + ")";
    const File_census taken =
        census_of_sorted_copy(*database, options, config, stop, *helpers, unsorted, not_shared);
    if (taken.taken == File_census::Taken::yes) return taken.exit;
  }
  // Why the helpers do not read the database themselves, once it is
  // counted (it takes rank 0 a square's 141 bytes of memory and its
  // network traffic).
  if (shared && !not_shared.empty())
    std::cerr << label << " cannot be read by every rank in place (" << not_shared
              << "): rank 0 hands out its squares" << std::endl;
  // Spilled squares are read back into memory here: a run that cannot be
  // read back leaves them short, and no census is taken of what was read.
  const SquareSet& squares = database->squares();
  if (!database->spill_error().empty()) {
    std::cerr << database->spill_error() << std::endl;
    return Exit::failed;
  }
  if (options.part) {
    // A part of the census: its squares alone, taken from the sorted
    // database.
    const SquareSet part = part_of(squares, *options.part);
    const Whole_database whole{database_hash(squares), squares.size()};
    return run_census_phases(part, options, config, stop, helpers, origin_in(*database), &whole);
  }
  return run_census_phases(squares, options, config, stop, helpers, origin_in(*database));
}

}  // namespace

Exit run_options(const Options& options, const Census_config& config, Stop& stop, Census_helpers* helpers) {
  // The output folder is made once, before the database is loaded (runs
  // spill into it), and kept for the run; a run that fails, by any way out,
  // removes it again if it left nothing there.
  struct Made {
    std::vector<std::string> folders;
    Exit code = Exit::failed;
    ~Made() {
      if (code != Exit::done) Result_folder::remove_if_empty(folders);
    }
  } made;
  made.code = run_options_making(options, config, stop, helpers, made.folders);
  return made.code;
}

int end_by_sigpipe_if_closed(Exit code) {
  if (code != exit_closed_pipe) return exit_status(code);
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
  return exit_status(code);  // where SIGPIPE cannot end the process
}

Exit run_program(int argc, char** argv, Stop& stop, Census_helpers* helpers) {
  try {
    const Command_line command_line = parse_command_line(argc, argv);
    if (command_line.code != Exit::done) {
      std::cerr << command_line.error << std::flush;
      return command_line.code;
    }
    if (!command_line.answer.empty()) {
      std::cout << command_line.answer;
      return flush_stdout() ? Exit::done : stdout_failed();
    }
    Census_config config;
    if (command_line.options.threads > 0) {
      config.threads = command_line.options.threads;
      config.threads_asked = true;
      // Taken as asked, but a likely slip is said once (the start line
      // says how many workers run).
      const uint64_t processors = usable_threads();
      if (command_line.options.count && config.threads > 8 * processors)
        std::cerr << "Warning: -j " << config.threads << " is more than 8 workers for each of the "
                  << processors << " processors this process may use" << std::endl;
    }
    return run_options(command_line.options, config, stop, helpers);
  } catch (const std::bad_alloc&) {
    // Loading and the census write no file; a write-back or a result file
    // in progress is only ever a temporary file, which is not renamed.
    std::cerr << "Out of memory" << std::endl;
    return Exit::out_of_memory;
  }
}
