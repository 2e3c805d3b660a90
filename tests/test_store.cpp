// The census store: a database that grows, shrinks or changes gives the
// files of a fresh census and computes only the squares the store does
// not hold; what is read back is checked; a file that is not a store is
// refused before anything is written; several processes share one store;
// and the store reads as documented with SQLite alone.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "census_run.h"
#include "helpers.h"
#include "kvio.h"
#include "record.h"
#include "store.h"

using namespace testing_helpers;

namespace {

// The number N of "Census done: N squares" and of "M from the store" (0
// when the line does not say) in a run's standard error.
struct Done {
  uint64_t computed = UINT64_MAX, from_store = 0;
};
Done done_of(const std::string& err) {
  Done d;
  for (const std::string& line : split_lines(err)) {
    if (line.rfind("Census done: ", 0) != 0) continue;
    d.computed = std::stoull(line.substr(13));
    const size_t at = line.find(" from the journal, ");
    const size_t store = line.find(" from the store");
    if (at != std::string::npos && store != std::string::npos)
      d.from_store = std::stoull(line.substr(at + 19));
  }
  return d;
}

std::string lines_of(const std::vector<Square>& squares) {
  std::string text;
  for (const Square& s : squares) text += digits_of(s) + "\n";
  return text;
}

// Runs a query of one integer on the store at path, with SQLite alone.
int64_t query(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

// Runs statements on the SQLite database at path (made if missing); true
// when they all ran.
bool change(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

TEST(Store, AGrownChangedDatabaseComputesOnlyItsNewSquaresAndGivesTheFilesOfAFreshCensus) {
  const std::vector<Square> fixture = read_squares(data_path("odls_fixture.txt"));
  const std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  const std::string dir = scratch_dir("store_grown");
  std::vector<Square> first(fixture.begin(), fixture.begin() + 100);
  first.insert(first.end(), random.begin(), random.begin() + 300);
  write_file(dir + "/db.txt", lines_of(first));
  RunResult r = run_in(dir, dravex_bin() + " -co -d out db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(done_of(r.err).computed, 400u);
  EXPECT_EQ(done_of(r.err).from_store, 0u);
  EXPECT_EQ(r.err.find("from the store"), std::string::npos) << "a fresh census says nothing of a store";

  // The next batch: 46 more of the fixture and 200 more random squares,
  // some squares of the first batch again, one of them taken out.
  std::vector<Square> grown(first.begin() + 1, first.end());
  grown.insert(grown.end(), fixture.begin() + 100, fixture.end());
  grown.insert(grown.end(), random.begin() + 300, random.begin() + 500);
  grown.insert(grown.end(), first.begin() + 5, first.begin() + 15);
  write_file(dir + "/db.txt", lines_of(grown));
  r = run_in(dir, dravex_bin() + " -co -d out db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(done_of(r.err).computed, 246u) << r.err;
  EXPECT_EQ(done_of(r.err).from_store, 399u) << r.err;
  EXPECT_NE(r.err.find("Taken from the store out/dravex-store.sqlite: 399 of 645 squares done\n"),
            std::string::npos)
      << r.err;
  const std::string fresh = scratch_dir("store_grown_fresh");
  write_file(fresh + "/db.txt", lines_of(grown));
  const RunResult plain = run_in(fresh, dravex_bin() + " --no-store -co db.txt");
  ASSERT_EQ(plain.code, 0);
  EXPECT_EQ(r.out, plain.out);
  EXPECT_EQ(files_of(dir + "/out"), files_of(fresh));
  EXPECT_EQ(run_in(fresh, "ls dravex-store*").out, "") << "--no-store keeps none";

  // Another database into the same folder, and back: the second time
  // every square comes from the store.
  write_file(dir + "/other.txt", lines_of(std::vector<Square>(random.begin() + 1000, random.begin() + 1100)));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d out other.txt").code, 0);
  r = run_in(dir, dravex_bin() + " -co -d out db.txt");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(done_of(r.err).computed, 0u);
  EXPECT_EQ(done_of(r.err).from_store, 645u);
  EXPECT_EQ(files_of(dir + "/out"), files_of(fresh));
  // Every square ever taken stays: the one taken out of the database too.
  EXPECT_EQ(query(dir + "/out/dravex-store.sqlite", "SELECT count(*) FROM squares"), 400 + 246 + 100);

  // Another transversal limit is another census: nothing of it is reused.
  Census_config lower;
  lower.trans_limit = 500;
  const Census_run limited = run_census_in(dir + "/out", grown, lower);
  EXPECT_EQ(limited.code, 0);
  EXPECT_EQ(done_of(limited.err).computed, 645u) << limited.err;
  // Now each square has a row under either limit, side by side: each
  // census finds its own.
  for (int32_t limit : {500, 10000}) {
    Census_config config;
    config.trans_limit = limit;
    const Census_run again = run_census_in(dir + "/out", grown, config);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(done_of(again.err).computed, 0u) << limit << "\n" << again.err;
    EXPECT_EQ(done_of(again.err).from_store, 645u) << limit;
  }

  // A database that is a thin slice of the store (one square in 20, the
  // store's rows between them skipped over), with three squares it has
  // never seen: the slice comes from the store, the three are computed,
  // and the report is that of a census without it.
  std::vector<Square> thin;
  for (size_t i = 0; i < grown.size(); i += 20) thin.push_back(grown[i]);
  thin.insert(thin.end(), random.begin() + 1500, random.begin() + 1503);
  write_file(dir + "/thin.txt", lines_of(thin));
  r = run_in(dir, dravex_bin() + " -c --store out/dravex-store.sqlite thin.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(done_of(r.err).computed, 3u) << r.err;
  EXPECT_EQ(done_of(r.err).from_store, thin.size() - 3) << r.err;
  EXPECT_EQ(r.out, run_in(dir, dravex_bin() + " -c thin.txt").out);
}

// The store as users read it: the documented views, with SQLite alone,
// against the census table and out_ortogon.txt.
TEST(Store, ReadsAsDocumentedWithSqliteAlone) {
  const std::string dir = scratch_dir("store_sql");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co db.txt").code, 0);
  const std::string store = dir + "/dravex-store.sqlite";
  // Squares with mates, as out_census.tsv counts them (column 5).
  const std::string with_mates = run_in(dir, "awk -F'\\t' 'NR > 1 && $5 > 0' out_census.tsv | wc -l").out;
  EXPECT_EQ(std::to_string(query(store, "SELECT count(*) FROM squares WHERE mates > 0")) + "\n", with_mates);
  EXPECT_EQ(query(store, "SELECT count(*) FROM squares"), 146);
  EXPECT_EQ(query(store, "SELECT sum(length(square) = 100 AND square NOT GLOB '*[^0-9]*') FROM squares"),
            146);
  // Every mate row is the mate out_ortogon.txt gives at that number.
  std::map<std::string, std::vector<std::string>> mates;
  const std::vector<std::string> lines = split_lines(read_file(dir + "/out_ortogon.txt"));
  std::string owner;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind("DLK(", 0) != 0 && lines[i].rfind("mate#", 0) != 0) continue;
    std::string digits;
    for (size_t k = 1; k <= 10; k++)
      for (char c : lines[i + k])
        if (c >= '0' && c <= '9') digits += c;
    if (lines[i].rfind("DLK(", 0) == 0)
      owner = digits;
    else
      mates[owner].push_back(digits);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT square, mate, mate_square FROM mates ORDER BY square, mate", -1,
                               &st, nullptr),
            SQLITE_OK);
  size_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string square = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const auto mate = static_cast<size_t>(sqlite3_column_int64(st, 1));
    const std::string mate_square = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    ASSERT_TRUE(mate >= 1 && mate <= mates[square].size()) << square << " mate " << mate;
    EXPECT_EQ(mate_square, mates[square][mate - 1]);
    rows++;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  size_t listed = 0;
  for (const auto& [square, list] : mates) listed += list.size();
  EXPECT_EQ(rows, listed);
  EXPECT_EQ(rows, 164u);
}

// What is read back is checked: a row whose mate is not an orthogonal DLS,
// or whose count disagrees, is not used; its square is taken again, and
// the files are those of a fresh census.
TEST(Store, ATamperedRowIsTakenAgain) {
  const std::string dir = scratch_dir("store_tampered");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d good db.txt").code, 0);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d out db.txt").code, 0);
  const std::string store = dir + "/out/dravex-store.sqlite";
  // One row's first mate becomes its own square (a DLS, not orthogonal to
  // it); another row claims a mate it does not list.
  ASSERT_TRUE(
      change(store,
             "UPDATE results SET mate_keys = key || substr(mate_keys, 51) WHERE key = (SELECT key FROM "
             "results WHERE mates = 2 ORDER BY key LIMIT 1);"
             "UPDATE results SET mates = mates + 1 WHERE key = (SELECT key FROM results WHERE mates = 4 "
             "ORDER BY key LIMIT 1);"));
  const RunResult r = run_in(dir, dravex_bin() + " -co -d out db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      r.err.find("2 squares of the store out/dravex-store.sqlite did not hold up, and are taken again\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(done_of(r.err).computed, 2u);
  EXPECT_EQ(files_of(dir + "/out"), files_of(dir + "/good"));
  // Taken again, they are right in the store from then on.
  const RunResult again = run_in(dir, dravex_bin() + " -co -d out db.txt");
  EXPECT_EQ(done_of(again.err).computed, 0u);
  EXPECT_EQ(again.err.find("did not hold up"), std::string::npos);
}

// A file that is not a store of dravex's is refused with one line and
// exit 4 before anything is written, whatever it is.
TEST(Store, AFileThatIsNotAStoreIsRefusedBeforeAnythingIsWritten) {
  const std::string dir = scratch_dir("store_foreign");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d out db.txt").code, 0);
  const std::string before = files_of(dir + "/out");
  write_file(dir + "/notes.txt", "not a database\n");
  ASSERT_TRUE(change(dir + "/other.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
  ASSERT_EQ(run_in(dir, "cp out/dravex-store.sqlite newer.sqlite").code, 0);
  ASSERT_TRUE(change(dir + "/newer.sqlite", "PRAGMA user_version = 2;"));
  struct Case {
    const char* file;
    std::string line;
  } cases[] = {
      {"notes.txt", "notes.txt is not an SQLite database, so not a store; nothing was done"},
      {"other.sqlite",
       "other.sqlite is an SQLite database of something else, not a store of dravex's; nothing "
       "was done"},
      {"newer.sqlite",
       "newer.sqlite is a store of schema version 2, newer than this build's 1; nothing was done"},
  };
  for (const Case& c : cases) {
    const std::string file = dir + "/" + c.file;
    const std::string bytes = read_file(file);
    const RunResult r = run_in(dir, dravex_bin() + " -co -d out --store " + c.file + " db.txt");
    EXPECT_EQ(r.code, 4) << c.file;
    EXPECT_EQ(r.err, c.line + "\n") << c.file;
    EXPECT_EQ(r.out, "") << c.file;
    EXPECT_EQ(read_file(file), bytes) << c.file;
    EXPECT_EQ(files_of(dir + "/out"), before) << c.file;
    EXPECT_EQ(run_in(dir, std::string("ls ") + c.file + "-* 2>/dev/null").out, "") << c.file;
  }
  // Options that cannot go together.
  for (const std::string args : {"--store s.sqlite --no-store -co db.txt", "--store s.sqlite db.txt"}) {
    const RunResult r = run_in(dir, dravex_bin() + " " + args);
    EXPECT_EQ(r.code, 2) << args;
  }
}

// A census stopped, then the database grew: its journal goes (the store
// holds every square it had), the squares it finished are not taken
// again, and the files are those of a fresh census.
TEST(Store, AStoppedCensusOfADatabaseThatGrewResumesFromTheStore) {
  std::vector<Square> squares = mixed_squares();
  const std::string dir = scratch_dir("store_stopped");
  Census_config one;
  one.threads = 1;
  const Census_run stopped = run_census_in(dir, squares, one, true, nullptr, 40);
  ASSERT_EQ(stopped.code, 130);
  const std::string journal = journal_file_of(squares);
  ASSERT_EQ(access((dir + "/" + journal).c_str(), F_OK), 0);
  const uint64_t held = std::stoull(split_lines(stopped.err).back().substr(16));
  // The next batch arrives before the census is taken again.
  const std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  squares.insert(squares.end(), random.begin(), random.begin() + 50);
  const Census_run resumed = run_census_in(dir, squares, one);
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_NE(
      resumed.err.find("Removed " + journal + ", the journal of a census of another database: the store " +
                       store_file_name + " holds its squares\n"),
      std::string::npos)
      << resumed.err;
  EXPECT_NE(access((dir + "/" + journal).c_str(), F_OK), 0);
  EXPECT_EQ(done_of(resumed.err).from_store, held) << resumed.err;
  EXPECT_EQ(done_of(resumed.err).computed, squares.size() - held);
  const std::string fresh = scratch_dir("store_stopped_fresh");
  const Census_run plain = run_census_in(fresh, squares, one, true, nullptr, 0, true);
  EXPECT_EQ(resumed.out, plain.out);
  EXPECT_EQ(files_of(dir), files_of(fresh));
  // A journal of another database that the store does not vouch for stays.
  const std::string kept = scratch_dir("store_kept_journal");
  ASSERT_EQ(run_census_in(kept, mixed_squares(), one, true, nullptr, 40, true).code, 130);
  const Census_run other = run_census_in(kept, squares, one);
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(access((kept + "/" + journal).c_str(), F_OK), 0);

  // Nor does one that went on without the store after the store took it:
  // the squares it gained are only in the journal, which stays, and gives
  // them back.
  const std::string beyond = scratch_dir("store_journal_beyond");
  const std::vector<Square> first = mixed_squares();
  ASSERT_EQ(run_census_in(beyond, first, one, true, nullptr, 40).code, 130);
  ASSERT_EQ(run_census_in(beyond, first, one, true, nullptr, 40, true).code, 130);
  EXPECT_EQ(run_census_in(beyond, squares, one).code, 0);
  ASSERT_EQ(access((beyond + "/" + journal).c_str(), F_OK), 0);
  const Census_run back = run_census_in(beyond, first, one);
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_NE(back.err.find("; 80 from the journal, "), std::string::npos) << back.err;
  const std::string fresh_first = scratch_dir("store_journal_beyond_fresh");
  EXPECT_EQ(back.out, run_census_in(fresh_first, first, one, true, nullptr, 0, true).out);
  EXPECT_EQ(files_of(beyond), files_of(fresh_first));
}

// A census killed outright, one square appended, the same command again
// (the way a database grows a batch at a time): the killed census's journal
// goes (the store holds what it held), its squares are not taken again,
// and the files are those of a fresh census.
TEST(Store, ACensusKilledOutrightThenGrownComputesOnlyWhatItHadNotDone) {
  const std::string dir = scratch_dir("store_killed");
  const std::string db = costly_database(6);
  write_file(dir + "/db.txt", db);
  const pid_t census =
      start_in(dir, {"taskset", "-c", "0", dravex_bin(), "-j", "1", "-co", "-d", "J", "db.txt"});
  ASSERT_TRUE(journal_has_records(dir + "/J"));
  kill(census, SIGKILL);
  ASSERT_EQ(wait_exit_code(census), 1000 + SIGKILL);
  const std::string journal = journal_in(dir + "/J");
  ASSERT_FALSE(journal.empty());
  const int64_t stored = query(dir + "/J/dravex-store.sqlite", "SELECT count(*) FROM squares");
  EXPECT_GT(stored, 0);
  const std::string grown = db + digits_of(read_squares(data_path("odls_fixture.txt")).front()) + "\n";
  write_file(dir + "/db.txt", grown);
  const RunResult again = run_in(dir, dravex_bin() + " -co -d J db.txt");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.err.find("Removed J/" + journal +
                           ", the journal of a census of another database: the store "
                           "J/dravex-store.sqlite holds its squares\n"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(done_of(again.err).from_store, static_cast<uint64_t>(stored)) << again.err;
  EXPECT_EQ(run_in(dir, "ls J | grep -c journal").out, "0\n");
  const std::string fresh = scratch_dir("store_killed_fresh");
  write_file(fresh + "/db.txt", grown);
  ASSERT_EQ(run_in(fresh, dravex_bin() + " --no-store -co db.txt").code, 0);
  EXPECT_EQ(files_of(dir + "/J"), files_of(fresh));
}

// The journal of a census that runs in the folder is its own, whatever the
// store holds: a census of another database that ends beside it leaves it.
TEST(Store, TheJournalOfACensusThatRunsBesideIsLeftAlone) {
  const std::string dir = scratch_dir("store_beside");
  write_file(dir + "/slow.txt", costly_database(6));
  write_file(dir + "/small.txt", read_file(data_path("odls_fixture.txt")));
  const pid_t slow =
      start_in(dir, {"taskset", "-c", "0", dravex_bin(), "-j", "1", "-co", "-d", "J", "slow.txt"});
  ASSERT_TRUE(journal_has_records(dir + "/J"));
  const std::string journal = journal_in(dir + "/J");
  const RunResult small = run_in(dir, dravex_bin() + " -c -d J --store J/dravex-store.sqlite small.txt");
  EXPECT_EQ(small.code, 0) << small.err;
  EXPECT_EQ(access((dir + "/J/" + journal).c_str(), F_OK), 0) << small.err;
  kill(slow, SIGINT);
  EXPECT_EQ(wait_exit_code(slow), 130);
  EXPECT_EQ(access((dir + "/J/" + journal).c_str(), F_OK), 0);
}

// Two processes on one store, each with its own database and folder:
// both censuses are whole, and the store holds the squares of both.
TEST(Store, TwoProcessesShareOneStore) {
  const std::string dir = scratch_dir("store_shared");
  const std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  const std::vector<Square> a(random.begin(), random.begin() + 1200), b(random.begin() + 800, random.end());
  write_file(dir + "/a.txt", lines_of(a));
  write_file(dir + "/b.txt", lines_of(b));
  const pid_t first =
      start_in(dir, {dravex_bin(), "-j", "1", "-co", "-d", "A", "--store", "s.sqlite", "a.txt"});
  const RunResult second = run_in(dir, dravex_bin() + " -j 1 -co -d B --store s.sqlite b.txt");
  EXPECT_EQ(wait_exit_code(first), 0) << read_file(dir + "/run.err");
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(query(dir + "/s.sqlite", "SELECT count(*) FROM squares"), 2000);
  EXPECT_EQ(run_in(dir, "ls A B | grep -c dravex-store").out, "0\n")
      << "--store keeps no store in the folder";
  for (const char* db : {"a", "b"}) {
    const std::string fresh = scratch_dir(std::string("store_shared_fresh_") + db);
    write_file(fresh + "/db.txt", read_file(dir + "/" + db + ".txt"));
    ASSERT_EQ(run_in(fresh, dravex_bin() + " --no-store -co db.txt").code, 0);
    EXPECT_EQ(files_of(dir + "/" + (db[0] == 'a' ? "A" : "B")), files_of(fresh)) << db;
  }
}

// A merge keeps the shards' results in the store of its output folder: a
// census of the database there afterwards computes nothing, and gives the
// merge's files.
TEST(Store, AMergeKeepsTheShardsResults) {
  const std::string dir = scratch_dir("store_merge");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  for (const char* k : {"1", "2", "3"})
    ASSERT_EQ(
        run_in(dir, dravex_bin() + " --no-store -co --part " + std::string(k) + "/3 -d parts db.txt").code,
        0);
  const RunResult merged = run_in(dir, std::string(DRAVEX_MERGE_BIN) + " -d out parts");
  ASSERT_EQ(merged.code, 0) << merged.err;
  EXPECT_EQ(query(dir + "/out/dravex-store.sqlite", "SELECT count(*) FROM squares"), 146);
  EXPECT_EQ(query(dir + "/out/dravex-store.sqlite", "SELECT count(*) FROM mates"), 164);
  const std::string files = files_of(dir + "/out");
  const RunResult census = run_in(dir, dravex_bin() + " -co -d out db.txt");
  ASSERT_EQ(census.code, 0) << census.err;
  EXPECT_EQ(done_of(census.err).computed, 0u) << census.err;
  EXPECT_EQ(done_of(census.err).from_store, 146u);
  EXPECT_EQ(files_of(dir + "/out"), files);
  // --no-store keeps none; a file that is not a store is refused.
  ASSERT_EQ(run_in(dir, std::string(DRAVEX_MERGE_BIN) + " --no-store -d plain parts").code, 0);
  EXPECT_EQ(run_in(dir, "ls plain | grep -c dravex-store").out, "0\n");
  write_file(dir + "/notes.txt", "notes");
  const RunResult refused = run_in(dir, std::string(DRAVEX_MERGE_BIN) + " --store notes.txt -d other parts");
  EXPECT_EQ(refused.code, 4);
  EXPECT_EQ(refused.err, "notes.txt is not an SQLite database, so not a store; nothing was done\n");
  EXPECT_EQ(read_file(dir + "/notes.txt"), "notes");
  EXPECT_NE(access((dir + "/other").c_str(), F_OK), 0);
}

}  // namespace

// The manifest's file hashes are XXH64, so that xxhsum -H1 checks a file:
// the values below are what it printed for these bytes, which every way of
// cutting them into pieces must give.
TEST(Manifest, FileHashesAreWhatXxhsumPrints) {
  const std::pair<size_t, uint64_t> printed[] = {
      {0, 0xef46db3751d8e999},   {1, 0xa96c7f0ce858bbb7},    {3, 0xbed43740ee6332bb},
      {4, 0xfa212ae44b3bb23d},   {5, 0xd339dcc9ac8e6776},    {8, 0x994b676b71ce94dd},
      {9, 0x572b84c18b983af8},   {31, 0x6711d55e306b5d8f},   {32, 0x07f7b8e3bc5d6e25},
      {33, 0x09f85eeb4e1cbe9f},  {63, 0xb7c9968c066cb6a5},   {64, 0x50d4159a0411632e},
      {100, 0x9ddada11d3dc2d8f}, {1000, 0x0bf0bdbcc82eb373}, {4099, 0xc2c15a86d6a1985b}};
  for (const auto& [size, want] : printed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 131 + 7) & 255);
    Xxh64 whole;
    whole.add(bytes.data(), bytes.size());
    EXPECT_EQ(whole.digest(), want) << size << " bytes";
    for (size_t piece : {size_t{1}, size_t{5}, size_t{31}, size_t{33}}) {
      Xxh64 pieces;
      for (size_t at = 0; at < size; at += piece) pieces.add(bytes.data() + at, std::min(piece, size - at));
      EXPECT_EQ(pieces.digest(), want) << size << " bytes in pieces of " << piece;
    }
  }
}

namespace {

// The fields of the manifest in folder, each file it names held to the
// size and hash computed here, and every result file of the folder named.
std::map<std::string, std::string> manifest_fields(const std::string& folder) {
  std::map<std::string, std::string> field;
  std::string listed;
  for (const std::string& line : split_lines(read_file(folder + "/dravex-census.txt"))) {
    const size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key != "file") {
      EXPECT_EQ(field.count(key), 0u) << key;
      field[key] = value;
      continue;
    }
    std::istringstream words(value);
    std::string name, hash;
    uint64_t bytes = 0;
    EXPECT_TRUE(words >> name >> bytes >> hash) << line;
    const std::string content = read_file(folder + "/" + name);
    char expected[17];
    Xxh64 h;
    h.add(content.data(), content.size());
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(h.digest()));
    EXPECT_EQ(bytes, content.size()) << name;
    EXPECT_EQ(hash, expected) << name;
    listed += name + "\n";
  }
  EXPECT_EQ(run_in(folder, "ls out_* | sort").out, run_in(".", "printf '" + listed + "' | sort").out)
      << folder;
  return field;
}

// Every result folder says what made it: the manifest's files are the
// folder's, with their sizes and hashes as computed here; its counts are
// the census's; a census of another database says it replaces it; a merge
// writes its own, of its files, without the counts it cannot know.
TEST(Manifest, SaysWhatMadeTheFilesAndIsHeldToThem) {
  const std::string dir = scratch_dir("manifest");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  const RunResult r = run_in(dir, dravex_bin() + " -co -d out db.txt");
  ASSERT_EQ(r.code, 0);
  std::map<std::string, std::string> field = manifest_fields(dir + "/out");
  EXPECT_EQ(field["format"], "dravex-census 1");
  EXPECT_EQ(field["program"], "dravex " DRAVEX_VERSION);
  EXPECT_EQ(field["command"], dravex_bin() + " -co -d out db.txt");
  EXPECT_EQ(field["database"], "db.txt");
  EXPECT_EQ(field["database_bytes"], std::to_string(read_file(dir + "/db.txt").size()));
  EXPECT_EQ(field["squares"], "146");
  EXPECT_EQ(field["computed"], "146");
  EXPECT_EQ(field["from_store"], "0");
  EXPECT_EQ(field["trans_limit"], std::to_string(max_trans));
  EXPECT_EQ(field["started"].size(), 20u);
  EXPECT_EQ(field["ended"].back(), 'Z');

  // The same database again says nothing of it; another one says it
  // replaces it.
  const RunResult same = run_in(dir, dravex_bin() + " -co -d out db.txt");
  EXPECT_EQ(same.err.find("holds the census of"), std::string::npos) << same.err;
  EXPECT_EQ(manifest_fields(dir + "/out")["from_store"], "146");
  write_file(dir + "/small.txt", read_file(data_path("odls_fixture.txt")).substr(0, 1010));
  const RunResult other = run_in(dir, dravex_bin() + " -co -d out small.txt");
  EXPECT_NE(other.err.find("out holds the census of db.txt (146 squares, " + field["ended"].substr(0, 4)),
            std::string::npos)
      << other.err;
  EXPECT_NE(other.err.find("); it is replaced, and its results stay in the store\n"), std::string::npos);

  // A merge's own: the database's hash and squares as the census's.
  for (const char* k : {"1", "2"})
    ASSERT_EQ(
        run_in(dir, dravex_bin() + " --no-store -co --part " + std::string(k) + "/2 -d parts db.txt").code,
        0);
  const RunResult merged = run_in(dir, std::string(DRAVEX_MERGE_BIN) + " -d merged parts");
  EXPECT_EQ(merged.code, 0) << merged.err;
  std::map<std::string, std::string> of_merge = manifest_fields(dir + "/merged");
  EXPECT_EQ(of_merge["program"], "dravex-merge " DRAVEX_VERSION);
  EXPECT_EQ(of_merge["database_hash"], field["database_hash"]);
  EXPECT_EQ(of_merge["squares"], "146");
  EXPECT_EQ(of_merge.count("computed"), 0u);
}

}  // namespace
