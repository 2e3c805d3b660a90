// Long censuses: a clean stop on a signal, the journal, and a resumed
// census that ends with the files of one uninterrupted run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "census_run.h"
#include "dravex.h"
#include "helpers.h"
#include "journal.h"
#include "record.h"

using namespace testing_helpers;

namespace {

// One run of the census phases in dir, in this process, as main runs them.
Census_run census_in(const std::string& dir, const std::vector<Square>& squares, uint32_t threads,
                     uint32_t stop_after) {
  Census_config config;
  config.threads = threads;
  return run_census_in(dir, squares, config, true, nullptr, stop_after);
}

TEST(Resume, StoppedCensusResumesToTheFilesOfAnUninterruptedOne) {
  const std::vector<Square> squares = mixed_squares();
  const std::string journal = journal_file_of(squares);
  const std::string whole_dir = scratch_dir("resume_whole");
  Census_run whole = census_in(whole_dir, squares, 2, 0);
  ASSERT_EQ(whole.code, 0);
  EXPECT_NE(access((whole_dir + "/" + journal).c_str(), F_OK), 0) << "a finished census removes its journal";

  for (uint32_t threads : {1u, 2u, 3u}) {
    const std::string dir = scratch_dir("resume_stopped");
    Census_run stopped = census_in(dir, squares, threads, 40);
    EXPECT_EQ(stopped.code, 130);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(files_of(dir), "") << "a stopped census writes no result file";
    // The squares in progress finish: at least 40 are done, a few more with
    // more workers.
    std::vector<std::string> lines = split_lines(stopped.err);
    ASSERT_FALSE(lines.empty());
    const std::string& stop = lines.back();
    EXPECT_EQ(stop.rfind("Census stopped: ", 0), 0u) << stop;
    EXPECT_NE(stop.find(" of " + std::to_string(squares.size()) +
                        " squares done; the same command resumes it from " + journal),
              std::string::npos)
        << stop;
    const uint32_t done = static_cast<uint32_t>(std::stoul(stop.substr(16)));
    EXPECT_GE(done, 40u);
    EXPECT_LE(done, 40u + threads);

    Census_run resumed = census_in(dir, squares, threads, 0);
    EXPECT_EQ(resumed.code, 0);
    EXPECT_EQ(resumed.out, whole.out);
    EXPECT_EQ(split_lines(resumed.err).front(), "Resuming the census from " + journal + ": " +
                                                    std::to_string(done) + " of " +
                                                    std::to_string(squares.size()) + " squares done");
    EXPECT_EQ(files_of(dir), files_of(whole_dir)) << threads << " workers";
    EXPECT_EQ(run_in(dir, "ls dravex-*.journal*").out, "") << "the journal goes once the files are in place";
  }
}

// A census stopped by a build that named its journal by the hash of all
// its squares in one pass (before the one database hash) resumes under
// this build: its journal is taken over, renamed, and the files are those
// of one uninterrupted run.
TEST(Resume, AJournalOfAnEarlierBuildIsTakenOver) {
  const std::vector<Square> squares = mixed_squares();
  SquareSet set;
  for (const Square& s : squares) set.insert(s);
  Journal_key key = journal_key(set, max_trans);
  add_earlier_hash(key, set);
  const std::string journal = journal_file_name(key), earlier = earlier_journal_file_name(key);
  ASSERT_NE(earlier, journal);
  const std::string whole_dir = scratch_dir("earlier_whole");
  ASSERT_EQ(census_in(whole_dir, squares, 2, 0).code, 0);
  const std::string dir = scratch_dir("earlier_stopped");
  ASSERT_EQ(census_in(dir, squares, 1, 30).code, 130);
  // The journal as the earlier build wrote it: its header names the
  // census by the earlier hash, in the same layout.
  std::string header = "dravex journal\n";
  put_frame(header, [&](std::string& payload) {
    put(payload, key.squares);
    put(payload, key.earlier_hash);
    put(payload, key.trans_limit);
    put(payload, uint32_t{2});
    payload += key.version;
  });
  const std::string bytes = read_file(dir + "/" + journal);
  ASSERT_GT(bytes.size(), header.size());
  ASSERT_NE(bytes.compare(0, header.size(), header), 0);
  write_file(dir + "/" + earlier, header + bytes.substr(header.size()));
  ASSERT_EQ(chmod((dir + "/" + earlier).c_str(), 0600), 0);
  ASSERT_EQ(unlink((dir + "/" + journal).c_str()), 0);

  const Census_run resumed = census_in(dir, squares, 2, 0);
  EXPECT_EQ(resumed.code, 0);
  EXPECT_EQ(split_lines(resumed.err).front().rfind("Resuming the census from " + journal + ": ", 0), 0u)
      << resumed.err;
  EXPECT_EQ(resumed.err.find(" 0 of "), std::string::npos) << resumed.err;
  EXPECT_EQ(files_of(dir), files_of(whole_dir));
  EXPECT_EQ(run_in(dir, "ls dravex-*.journal*").out, "");
}

// A journal of records, as a census writes one.
std::string journal_bytes(const Journal_key& key, const std::vector<Journal_record>& records,
                          std::vector<size_t>& ends) {
  // The header comes from a journal opened afresh.
  const std::string dir = scratch_dir("journal_bytes");
  std::string note;
  {
    Census_journal j;
    EXPECT_TRUE(j.open(
        dir + "/j", key, 10, [](Journal_record&) { return true; }, note));
  }
  std::string bytes = read_file(dir + "/j");
  ends.assign(1, bytes.size());
  for (const Journal_record& r : records) {
    encode_record(r.position, r.transversals, r.mates, bytes);
    ends.push_back(bytes.size());
  }
  return bytes;
}

TEST(Journal, EveryPrefixIsReadUpToItsLastWholeRecordOrRejected) {
  SquareSet squares;
  for (const Square& s : read_squares(data_path("odls_fixture.txt"))) squares.insert(s);
  const Journal_key key = journal_key(squares, 10000);
  std::vector<Square> mates = read_squares(data_path("brown_dls_2k.mates.txt"));
  std::vector<Journal_record> records = {
      {3, 120, {}}, {0, -1, {}}, {7, 500, {mates[0], mates[1]}}, {145, 98, {}}, {9, 466, {mates[2]}}};
  std::vector<size_t> ends;
  const std::string bytes = journal_bytes(key, records, ends);
  for (size_t cut = 0; cut <= bytes.size(); cut++) {
    std::vector<Journal_record> got;
    size_t used = read_journal(bytes.substr(0, cut), key, [&](Journal_record& r) { got.push_back(r); });
    // The whole records within the cut, and nothing of a torn one.
    size_t whole = 0;
    while (whole < records.size() && ends[whole + 1] <= cut) whole++;
    if (cut < ends[0]) {
      EXPECT_EQ(used, 0u) << "a torn header rejects the journal, cut " << cut;
      EXPECT_TRUE(got.empty());
      continue;
    }
    EXPECT_EQ(used, ends[whole]) << "cut " << cut;
    ASSERT_EQ(got.size(), whole) << "cut " << cut;
    for (size_t i = 0; i < whole; i++) {
      EXPECT_EQ(got[i].position, records[i].position);
      EXPECT_EQ(got[i].transversals, records[i].transversals);
      EXPECT_EQ(got[i].mates, records[i].mates);
    }
  }
  // A damaged byte anywhere in a record drops it and all after it.
  for (size_t at = ends[2]; at < ends[3]; at++) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    size_t count = 0;
    EXPECT_EQ(read_journal(damaged, key, [&](Journal_record&) { count++; }), ends[2]) << at;
    EXPECT_EQ(count, 2u);
  }
  // Another database, another limit or another version: not this journal.
  Journal_key other = key;
  other.hash ^= 1;
  EXPECT_EQ(read_journal(bytes, other, [](Journal_record&) {}), 0u);
  other = key;
  other.trans_limit = 9999;
  EXPECT_EQ(read_journal(bytes, other, [](Journal_record&) {}), 0u);
  other = key;
  other.version += "x";
  EXPECT_EQ(read_journal(bytes, other, [](Journal_record&) {}), 0u);

