// What a census reads back is not trusted: journals planted by another
// user or forged, records that cannot be results, journals too large to
// hold, and journal writes that fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "census_run.h"
#include "helpers.h"
#include "journal.h"

using namespace testing_helpers;

namespace {

Census_run census_in(const std::string& dir, const std::vector<Square>& squares, uint32_t stop_after = 0) {
  Census_config config;
  config.threads = 2;
  return run_census_in(dir, squares, config, true, nullptr, stop_after);
}

// The journal a census of squares writes, holding records.
std::string journal_of(const std::vector<Square>& squares, const std::vector<Journal_record>& records) {
  SquareSet set;
  for (const Square& s : squares) set.insert(s);
  const std::string dir = scratch_dir("journal_of");
  std::string note;
  {
    Census_journal j;
    EXPECT_TRUE(j.open(
        dir + "/j", journal_key(set, max_trans), 10, [](Journal_record&) { return true; }, note));
  }
  std::string bytes = read_file(dir + "/j");
  for (const Journal_record& r : records) encode_record(r.position, r.transversals, r.mates, bytes);
  return bytes;
}

// The position of a square in the sorted database of squares.
uint32_t position_of(const std::vector<Square>& squares, const Square& s) {
  SquareSet set;
  for (const Square& q : squares) set.insert(q);
  return static_cast<uint32_t>(std::lower_bound(set.begin(), set.end(), s, SquareLess()) - set.begin());
}

TEST(Trust, JournalOfAnotherUserOrWritableByOthersIsLeftAloneAndNotTrusted) {
  // A forged journal that makes every square a DLS without mates: were it
  // trusted, the report would be wrong.
  const std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::vector<Journal_record> forged;
  for (uint32_t i = 0; i < squares.size(); i++) forged.push_back({i, 0, {}});
  const std::string planted = journal_of(squares, forged);
  const std::string clean_dir = scratch_dir("trust_clean");
  const Census_run clean = census_in(clean_dir, squares);
  ASSERT_EQ(clean.code, 0);

  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"another user's", 65534, 0644},
               {"writable by the group", geteuid(), 0660},
               {"writable by all", geteuid(), 0606}};
  for (const Case& c : cases) {
    const std::string dir = scratch_dir("trust_planted");
    const std::string journal = dir + "/" + journal_file_of(squares);
    write_file(journal, planted);
    ASSERT_EQ(chmod(journal.c_str(), c.mode), 0);
    if (c.owner != geteuid() && chown(journal.c_str(), c.owner, c.owner) != 0)
      GTEST_SKIP() << "cannot give a file to another user here";
    const Census_run run = census_in(dir, squares);
    EXPECT_EQ(run.code, 0) << c.name;
    EXPECT_EQ(run.out, clean.out) << c.name;
    EXPECT_EQ(
        split_lines(run.err).front(),
        journal_file_of(squares) +
            " is not this user's own journal (its owner or permissions differ); left alone, the census runs "
            "without a journal")
        << c.name;
    EXPECT_EQ(files_of(dir), files_of(clean_dir)) << c.name;
    // Left as it was: not read, not moved aside, not removed at the end.
    struct stat st;
    ASSERT_EQ(stat(journal.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, c.owner) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(read_file(journal), planted) << c.name;
    EXPECT_NE(access((journal + ".old").c_str(), F_OK), 0) << c.name;
  }
}

