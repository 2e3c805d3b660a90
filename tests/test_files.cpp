// The write-back and the result files against tricks, races and full disks,
// from outside as a user (or another user) meets them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "census_results.h"
#include "database.h"
#include "helpers.h"
#include "result_files.h"

using namespace testing_helpers;

namespace {

std::string fixture_db(size_t count) {
  std::string db;
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  for (size_t i = 0; i < count; i++) db += digits_of(sq[count - 1 - i]) + "\n";
  return db;
}

// The database in the program's own layout: sorted text blocks.
std::string sorted_blocks(const std::string& db) {
  SquareSet set;
  std::istringstream in(db);
  load_squares(set, in);
  std::ostringstream out;
  for (const Square& s : set) out_kvadrat(out, s);
  return out.str();
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(WriteBackFiles, PlantedOrStaleTemporaryFileIsNeverWrittenThrough) {
  const std::string db = fixture_db(5);
  // A link planted at the temporary name, to a file that must stay as it is.
  std::string dir = scratch_dir("planted_link");
  write_file(dir + "/db.txt", db);
  write_file(dir + "/victim", "precious\n");
  ASSERT_EQ(run_in(dir, "ln -s victim db.txt.tmp").code, 0);
  RunResult r = run_in(dir, dravex_bin() + " -w db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(dir + "/victim"), "precious\n");
  EXPECT_TRUE(S_ISREG(stat_of(dir + "/db.txt").st_mode));
  EXPECT_EQ(read_file(dir + "/db.txt"), sorted_blocks(db));
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\nvictim\n");

  // A stale file of this user's at the temporary name is replaced, not reused:
  // its permission bits do not pass to the database.
  write_file(dir + "/db.txt.tmp", "stale");
  chmod((dir + "/db.txt.tmp").c_str(), 0666);
  chmod((dir + "/db.txt").c_str(), 0640);
  r = run_in(dir, dravex_bin() + " -w db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(stat_of(dir + "/db.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\nvictim\n");

  // Another user's file planted in a shared sticky folder cannot be removed:
  // the write-back fails and both files stay as they are.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another user";
  const std::string shared = shared_sticky_folder();
  ASSERT_NE(shared, "");
  ASSERT_EQ(run_in(shared, "cp '" + dravex_bin() + "' prog && chmod 755 prog").code, 0);
  write_file(shared + "/db.txt", db);
  ASSERT_EQ(
      run_in(shared, "chown 65534:65534 db.txt && echo planted > db.txt.tmp && chmod 666 db.txt.tmp").code,
      0);
  r = run_in(shared, "setpriv --reuid=65534 --regid=65534 --clear-groups ./prog -w db.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Wrtiting db.txt.tmp error!\ndb.txt.tmp: File exists\n");
  EXPECT_EQ(read_file(shared + "/db.txt"), db);
  EXPECT_EQ(read_file(shared + "/db.txt.tmp"), "planted\n");
  EXPECT_EQ(stat_of(shared + "/db.txt.tmp").st_uid, 0u);
  run_in("/tmp", "rm -rf '" + shared + "'");
}

TEST(WriteBackFiles, DatabaseChangedSinceItWasReadIsNotReplaced) {
  // A program appends squares between the reading and the rename: the
  // write-back must not drop them.  The seam is the gap between the phases.
  std::string dir = scratch_dir("appended");
  const std::string db = fixture_db(6);
  const std::string added = digits_of(read_squares(data_path("odls_fixture.txt"))[100]) + "\n";
  write_file(dir + "/db.txt", db);
  {
    Database d(dir + "/db.txt");
    d.load(true);
    std::ofstream(dir + "/db.txt", std::ios::app) << added;
    std::string failed, reason;
    EXPECT_FALSE(d.write_back(failed, reason));
    EXPECT_EQ(failed, dir + "/db.txt");
    EXPECT_EQ(reason, "changed by another program while it was read; nothing was rewritten");
  }
  EXPECT_EQ(read_file(dir + "/db.txt"), db + added);
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n");
}

// True once some process waits for a lock on the file (its inode listed
// after "->" in /proc/locks), polled for up to ten seconds.
bool someone_waits_for_lock(const std::string& path) {
  std::string inode = ":" + std::to_string(stat_of(path).st_ino) + " ";
  for (int i = 0; i < 1000; i++) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

TEST(WriteBackFiles, TwoWriteBacksOfOneDatabaseTakeTurns) {
  std::string dir = scratch_dir("two_writebacks");
  const std::string db = fixture_db(8);
  write_file(dir + "/db.txt", db);
  if (access("/proc/locks", R_OK) != 0) GTEST_SKIP() << "no /proc/locks to see the second one wait";
  {
    // This process holds the lock; a second program starts and waits for
    // it, then this one rewrites the database.
    Database d(dir + "/db.txt");
    d.load(true);
    std::string second = "(" + dravex_bin() + " -w db.txt >second.out 2>second.err; echo $? >second.code) &";
    ASSERT_EQ(run_in(dir, second).code, 0);
    EXPECT_TRUE(someone_waits_for_lock(dir + "/db.txt"));
    std::string failed, reason;
    EXPECT_TRUE(d.write_back(failed, reason)) << failed;
  }
  // The second one ran on the rewritten database, from its start.
  for (int i = 0; i < 1000 && read_file(dir + "/second.code").empty(); i++) usleep(10000);
  EXPECT_EQ(read_file(dir + "/second.code"), "0\n");
  EXPECT_EQ(read_file(dir + "/second.out"), "Squares in input: 8\nUnique: 8\nDuplicate: 0\n");
  EXPECT_EQ(read_file(dir + "/db.txt"), sorted_blocks(db));
}

TEST(WriteBackFiles, LinkedDatabaseRewritesItsTargetAndStaysALink) {
  std::string dir = scratch_dir("linked_db");
  const std::string db = fixture_db(4);
  ASSERT_EQ(run_in(dir, "mkdir data").code, 0);
  write_file(dir + "/data/real.txt", db);
  ASSERT_EQ(run_in(dir, "ln -s data/real.txt db.txt").code, 0);
  RunResult r = run_in(dir, dravex_bin() + " -w db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(S_ISLNK(stat_of(dir + "/db.txt").st_mode));
  EXPECT_EQ(read_file(dir + "/data/real.txt"), sorted_blocks(db));
  EXPECT_EQ(run_in(dir, "ls -A . data").out, ".:\ndata\ndb.txt\n\ndata:\nreal.txt\n");

  // A dangling link is refused, not replaced by an empty database.
  ASSERT_EQ(run_in(dir, "ln -s nowhere.txt lost.txt").code, 0);
  r = run_in(dir, dravex_bin() + " -w lost.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Wrtiting lost.txt error!\nlost.txt: a link to nothing\n");
  EXPECT_TRUE(S_ISLNK(stat_of(dir + "/lost.txt").st_mode));
  EXPECT_NE(access((dir + "/nowhere.txt").c_str(), F_OK), 0);
}

TEST(WriteBackFiles, RewrittenDatabaseKeepsPermissionsAndOwner) {
  std::string dir = scratch_dir("permissions");
  const std::string db = fixture_db(3);
  for (mode_t mode : {0600u, 0640u, 0444u, 0664u}) {
    write_file(dir + "/db.txt", db);
    chmod((dir + "/db.txt").c_str(), mode);
    RunResult r = run_in(dir, dravex_bin() + " -w db.txt");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(stat_of(dir + "/db.txt").st_mode & 07777, mode);
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the database another owner";
  ASSERT_EQ(chown((dir + "/db.txt").c_str(), 65534, 65534), 0);
  RunResult r = run_in(dir, dravex_bin() + " -w db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(stat_of(dir + "/db.txt").st_uid, 65534u);
  EXPECT_EQ(stat_of(dir + "/db.txt").st_gid, 65534u);
}

TEST(WriteBackFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  std::string dir = scratch_dir("not_regular");
  ASSERT_EQ(run_in(dir, "mkfifo fifo && ln -s /dev/null device").code, 0);
  for (const char* name : {"fifo", "device"}) {
    // timeout: a FIFO opened for reading would wait for a writer forever.
    RunResult r = run_in(dir, "timeout 20 " + dravex_bin() + " -w " + name);
    EXPECT_EQ(r.code, 4) << name;
    EXPECT_EQ(r.err, "Wrtiting " + std::string(name) + " error!\n" + name + ": not a regular file\n");
  }
  EXPECT_TRUE(S_ISFIFO(stat_of(dir + "/fifo").st_mode));
  EXPECT_TRUE(S_ISLNK(stat_of(dir + "/device").st_mode));
  EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode));
  EXPECT_EQ(run_in(dir, "ls -A").out, "device\nfifo\n");
  // Reading a FIFO without -w stays allowed.
  std::string square = digits_of(read_squares(data_path("odls_fixture.txt"))[0]);
  RunResult r = run_in(dir, "(echo " + square + " > fifo &) && timeout 20 " + dravex_bin() + " fifo");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Squares in input: 1\nUnique: 1\nDuplicate: 0\n");
}

// The square whose cell c holds (c + k) mod 10: made to order, for results
// made by hand (the result files do not look at what a square is).
Square shifted(int k) {
  Square s;
  for (int c = 0; c < 100; c++) s[c] = static_cast<uint8_t>((c + k) % 10);
  return s;
}

// A text block as the files have it: ten rows of digits between spaces,
// CR LF, and an empty line.
std::string block(const Square& s) {
  std::string text;
  for (int r = 0; r < 10; r++) {
    for (int c = 0; c < 10; c++) text += std::string(c ? " " : "") + static_cast<char>('0' + s[10 * r + c]);
    text += "\r\n";
  }
  return text + "\r\n";
}

TEST(ResultFiles, WrittenOnThreadsAreTheBytesOfOneThread) {
  // Enough squares for many chunks of rows and several rounds of them on
  // any machine; every seventh with mates, every fifth not a DLS.
  std::mt19937 rng(41);
  SquareSet squares;
  for (int k = 0; k < 150000; k++) {
    Square s;
    for (uint8_t& cell : s) cell = static_cast<uint8_t>(rng() % 10);
    squares.insert(s);
  }
  Census_results results(squares);
  for (size_t i = 0; i < squares.size(); i++) {
    const Square& s = results.square(i);
    if (i % 5 == 0)
      results.put(i, -1, {}, {});
    else if (i % 7 == 0)
      results.put(i, 10 + static_cast<int32_t>(i % 50), {s, results.square(i - 1)},
                  {results.square(i / 2), results.square(i / 3)});
    else
      results.put(i, static_cast<int32_t>(i % 9), {}, {});
  }
  results.seal([](const MateList&, MateList&) { FAIL() << "every form was given"; });
  // The same writers with a caller that follows the rows: told of every
  // row in order, on its own thread, before the row's bytes, and after
  // those of the row before.
  std::ostringstream ortogon, ortogon_one, table, table_one, group, group_one;
  std::vector<uint64_t> at;
  const std::thread::id caller = std::this_thread::get_id();
  auto follow = [&](std::ostringstream& os) {
    at.clear();
    return [&](size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_EQ(i, at.size());
      at.push_back(static_cast<uint64_t>(os.tellp()));
    };
  };
  write_ortogon(ortogon, results);
  write_ortogon(ortogon_one, results, follow(ortogon_one));
  EXPECT_TRUE(ortogon.str() == ortogon_one.str());
  ASSERT_EQ(at.size(), results.size());
  uint64_t entry = 0;
  for (size_t i = 0; i < results.size(); i++) {
    ASSERT_EQ(at[i], entry) << i;
    if (results.transversals(i) >= 0) entry += ortogon_entry_bytes(results.mates(i).size());
  }
  write_census_table(table, results);
  write_census_table(table_one, results, 0, 1, follow(table_one));
  EXPECT_TRUE(table.str() == table_one.str());
  ASSERT_EQ(at.size(), results.size());
  const std::string rows = table_one.str();
  for (size_t i = 0, line = 0; i < results.size(); i++) {
    line = rows.find('\n', line) + 1;  // the header's, then each row's before
    ASSERT_EQ(at[i], line) << i;
  }
  const std::vector<uint64_t>& no_mates = results.groups().at(0);
  ASSERT_GT(no_mates.size(), 100000u);
  write_group(group, results, no_mates);
  for (uint64_t i : no_mates) group_one << block(results.square(i));
  EXPECT_TRUE(group.str() == group_one.str());
}

TEST(ResultFiles, AreWrittenFromResultsAloneInTheirLayout) {
  // Four squares in database order: not a DLS, a DLS without mates, one
  // with two mates whose forms are given, one whose mate's form is found
  // when the results are sealed (as for a square restored from a journal).
  SquareSet squares;
  for (int k : {0, 1, 2, 3}) squares.insert(shifted(k));
  Census_results results(squares);
  results.put(0, -1, {}, {});
  results.put(1, 8, {}, {});
  results.put(2, 12, {shifted(5), shifted(3)}, {shifted(7), shifted(4)});
  results.put(3, 20, {shifted(6)}, {});
  EXPECT_TRUE(results.known(3));
  results.seal([](const MateList& mates, MateList& forms) {
    ASSERT_EQ(mates, MateList{shifted(6)});
    forms = {shifted(4)};
  });

  std::ostringstream ortogon, group, forms, table;
  write_ortogon(ortogon, results);
  EXPECT_EQ(ortogon.str(), "DLK(0):\r\n" + block(shifted(1)) + "DLK(2):\r\n" + block(shifted(2)) +
                               "mate#1\r\n" + block(shifted(5)) + "mate#2\r\n" + block(shifted(3)) +
                               "DLK(1):\r\n" + block(shifted(3)) + "mate#1\r\n" + block(shifted(6)));
  std::map<uint32_t, std::vector<uint64_t>> groups{{0, {1}}, {1, {3}}, {2, {2}}};
  EXPECT_EQ(results.groups(), groups);
  write_group(group, results, results.groups().at(1));
  EXPECT_EQ(group.str(), block(shifted(3)));
  write_mate_forms(forms, results);
  EXPECT_EQ(forms.str(), block(shifted(4)) + block(shifted(7)));
  // The two mates of square 3 lie on each other as (a, a - 2): 10 pairs.
  write_census_table(table, results);
  auto digits = [](int k) { return digits_of(shifted(k)); };
  EXPECT_EQ(table.str(),
            "position\tsquare\tdls\ttransversals\tmates\tbest_mate_pair\tmate_forms\n"
            "1\t" +
                digits(0) +
                "\t0\t\t\t\t\n"
                "2\t" +
                digits(1) +
                "\t1\t8\t0\t\t\n"
                "3\t" +
                digits(2) +
                "\t1\t12\t2\t10\t2,1\n"
                "4\t" +
                digits(3) + "\t1\t20\t1\t\t1\n");
  // Every third square of a database of more than 2^32: its positions.
  std::ostringstream part;
  write_census_table(part, results, uint64_t{1} << 32, 3);
  EXPECT_EQ(split_lines(part.str())[2].substr(0, 11), "4294967300\t");
}

TEST(ResultFiles, LinkPlantedAtAResultNameIsReplacedNotFollowed) {
  std::string dir = scratch_dir("result_link");
  write_file(dir + "/db.txt", fixture_db(6));
  write_file(dir + "/victim", "precious\n");
  ASSERT_EQ(run_in(dir, "ln -s victim out_kf_mates.txt && ln -s victim out_ortogon.txt").code, 0);
  RunResult r = run_in(dir, dravex_bin() + " -co db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(dir + "/victim"), "precious\n");
  for (const char* f : {"/out_kf_mates.txt", "/out_ortogon.txt"}) {
    struct stat st = stat_of(dir + f);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    // The permission bits of any new file of this process.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << f;
  }
}

// Runs argv in dir with standard output on /dev/full (full) or on a pipe
// whose reader is gone, standard error into the file err there.  The exit
// code, or 1000 + the signal that ended it.
int exit_code_with_failing_stdout(const std::string& dir, const std::vector<std::string>& argv, bool full) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    exec_in(dir, argv, full ? open("/dev/full", O_WRONLY) : fds[1], "err");
  }
  close(fds[0]);
  close(fds[1]);
  return wait_exit_code(pid);
}

TEST(ResultFiles, AFailingStandardOutputEndsAsSigpipeOrWithItsReason) {
  std::string dir = scratch_dir("stdout_fails");
  write_file(dir + "/db.txt", fixture_db(2));
  const std::string no_space = "write error: No space left on device\n";
  struct Case {
    std::vector<std::string> argv;
    bool full;
    int code;
    std::string err;
    std::string files;  // what ls -A shows after, err aside
  } cases[] = {
      {{dravex_bin(), "db.txt"}, true, 4, no_space, "db.txt\n"},
      // A census for no reader is not begun, and leaves no journal.
      {{dravex_bin(), "-c", "db.txt"}, true, 4, no_space, "db.txt\n"},
      {{dravex_bin(), "-c", "db.txt"}, false, 1000 + SIGPIPE, "", "db.txt\n"},
      {{dravex_bin(), "--help"}, false, 1000 + SIGPIPE, "", "db.txt\n"},
      // With -o the files are written all the same; the complete census
      // keeps no journal.
      {{dravex_bin(), "-co", "db.txt"},
       false,
       1000 + SIGPIPE,
       "",
       "db.txt\ndravex-census.txt\ndravex-store.sqlite\nout_census.tsv\nout_kf_0.txt\nout_kf_2.txt\nout_kf_"
       "mates.txt\nout_mates.tsv\nout_"
       "ortogon.txt\n"},
      {{DRAVEX_GEN_BIN, "-n", "3"}, false, 1000 + SIGPIPE, "", "db.txt\n"},
      {{DRAVEX_GEN_BIN, "-n", "3"}, true, 4, "Wrtiting standard output error!\n" + no_space, "db.txt\n"},
  };
  for (const Case& c : cases) {
    const std::string what = c.argv[1] + (c.full ? " >/dev/full" : " | closed");
    run_in(dir, "ls | grep -v db.txt | xargs rm -f");
    EXPECT_EQ(exit_code_with_failing_stdout(dir, c.argv, c.full), c.code) << what;
    std::string err = read_file(dir + "/err");
    if (c.argv[1] == "-co")
      err = without_census_line(err.substr(err.find("Written file: dravex-census.txt\n") + 32));
    EXPECT_EQ(err, c.err) << what;
    EXPECT_EQ(run_in(dir, "ls -A | grep -v '^err$'").out, c.files) << what;
  }
}

// A program started with a standard stream closed opens /dev/null there,
// the other way round, so that its journal or lock file does not take the
// descriptor and receive the stream's lines, and the stream still fails
// as a closed one (every main does the same).
TEST(ResultFiles, AClosedStandardStreamIsNoneOfTheProgramsFiles) {
  const std::string dir = scratch_dir("closed_streams");
  write_file(dir + "/db.txt", read_file(data_path("brown_dls_2k.txt")));
  const pid_t census = start_in(dir, {"sh", "-c", "exec " + dravex_bin() + " -j1 -co db.txt 2>&-"});
  ASSERT_TRUE(journal_has_records(dir));
  kill(census, SIGINT);
  EXPECT_EQ(wait_exit_code(census), 130);
  const RunResult resumed = run_in(dir, dravex_bin() + " -j1 -co db.txt");
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.err.rfind("Resuming the census from dravex-", 0), 0u) << resumed.err;
  EXPECT_EQ(resumed.err.find(": 0 of 2000 squares done"), std::string::npos) << resumed.err;

  // A merge's report to a closed standard output is a write error, not a
  // report written into the folder's lock file.
  write_file(dir + "/small.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d whole small.txt").code, 0);
  for (const char* k : {"1", "2"})
    ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part " + std::string(k) + "/2 -d parts small.txt").code, 0);
  const RunResult merged = run_in(dir, "sh -c '" + std::string(DRAVEX_MERGE_BIN) + " -d merged parts >&-'");
  EXPECT_EQ(merged.code, 4) << merged.err;
  EXPECT_EQ(split_lines(merged.err).back().rfind("write error: ", 0), 0u) << merged.err;
  EXPECT_EQ(files_of(dir + "/merged"), files_of(dir + "/whole"));
  // A database read from a closed standard input is refused as before.
  const RunResult closed_input = run_in(dir, dravex_bin() + " -c - <&-");
  EXPECT_EQ(closed_input.code, 4);
  EXPECT_EQ(closed_input.err, "Cannot read standard input to its end: Bad file descriptor\n");
}

// A sanitizer maps terabytes of shadow memory at start-up: an address-space
// limit stops the program before it runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "an address-space limit does not suit a sanitizer build"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST(Memory, ExhaustedMemorySaysSoAndTouchesNoFile) {
  SKIP_UNDER_SANITIZERS();
  // A million copies of one square: the set holds each until it settles,
  // about 100 MB, more than a 90 MB address space holds when --memory
  // allows the squares a gigabyte.
  std::string dir = scratch_dir("out_of_memory");
  std::string line = digits_of(read_squares(data_path("odls_fixture.txt"))[0]);
  ASSERT_EQ(run_in(dir, "{ yes " + line + " | head -n 1000000 > db.txt; }").code, 0);
  std::string before = read_file(dir + "/db.txt");
  RunResult r = run_in(dir, "ulimit -v 90000; " + dravex_bin() + " --memory 1G -wco db.txt");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "Out of memory\n");
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n");
  EXPECT_EQ(read_file(dir + "/db.txt"), before);
  // Without --memory the squares keep within half the address space: they
  // are sorted in runs, and the database is the one square.
  r = run_in(dir, "ulimit -v 90000; " + dravex_bin() + " -w db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Squares in input: 1000000\nUnique: 1\nDuplicate: 999999\n");
  EXPECT_EQ(r.err,
            "Sorted db.txt in 3 runs within 43 MB of memory, spilled into .\ndb.txt: sorted and duplicates "
            "removed\n");
  EXPECT_EQ(read_squares(dir + "/db.txt"),
            std::vector<Square>{read_squares(data_path("odls_fixture.txt"))[0]});
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n");
}

TEST(Memory, SquaresSortedInRunsGiveTheBytesOfSquaresSortedInMemory) {
  // Random DLS, shuffled, some twice, some transformed (one -f class):
  // within 16 KB (163 squares) they go in many runs.
  const std::string dir = scratch_dir("memory_runs");
  std::vector<Square> squares = read_squares(data_path("random_dls_2k.txt"));
  std::vector<Square> fixture = read_squares(data_path("odls_fixture.txt"));
  for (size_t i = 0; i < fixture.size(); i += 3) squares.push_back(fixture[i]);
  for (size_t i = 0; i < 300; i++) squares.push_back(squares[i * 5]);
  for (size_t i = 0; i < fixture.size(); i += 7) squares.push_back(conjugate(fixture[i], 1));
  std::mt19937 rng(11);
  std::shuffle(squares.begin(), squares.end(), rng);
  std::string db;
  for (const Square& s : squares) db += digits_of(s) + "\n";
  // 1K: ten squares a run, hundreds of runs, merged into one as they pass
  // 64 open files.
  const std::vector<std::pair<std::string, std::string>> runs_of = {
      {"-w", "16K"}, {"-fw", "16K"}, {"-fwco", "16K"}, {"-f --print", "16K"}, {"-w", "1K"}};
  for (size_t k = 0; k < runs_of.size(); k++) {
    const std::string& args = runs_of[k].first;
    const std::string& bound = runs_of[k].second;
    const std::string in_memory = dir + "/memory" + std::to_string(k),
                      in_runs = dir + "/runs" + std::to_string(k);
    for (const std::string& sub : {in_memory, in_runs}) {
      run_in(dir, "mkdir -p " + sub);
      write_file(sub + "/db.txt", db);
    }
    const RunResult memory = run_in(in_memory, dravex_bin() + " " + args + " db.txt");
    const RunResult runs = run_in(in_runs, dravex_bin() + " --memory " + bound + " " + args + " db.txt");
    ASSERT_EQ(memory.code, 0) << memory.err;
    ASSERT_EQ(runs.code, 0) << runs.err;
    EXPECT_EQ(runs.out, memory.out) << args;
    EXPECT_EQ(split_lines(runs.err).front().rfind("Sorted db.txt in ", 0), 0u) << runs.err;
    EXPECT_NE(runs.err.find(" runs within " + bound.substr(0, bound.size() - 1) +
                            " KB of memory, spilled into .\n"),
              std::string::npos)
        << runs.err;
    EXPECT_TRUE(read_file(in_runs + "/db.txt") == read_file(in_memory + "/db.txt")) << args;
    EXPECT_EQ(files_of(in_runs), files_of(in_memory)) << args;
    EXPECT_EQ(run_in(in_runs, "ls -A | grep -c spill").out, "0\n") << "no run is left behind";
  }
  // A bound below 1 KB is taken as 1 KB, and said so.
  const std::string last = dir + "/runs" + std::to_string(runs_of.size() - 1);
  write_file(last + "/db.txt", db);
  const RunResult tiny = run_in(last, dravex_bin() + " --memory 100 -w db.txt");
  EXPECT_EQ(tiny.code, 0) << tiny.err;
  EXPECT_EQ(split_lines(tiny.err).front(),
            "--memory 100 is less than 1 KB, the least it takes: sorting within 1 KB");
  EXPECT_NE(tiny.err.find(" runs within 1 KB of memory, spilled into .\n"), std::string::npos) << tiny.err;
  EXPECT_TRUE(read_file(last + "/db.txt") ==
              read_file(dir + "/memory" + std::to_string(runs_of.size() - 1) + "/db.txt"));
}

TEST(Memory, ARunThatCannotBeReadBackEndsTheRunAndKeepsTheEarlierFiles) {
  // 2,000 squares in runs of 163: read back once to count them (200,000
  // bytes), then again for the census, which a disk failing 250,000 bytes
  // in cuts short.
  const std::string dir = scratch_dir("memory_read_back");
  write_file(dir + "/db.txt", read_file(data_path("random_dls_2k.txt")));
  write_file(dir + "/small.txt", read_file(data_path("odls_fixture.txt")));
  // (Without the store: what is read back here is the runs alone.)
  ASSERT_EQ(run_in(dir, dravex_bin() + " --no-store -co -d out small.txt").code, 0);
  const std::string before = files_of(dir + "/out");
  const std::string failing = std::string("ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") +
                              FAIL_PREAD_LIB + " DRAVEX_FAIL_PREAD_AFTER=";
  for (const char* args : {"-co", "-co --part 1/2"}) {
    const RunResult r = run_in(
        dir, failing + "250000 " + dravex_bin() + " --no-store --memory 16K " + args + " -d out db.txt");
    EXPECT_EQ(r.code, 4) << args;
    EXPECT_EQ(r.out, "") << args << ": no count of squares short of some";
    EXPECT_EQ(split_lines(r.err).back(),
              "Cannot read back a run of sorted squares from out: Input/output error")
        << args;
    EXPECT_EQ(files_of(dir + "/out"), before) << args;
    EXPECT_EQ(run_in(dir, "ls -A out | grep -v '^dravex-census.txt$' | grep -c -v '^out_'").out, "0\n")
        << args << ": nothing else is left";
  }
  // Failing on the first read back, the count.
  const RunResult r =
      run_in(dir, failing + "1000 " + dravex_bin() + " --no-store --memory 16K -co -d out db.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(split_lines(r.err).back(),
            "Cannot read back a run of sorted squares from out: Input/output error");
  EXPECT_EQ(files_of(dir + "/out"), before);
}

// The output folder is made once and kept for the run: runs spill into a
// folder that did not exist; a run that fails leaves none it made.
TEST(Memory, RunsSpillIntoTheOutputFolderTheRunMakes) {
  const std::string dir = scratch_dir("memory_new_folder");
  write_file(dir + "/db.txt", read_file(data_path("random_dls_2k.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d whole db.txt").code, 0);
  const RunResult r = run_in(dir, dravex_bin() + " --memory 16K -co -d new/deeper db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(" of memory, spilled into new/deeper\n"), std::string::npos) << r.err;
  EXPECT_EQ(files_of(dir + "/new/deeper"), files_of(dir + "/whole"));
  write_file(dir + "/packed.txt", std::string("\x1f\x8b\x08\x00", 4) + std::string(200, '7'));
  EXPECT_EQ(run_in(dir, dravex_bin() + " --memory 16K -co -d gone/deeper packed.txt").code, 4);
  EXPECT_EQ(run_in(dir, "ls").out, "db.txt\nnew\npacked.txt\nwhole\n");
}

TEST(Memory, LargeSparseDatabaseReservesOnlyWhatItHolds) {
  SKIP_UNDER_SANITIZERS();
  // 2 GB of which only the last page is on the disk: reserving room by the
  // file's size would ask for gigabytes that a 600 MB address space lacks.
  std::string dir = scratch_dir("sparse");
  std::string line = digits_of(read_squares(data_path("odls_fixture.txt"))[0]);
  ASSERT_EQ(run_in(dir, "{ truncate -s 2G db.txt && echo " + line + " >> db.txt; }").code, 0);
  RunResult r = run_in(dir, "ulimit -v 600000; " + dravex_bin() + " db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Squares in input: 1\nUnique: 1\nDuplicate: 0\n");
}

}  // namespace