  // Positions beyond 32 bits, in a database that large; refused in a
  // smaller one.
  Journal_key large = key;
  large.squares = uint64_t{1} << 33;
  const uint64_t far = (uint64_t{1} << 32) + 5;
  std::vector<size_t> large_ends;
  const std::string large_bytes = journal_bytes(large, {{far, 120, {mates[0]}}}, large_ends);
  std::vector<Journal_record> got;
  read_journal(large_bytes, large, [&](Journal_record& r) { got.push_back(r); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].position, far);
  EXPECT_EQ(got[0].mates, std::vector<Square>{mates[0]});
  std::string record;
  encode_record(far, 120, {}, record);
  got.clear();
  EXPECT_EQ(
      decode_records(record.data(), record.size(), key.squares, [&](Journal_record& r) { got.push_back(r); }),
      0u);
  EXPECT_TRUE(got.empty());
}

TEST(Resume, CutJournalsResumeToTheSameFiles) {
  // A journal as a kill leaves it: cut anywhere, the census resumes from
  // its whole records and ends with the same files.
  const std::vector<Square> squares = mixed_squares();
  const std::string whole_dir = scratch_dir("cut_whole");
  Census_run whole = census_in(whole_dir, squares, 2, 0);
  const std::string stopped_dir = scratch_dir("cut_stopped");
  ASSERT_EQ(census_in(stopped_dir, squares, 1, 120).code, 130);
  const std::string name = journal_file_of(squares);
  const std::string journal = read_file(stopped_dir + "/" + name);
  ASSERT_GT(journal.size(), 200u);
  for (size_t cut : {size_t{5}, size_t{60}, journal.size() / 3, journal.size() / 2 + 7, journal.size() - 1}) {
    const std::string dir = scratch_dir("cut_resumed");
    write_file(dir + "/" + name, journal.substr(0, cut));
    chmod((dir + "/" + name).c_str(), 0600);
    Census_run resumed = census_in(dir, squares, 2, 0);
    EXPECT_EQ(resumed.code, 0) << cut;
    EXPECT_EQ(resumed.out, whole.out) << cut;
    EXPECT_EQ(files_of(dir), files_of(whole_dir)) << cut;
  }
}