TEST(Trust, RecordsThatCannotBeResultsAreDroppedAndTheirSquaresTakenAgain) {
  const std::vector<Square> squares = mixed_squares();
  const std::string whole_dir = scratch_dir("trust_whole");
  const Census_run whole = census_in(whole_dir, squares);
  ASSERT_EQ(whole.code, 0);

  // Genuine records of a stopped census...
  const std::string dir = scratch_dir("trust_forged");
  ASSERT_EQ(census_in(dir, squares, 30).code, 130);
  const std::string name = journal_file_of(squares);
  std::string genuine = read_file(dir + "/" + name);
  SquareSet set;
  for (const Square& s : squares) set.insert(s);
  size_t kept = 0;
  ASSERT_GT(read_journal(genuine, journal_key(set, max_trans), [&](Journal_record&) { kept++; }), 0u);
  ASSERT_GE(kept, 30u);
  // ... then every kind of record that cannot be a result, for squares the
  // genuine ones did not cover, then the genuine ones again.
  const Square dls = read_squares(data_path("oeis_examples.txt"))[0];
  const Square mate = read_squares(data_path("odls_fixture.out_kf_mates.txt"))[0];
  Square out_of_range = mate;
  out_of_range[0] = 200;
  Square not_latin = mate;
  std::swap(not_latin[0], not_latin[1]);
  const uint32_t cyclic = position_of(squares, cyclic_square());
  const uint32_t last = static_cast<uint32_t>(set.size() - 1);
  const uint32_t second_last = last - 1;
  std::vector<Journal_record> forged = {
      {second_last, 200, {out_of_range}},  // a mate of symbols out of range
      {second_last, 200, {not_latin}},     // a mate that is not Latin
      {second_last, 200, {dls}},           // a DLS, but not orthogonal to the square
      {second_last, -1, {}},               // a DLS said not to be one
      {second_last, 5, {mate}},            // mates with too few transversals
      {cyclic, 0, {}},                     // a Latin square that is not a DLS, said to be one
  };
  std::string bytes = genuine;
  for (const Journal_record& r : forged) encode_record(r.position, r.transversals, r.mates, bytes);
  const size_t header = journal_of(squares, {}).size();
  bytes += genuine.substr(header);  // every genuine record twice
  write_file(dir + "/" + name, bytes);
  chmod((dir + "/" + name).c_str(), 0600);
  const Census_run resumed = census_in(dir, squares);
  EXPECT_EQ(resumed.code, 0);
  EXPECT_EQ(split_lines(resumed.err).front(), "Resuming the census from " + name + ": " +
                                                  std::to_string(kept) + " of " + std::to_string(set.size()) +
                                                  " squares done");
  EXPECT_EQ(resumed.out, whole.out);
  EXPECT_EQ(files_of(dir), files_of(whole_dir));
}

TEST(Trust, HugeSparseJournalIsReadUpToItsLastWholeRecordWithoutHoldingIt) {
  // Whole records, then 64 GiB of holes: read whole, it would exhaust the
  // memory; the census reads its records and cuts the file after them.
  const std::vector<Square> squares = mixed_squares();
  const std::string whole_dir = scratch_dir("trust_sparse_whole");
  const Census_run whole = census_in(whole_dir, squares);
  const std::string dir = scratch_dir("trust_sparse");
  ASSERT_EQ(census_in(dir, squares, 30).code, 130);
  const std::string journal = dir + "/" + journal_file_of(squares);
  if (truncate(journal.c_str(), off_t{64} << 30) != 0) GTEST_SKIP() << "no sparse files of 64 GiB here";
  const Census_run resumed = census_in(dir, squares);
  EXPECT_EQ(resumed.code, 0);
  EXPECT_EQ(split_lines(resumed.err).front().rfind("Resuming the census from dravex-", 0), 0u);
  EXPECT_EQ(resumed.out, whole.out);
  EXPECT_EQ(files_of(dir), files_of(whole_dir));
}