// Without a store, a journal of another database is left alone (with a
// store that holds its squares, it goes: Store.*).
TEST(Resume, JournalsOfOtherDatabasesAreNotTouchedAndOfAnotherVersionKeptAside) {
  const std::vector<Square> squares = mixed_squares();
  const std::string dir = scratch_dir("other_journal");
  Census_config one;
  one.threads = 1;
  Census_config two;
  two.threads = 2;
  auto census_in = [&](const std::string& in, const std::vector<Square>& of, uint32_t threads,
                       uint32_t stop_after) {
    return run_census_in(in, of, threads == 1 ? one : two, true, nullptr, stop_after, true);
  };
  ASSERT_EQ(census_in(dir, squares, 1, 30).code, 130);
  const std::string journal = journal_file_of(squares);
  const std::string theirs = read_file(dir + "/" + journal);
  // A census of another database in the same folder has a journal of its
  // own, and leaves this one as it is.
  std::vector<Square> fewer(squares.begin(), squares.end() - 1);
  const std::string own = journal_file_of(fewer);
  ASSERT_NE(own, journal);
  Census_run run = census_in(dir, fewer, 2, 0);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(split_lines(run.err).front().rfind("dravex " DRAVEX_VERSION ": census of ", 0), 0u) << run.err;
  EXPECT_EQ(read_file(dir + "/" + journal), theirs);
  const std::string fresh = scratch_dir("other_journal_fresh");
  Census_run clean = census_in(fresh, fewer, 2, 0);
  EXPECT_EQ(run.out, clean.out);
  EXPECT_EQ(files_of(dir), files_of(fresh));
  // The journal of the same squares with another transversal limit (or
  // version) is kept aside.
  Census_config other;
  other.threads = 2;
  other.trans_limit = 9999;
  run = run_census_in(dir, squares, other, true, nullptr, 0, true);
  EXPECT_EQ(run.code, 0);
  EXPECT_NE(run.err.find(journal + " belongs to another database or version; kept as " + journal +
                         ".old, starting afresh\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(dir + "/" + journal + ".old"), theirs);
  // Bytes that are no journal at all.
  write_file(dir + "/" + own, "not a journal");
  chmod((dir + "/" + own).c_str(), 0600);
  run = census_in(dir, fewer, 2, 0);
  EXPECT_NE(run.err.find(own + " cannot be read; kept as " + own + ".old, starting afresh\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(dir + "/" + own + ".old"), "not a journal");
}

TEST(Resume, TwoCensusesOfOneDatabaseInOneFolderNeverShareAJournal) {
  const std::string db = costly_database(2);
  const std::string dir = scratch_dir("two_censuses");
  write_file(dir + "/db.txt", db);
  const pid_t first = start_in(dir, {"taskset", "-c", "0", dravex_bin(), "-co", "db.txt"});
  ASSERT_TRUE(journal_has_records(dir));
  const std::string journal = journal_in(dir);
  const RunResult second = run_in(dir, dravex_bin() + " -co db.txt");
  EXPECT_EQ(second.code, 4);
  EXPECT_EQ(without_census_line(second.err),
            "Another census of this database is running in this folder: " + journal + " is locked\n");
  kill(first, SIGINT);
  EXPECT_EQ(wait_exit_code(first), 130);
  EXPECT_EQ(files_of(dir), "");
  // The first one's journal is whole and resumes.
  const RunResult resumed = run_in(dir, dravex_bin() + " -co db.txt");
  EXPECT_EQ(resumed.code, 0);
  EXPECT_EQ(split_lines(resumed.err).front().rfind("Resuming the census from " + journal + ": ", 0), 0u)
      << resumed.err;
}

// Starts the program in dir on db.txt with -co, pinned to one processor.
pid_t start_census(const std::string& dir) {
  return start_in(dir, {"taskset", "-c", "0", dravex_bin(), "-co", "db.txt"});
}

TEST(Resume, SignalsStopTheProgramWithTheirExitCodes) {
  const std::string db = costly_database(2);
  const std::string whole_dir = scratch_dir("signal_whole");
  write_file(whole_dir + "/db.txt", db);
  RunResult whole = run_in(whole_dir, dravex_bin() + " -co db.txt");
  ASSERT_EQ(whole.code, 0);

  struct Case {
    int signal, count, code;
  } cases[] = {{SIGINT, 1, 130}, {SIGTERM, 1, 143}, {SIGTERM, 2, 143}};
  for (const Case& c : cases) {
    const std::string dir = scratch_dir("signal_stop");
    write_file(dir + "/db.txt", db);
    pid_t pid = start_census(dir);
    ASSERT_TRUE(journal_has_records(dir));
    for (int k = 0; k < c.count; k++) kill(pid, c.signal);
    EXPECT_EQ(wait_exit_code(pid), c.code) << c.signal << " x" << c.count;
    EXPECT_EQ(read_file(dir + "/run.out"), whole.out.substr(0, whole.out.find("Fancy CF")));
    if (c.count == 1) {
      std::vector<std::string> err = split_lines(read_file(dir + "/run.err"));
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.back().rfind("Census stopped: ", 0), 0u) << err.back();
    }
    EXPECT_EQ(files_of(dir), "");
    // Started again, it resumes and ends as the uninterrupted run did.
    RunResult resumed = run_in(dir, dravex_bin() + " -co db.txt");
    EXPECT_EQ(resumed.code, 0);
    EXPECT_EQ(resumed.out, whole.out);
    EXPECT_EQ(split_lines(resumed.err).front().rfind("Resuming the census from dravex-", 0), 0u);
    EXPECT_EQ(files_of(dir), files_of(whole_dir));
  }
}

}  // namespace