TEST(Trust, StopLineSaysWhatARerunWillFind) {
  const std::vector<Square> squares = mixed_squares();
  // No journal at all: its name is a folder.
  std::string dir = scratch_dir("trust_no_journal");
  ASSERT_EQ(mkdir((dir + "/" + journal_file_of(squares)).c_str(), 0755), 0);
  Census_run run = census_in(dir, squares, 30);
  EXPECT_EQ(run.code, 130);
  std::vector<std::string> err = split_lines(run.err);
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err.front(), journal_file_of(squares) + " cannot be opened; the census runs without a journal");
  EXPECT_EQ(err.back().rfind("Census stopped: ", 0), 0u) << err.back();
  EXPECT_NE(err.back().find(" squares done; without a journal, the same command starts afresh"),
            std::string::npos)
      << err.back();

  // A journal whose writes fail part-way, as on a full disk: a file size
  // limit of 2 KiB.  The failure is told once, with its reason, and the
  // stop line says how many squares the journal holds.
  dir = scratch_dir("trust_journal_full");
  // The costly squares and their transposes in five labellings, all DLS
  // (a warning a square would fill the limited standard error): seconds of
  // census even in a fast build, so that the signal comes while it runs.
  std::string db;
  for (const std::string& line : split_lines(costly_database(2)))
    for (int k = 0; k < 5; k++) {
      std::string relabelled = line;
      for (char& c : relabelled) c = static_cast<char>('0' + (c - '0' + k) % 10);
      db += relabelled + "\n";
    }
  write_file(dir + "/db.txt", db);
  const pid_t pid =
      start_in(dir, {"sh", "-c", "trap '' XFSZ; ulimit -f 2; exec " + dravex_bin() + " -c db.txt"});
  bool failed = false;
  for (int i = 0; i < 6000 && !failed; i++, usleep(10000))
    failed = read_file(dir + "/run.err").find("Writing the journal") != std::string::npos;
  ASSERT_TRUE(failed) << read_file(dir + "/run.err");
  kill(pid, SIGINT);
  EXPECT_EQ(wait_exit_code(pid), 130);
  err = split_lines(read_file(dir + "/run.err"));
  ASSERT_GE(err.size(), 3u);
  // The first write that fails is the first write larger than the limit:
  // how many squares came before it depends on the machine's speed.
  const std::string failed_line = "Writing the journal " + journal_file_of(read_squares(dir + "/db.txt")) +
                                  " failed (write: File too large); it holds ";
  // A progress line may come first on a slow machine.
  const auto at = std::find_if(err.begin(), err.end(),
                               [&](const std::string& line) { return line.rfind(failed_line, 0) == 0; });
  ASSERT_NE(at, err.end()) << read_file(dir + "/run.err");
  const std::string failure = *at;
  const std::string held =
      failure.substr(failed_line.size(), failure.find(' ', failed_line.size()) - failed_line.size());
  EXPECT_EQ(failure, failed_line + held + " squares");
  EXPECT_EQ(err.back().rfind("Census stopped: ", 0), 0u) << err.back();
  EXPECT_NE(err.back().find(" squares done, of which the journal " +
                            journal_file_of(read_squares(dir + "/db.txt")) + " holds " + held +
                            "; the same command resumes from those"),
            std::string::npos)
      << err.back();
  EXPECT_EQ(std::count(err.begin(), err.end(), failure), 1);
}

TEST(Trust, WorkersThatCannotStartLeaveTheCensusToTheOthers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
  // A thread's stack is as large as the stack limit, here larger than the
  // address space allowed: no second thread can start, the main thread
  // still runs.
  const std::string dir = scratch_dir("trust_threads");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  const RunResult plain = run_in(dir, "taskset -c 0,1 " + dravex_bin() + " -c db.txt");
  const RunResult r =
      run_in(dir, "ulimit -s 4000000 && ulimit -v 3000000 && taskset -c 0,1 " + dravex_bin() + " -c db.txt");
  if (r.err.find("Could not start") == std::string::npos && r.code == 0)
    GTEST_SKIP() << "threads started under the limits here";
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, plain.out);
  const std::vector<std::string> err = split_lines(r.err);
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[0].rfind("Could not start 1 of 2 workers (", 0), 0u) << err[0];
  EXPECT_EQ(err[0].substr(err[0].find(')')), "); the census runs on the others");
  EXPECT_EQ(err[1], "dravex " DRAVEX_VERSION ": census of 146 squares on 1 worker");
}

}  // namespace
