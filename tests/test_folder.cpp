// The result folder: a run never writes or removes its own database,
// removes only group files of its own making, and clears the temporary
// files of runs that were killed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <sstream>
#include <tuple>

#include "census.h"
#include "helpers.h"
#include "result_files.h"
#include "result_folder.h"
#include "store.h"

using namespace testing_helpers;

namespace {

// A folder after a census of the fixture: db.txt and every result file.
std::string folder_after_census(const std::string& name) {
  const std::string dir = scratch_dir(name);
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  EXPECT_EQ(run_in(dir, dravex_bin() + " -co db.txt").code, 0);
  return dir;
}

// Every file of a folder with its bytes.
std::string everything_in(const std::string& dir) {
  std::string all;
  for (const std::string& f : split_lines(run_in(dir, "ls -A").out))
    all += f + "\n" + read_file(dir + "/" + f);
  return all;
}

TEST(Folder, DatabaseThatTheRunWouldWriteOrRemoveIsRefusedBeforeAnythingIsDone) {
  struct Case {
    const char* name;
    const char* setup;
    const char* args;
    std::string clash;
  } cases[] = {
      {"a group file", "", "-co out_kf_2.txt", "out_kf_2.txt"},
      {"a group file that would be removed", "cp out_kf_2.txt out_kf_3.txt", "-co out_kf_3.txt",
       "out_kf_3.txt"},
      {"the forms of the mates", "", "-co out_kf_mates.txt", "out_kf_mates.txt"},
      {"written back first", "", "-wco out_kf_mates.txt", "out_kf_mates.txt"},
      {"a hard link", "ln out_ortogon.txt linked.txt", "-co linked.txt", "out_ortogon.txt"},
      {"a symbolic link", "ln -s out_kf_4.txt link.txt", "-co link.txt", "out_kf_4.txt"},
      {"in the output folder", "mkdir res && cp out_kf_2.txt res/", "-co -d res res/out_kf_2.txt",
       "res/out_kf_2.txt"},
      {"a journal", "cp db.txt dravex-0123456789abcdef.journal", "-c dravex-0123456789abcdef.journal",
       "dravex-0123456789abcdef.journal"},
      {"not there yet", "", "-wco out_census.tsv", "out_census.tsv"},
      {"in a part's shard folder", "mkdir -p PD/part-1-of-2 && cp out_kf_mates.txt PD/part-1-of-2/",
       "-co --part 1/2 -d PD PD/part-1-of-2/out_kf_mates.txt", "PD/part-1-of-2/out_kf_mates.txt"},
  };
  for (const Case& c : cases) {
    const std::string dir = folder_after_census("clash");
    if (std::string(c.name) == "not there yet") {
      ASSERT_EQ(run_in(dir, "rm out_census.tsv").code, 0);
    }
    ASSERT_EQ(run_in(dir, c.setup).code, 0) << c.name;
    const std::string before = everything_in(dir);
    const std::string input =
        split_lines(std::string(c.args).substr(std::string(c.args).rfind(' ') + 1)).front();
    const std::string database = read_file(dir + "/" + input);
    const RunResult r = run_in(dir, dravex_bin() + " " + c.args);
    EXPECT_EQ(r.code, 4) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "The database " + input + " is " + c.clash +
                         ", which this run would write or remove; nothing was done\n")
        << c.name;
    EXPECT_EQ(everything_in(dir), before) << c.name;
    EXPECT_EQ(read_file(dir + "/" + input), database) << c.name;
  }
  // Counting a group file writes no result file: allowed.
  const std::string dir = folder_after_census("no_clash");
  const RunResult r = run_in(dir, dravex_bin() + " -c out_kf_2.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("Fancy")), "Squares in input: 51\nUnique: 51\nDuplicate: 0\n");
}

// A lock that cannot be taken is a failure with its reason (exit 4), not
// a stop: the earlier files stay, and nothing says a rerun writes them.
TEST(Folder, ALockThatCannotBeTakenFailsWithItsReason) {
  const std::string dir = scratch_dir("lock_fails");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  for (const char* k : {"1", "2"})
    ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part " + std::string(k) + "/2 -d parts db.txt").code, 0);
  write_file(dir + "/afile", "notes");
  struct Case {
    const char* setup;
    std::string lock, reason;
  } cases[] = {
      {"mkdir out/dravex.lock", "out/dravex.lock", "Is a directory"},
      {"ln -s elsewhere out/dravex.lock", "out/dravex.lock", "Too many levels of symbolic links"},
      {"mkfifo out/dravex.lock", "out/dravex.lock", "not a regular file"},
      {"", "afile/dravex.lock", "Not a directory"},
  };
  for (const Case& c : cases) {
    const std::string folder = c.lock.substr(0, c.lock.find('/'));
    ASSERT_EQ(run_in(dir, "rm -rf out && " + dravex_bin() + " -co -d out db.txt").code, 0);
    ASSERT_EQ(run_in(dir, *c.setup != '\0' ? c.setup : "true").code, 0) << c.setup;
    const std::string before = files_of(dir + "/out");
    const std::string line =
        "Cannot lock the output folder " + folder + ": " + c.lock + ": " + c.reason + "\n";
    const RunResult census = run_in(dir, dravex_bin() + " -co -d " + folder + " db.txt");
    const RunResult merge = run_in(dir, std::string(DRAVEX_MERGE_BIN) + " -d " + folder + " parts");
    for (const RunResult& r : {census, merge}) {
      EXPECT_EQ(r.code, 4) << c.lock << "\n" << r.err;
      EXPECT_EQ(r.err.find("Stopped"), std::string::npos) << r.err;
    }
    // dravex proves a folder writable before its census.
    EXPECT_NE(census.err.find(
                  folder == "out" ? line : "Cannot write into the output folder afile: Not a directory\n"),
              std::string::npos)
        << census.err;
    EXPECT_EQ(merge.err, line);
    EXPECT_EQ(files_of(dir + "/out"), before) << c.lock;
    EXPECT_EQ(read_file(dir + "/afile"), "notes");
  }
}

TEST(Folder, OnlyGroupFilesOfTheProgramsMakingAreRemoved) {
  const std::string dir = folder_after_census("stale_names");
  const std::string blocks = read_file(dir + "/out_kf_6.txt");
  write_file(dir + "/out_kf_7.txt", blocks);      // a group of an earlier census: removed
  write_file(dir + "/out_kf_02.txt", blocks);     // not a name the program writes
  write_file(dir + "/out_kf_2024.txt", "notes");  // a user's own file
  write_file(dir + "/out_kf_5.txt", "notes");     // named like a group, not one
  ASSERT_EQ(mkdir((dir + "/out_kf_9.txt").c_str(), 0755), 0);
  ASSERT_EQ(run_in(dir, "ln -s out_kf_6.txt out_kf_8.txt").code, 0);
  const RunResult r = run_in(dir, dravex_bin() + " --no-store -co db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(without_census_line(r.err),
            "Removed out_kf_7.txt: not a group of this census\n"
            "Left as they are, not group files of this program: out_kf_02.txt out_kf_2024.txt out_kf_5.txt "
            "out_kf_8.txt out_kf_9.txt\n"
            "Written file: out_ortogon.txt\nWritten file: out_kf_0.txt\nWritten file: out_kf_2.txt\n"
            "Written file: out_kf_4.txt\nWritten file: out_kf_6.txt\nWritten file: out_kf_mates.txt\n"
            "Written file: out_census.tsv\nWritten file: out_mates.tsv\nWritten file: dravex-census.txt\n");
  EXPECT_EQ(run_in(dir, "LC_ALL=C ls").out,
            "db.txt\ndravex-census.txt\ndravex-store.sqlite\nout_census.tsv\nout_kf_0.txt\nout_kf_02."
            "txt\nout_kf_2.txt\nout_kf_"
            "2024.txt\nout_kf_4.txt\n"
            "out_kf_5.txt\nout_kf_6.txt\nout_kf_8.txt\nout_kf_9.txt\nout_kf_mates.txt\nout_mates.tsv\nout_"
            "ortogon.txt\n");
  EXPECT_EQ(read_file(dir + "/out_kf_2024.txt"), "notes");
}

// This machine's name as temporary files carry it: letters and digits,
// any other byte as '-' and two hex digits.
std::string host_tag() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::string tag;
  for (const char* p = name; *p != '\0'; p++) {
    char hex[4];
    snprintf(hex, sizeof hex, "-%02x", static_cast<unsigned char>(*p));
    tag += std::isalnum(static_cast<unsigned char>(*p)) ? std::string(1, *p) : std::string(hex);
  }
  return tag;
}

TEST(Folder, TemporariesOfKilledRunsAreRemovedAndOthersKept) {
  const std::string dir = folder_after_census("temporaries");
  // A process that has ended: its id is free (until reused, which a few
  // milliseconds do not see).
  const std::string dead = split_lines(run_in(dir, "sh -c 'echo $$'").out).front();
  const std::string alive = std::to_string(getpid());
  const std::string host = host_tag();
  const std::string journal = "dravex-0123456789abcdef.journal";
  const std::string killed[] = {"out_kf_0.txt." + host + "." + dead + ".0", "out_census.tsv." + dead + ".3",
                                "out_kf_77.txt." + host + "." + dead + ".1",
                                journal + "." + host + "." + dead + ".0",
                                ".dravex-probe." + host + "." + dead + ".0",
                                // This process's number, but written before it started: a number
                                // given again.
                                "out_kf_2.txt." + host + "." + alive + ".7"};
  const std::string kept[] = {
      "out_kf_0.txt." + host + "." + alive + ".0", "out_kf_0.txt.elsewhere." + dead + ".0",
      "out_kf_0.txt.notes", "out_kf_mates.txt." + host + ".x.0",
      // Another machine whose name differs only where this one's has
      // a byte other than a letter or a digit.
      "out_kf_0.txt." + host + "-2d." + dead + ".0", "dravex-notes.journal." + host + "." + dead + ".0",
      journal + "." + host + "." + alive + ".0"};
  for (const std::string& f : killed) write_file(dir + "/" + f, "partial");
  for (const std::string& f : kept) write_file(dir + "/" + f, "partial");
  ASSERT_EQ(run_in(dir, "touch -d 2001-01-01 out_kf_2.txt." + host + "." + alive + ".7").code, 0);
  const RunResult r = run_in(dir, dravex_bin() + " -co db.txt");
  EXPECT_EQ(r.code, 0);
  for (const std::string& f : killed) {
    EXPECT_NE(access((dir + "/" + f).c_str(), F_OK), 0) << f;
    EXPECT_NE(r.err.find("Removed " + f + ": left by a run that was killed\n"), std::string::npos) << r.err;
  }
  for (const std::string& f : kept) EXPECT_EQ(read_file(dir + "/" + f), "partial") << f;
}

// Runs of sorted squares leave no file behind, however the run ends; a
// named one that a killed run of an earlier version (or on a file system
// without unnamed files) left is removed by the next run that spills.
TEST(Folder, SpilledRunsLeaveNothingBehind) {
  const std::string dir = scratch_dir("spills");
  write_file(dir + "/db.txt", read_file(data_path("random_dls_2k.txt")));
  const std::string dead = split_lines(run_in(dir, "sh -c 'echo $$'").out).front();
  const std::string left = "dravex-spill." + host_tag() + "." + dead + ".0";
  write_file(dir + "/" + left, "");
  const RunResult r = run_in(dir, dravex_bin() + " --memory 16K -c db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Removed ./" + left + ": left by a run that was killed\n"), std::string::npos)
      << r.err;
  for (int i = 0; i < 20; i++) {
    const pid_t run = start_in(dir, {dravex_bin(), "--memory", "1", "--print", "db.txt"});
    usleep(static_cast<useconds_t>(2000 + 3000 * i));
    kill(run, SIGKILL);
    wait_exit_code(run);
  }
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\nrun.err\nrun.out\n");
}

TEST(Folder, StopSignalWhileWritingLeavesTheEarlierFilesWhole) {
  // The files of a census of the whole fixture, then those of a census of
  // its first half, until SIGTERM arrives after the first file is written
  // beside its name.
  const std::string dir = folder_after_census("stop_while_writing");
  SquareSet half;
  const std::vector<Square> fixture = read_squares(data_path("odls_fixture.txt"));
  for (size_t i = 0; i < fixture.size() / 2; i++) half.insert(fixture[i]);
  Stop stop;
  Census census(half, Census_config{}, stop);
  census.run(nullptr, nullptr);
  ASSERT_TRUE(census.complete());
  const std::string before = everything_in(dir);
  std::vector<std::string> reported, beside;
  bool stopped = false;
  const bool all = write_result_files(
      Result_folder(dir), census.results(), Layout::blocks, stop, stopped,
      [&](const std::string& path, const std::string& failure) { reported.push_back(path + failure); },
      [&](const std::string& tmp) {
        beside.push_back(tmp);
        if (beside.size() == 1) stop.request(Stop_reason::signal, SIGTERM);
      });
  EXPECT_FALSE(all);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(reported.empty());
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_EQ(beside[0].rfind(dir + "/out_ortogon.txt.", 0), 0u) << beside[0];
  // Every file is as the earlier census left it; no temporary, no lock.
  EXPECT_EQ(everything_in(dir), before);
}

TEST(Folder, AStaleGroupThatCannotBeRemovedIsNamedAndFails) {
  // In a sticky folder a user cannot remove another user's file.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a file as another user";
  const std::string shared = shared_sticky_folder();
  ASSERT_NE(shared, "");
  write_file(shared + "/db.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(shared, "cp '" + dravex_bin() + "' prog && chmod 755 prog && chmod 644 db.txt").code, 0);
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ./prog ";
  ASSERT_EQ(run_in(shared, as_nobody + "-co db.txt").code, 0);
  const std::string blocks = read_file(shared + "/out_kf_6.txt");
  write_file(shared + "/out_kf_7.txt", blocks);  // root's: nobody cannot remove it
  const RunResult r = run_in(shared, as_nobody + "-co db.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("Cannot remove out_kf_7.txt, a group of an earlier census: Operation not permitted\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(shared + "/out_kf_7.txt"), blocks);
  run_in("/tmp", "rm -rf '" + shared + "'");
}

// Waits up to a minute for text to appear in the file at path.
bool wait_for_text(const std::string& path, const std::string& text) {
  for (int i = 0; i < 6000; i++) {
    if (read_file(path).find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

TEST(Folder, ASecondRunWaitsForTheFolderAndSaysWhoHoldsIt) {
  const std::string dir = folder_after_census("folder_lock");
  const std::string before = files_of(dir);
  const std::string holder = "in use by process " + std::to_string(getpid()) + " on ";
  for (const bool give_up : {false, true}) {
    pid_t run;
    {
      Folder_lock lock{Result_folder(dir)};
      ASSERT_TRUE(lock.take([] { return false; }));
      // A census of half the fixture into the same folder.
      std::string half;
      for (const Square& s : read_squares(data_path("odls_fixture.txt"))) half += digits_of(s) + "\n";
      write_file(dir + "/half.txt", half.substr(0, half.size() / 2));
      unlink((dir + "/run.err").c_str());
      run = start_in(dir, {dravex_bin(), "-co", "half.txt"});
      ASSERT_TRUE(wait_for_text(dir + "/run.err", holder)) << read_file(dir + "/run.err");
      EXPECT_TRUE(files_of(dir) == before);
      if (give_up) {
        kill(run, SIGTERM);
        EXPECT_EQ(wait_exit_code(run), 128 + SIGTERM);
      }
    }
    if (give_up) {
      const std::vector<std::string> lines = split_lines(read_file(dir + "/run.err"));
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines[lines.size() - 2], "Gave up waiting for the output folder .");
      EXPECT_TRUE(files_of(dir) == before);
    } else {
      EXPECT_EQ(wait_exit_code(run), 0) << read_file(dir + "/run.err");
      EXPECT_TRUE(files_of(dir) != before);
      // Back to the whole fixture's files for the second round.
      ASSERT_EQ(run_in(dir, dravex_bin() + " -co db.txt").code, 0);
      EXPECT_TRUE(files_of(dir) == before);
    }
    EXPECT_NE(access((dir + "/dravex.lock").c_str(), F_OK), 0);
  }
}

TEST(Folder, AFullDiskLeavesTheEarlierFilesWholeAndNoTemporary) {
  const std::string dir = scratch_dir("full_disk");
  ASSERT_EQ(mkdir((dir + "/res").c_str(), 0755), 0);
  if (geteuid() != 0 || run_in(dir, "mount -t tmpfs -o size=768k tmpfs res").code != 0)
    GTEST_SKIP() << "needs a small tmpfs, which only root may mount";
  // Unmounted however the test ends.
  struct Unmount {
    std::string dir;
    ~Unmount() { run_in(dir, "umount res"); }
  } unmount{dir};
  const std::string fixture = read_file(data_path("odls_fixture.txt"));
  write_file(dir + "/db.txt", fixture);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d res db.txt").code, 0);
  const std::string before = files_of(dir + "/res");
  // Some thousand squares more: their files do not fit beside the first.
  write_file(dir + "/more.txt", fixture + read_file(data_path("random_dls_2k.txt")));
  const RunResult r = run_in(dir, dravex_bin() + " -co -d res more.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find(": No space left on device\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Written file"), std::string::npos) << r.err;
  EXPECT_TRUE(files_of(dir + "/res") == before);
  for (const std::string& f : split_lines(run_in(dir + "/res", "ls -A").out))
    EXPECT_TRUE((f.rfind("out_", 0) == 0 && f.find(".txt.") == std::string::npos &&
                 f.find(".tsv.") == std::string::npos) ||
                (f.rfind("dravex-", 0) == 0 && f.find(".journal") != std::string::npos) ||
                f.rfind(store_file_name, 0) == 0 || f == result_name::census_manifest)
        << f;
}

TEST(Folder, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  const std::string shared = shared_sticky_folder();
  ASSERT_NE(shared, "");
  const std::string dir = folder_after_census("planted_link");
  ASSERT_EQ(mkdir((dir + "/victim").c_str(), 0755), 0);
  ASSERT_EQ(run_in(shared, "ln -s '" + dir + "/victim' planted && chown -h 65534:65534 planted").code, 0);
  ASSERT_EQ(run_in(shared, "ln -s '" + dir + "/victim' own").code, 0);
  const RunResult r = run_in(dir, dravex_bin() + " -co -d " + shared + "/planted/res db.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Cannot write into the output folder " + shared + "/planted/res: " + shared +
                       "/planted is another user's link in a folder that others may write; not followed\n");
  EXPECT_EQ(run_in(dir, "ls -A victim").out, "");
  // The user's own link there is followed.
  EXPECT_EQ(run_in(dir, dravex_bin() + " -co -d " + shared + "/own db.txt").code, 0);
  EXPECT_NE(run_in(dir, "ls -A victim").out, "");
  run_in("/tmp", "rm -rf '" + shared + "'");
}

}  // namespace

namespace {

// The shard folders' names, written and read back one way; names that are
// not the program's are no shard folders.
TEST(Folder, ShardFolderNamesReadBackAsWritten) {
  for (const auto& [index, count, ranks] : {std::tuple<uint64_t, uint64_t, bool>{0, 1, false},
                                            {2, 3, true},
                                            {UINT64_MAX - 1, UINT64_MAX, false}}) {
    const std::string name = result_name::shard_folder(index, count, ranks);
    uint64_t k = 0, n = 0;
    bool r = !ranks;
    EXPECT_TRUE(result_name::read_shard_folder(name, k, n, r)) << name;
    EXPECT_EQ(k, index) << name;
    EXPECT_EQ(n, count) << name;
    EXPECT_EQ(r, ranks) << name;
  }
  uint64_t k = 0, n = 0;
  bool r = false;
  for (const char* name :
       {"part-0-of-3", "part-1-of-", "part--1-of-3", "part-+1-of-3", "part- 1-of-3", "part-1-of-3x",
        "parts-1-of-3", "rank-1-of-18446744073709551616", "part-1-0f-3", ""})
    EXPECT_FALSE(result_name::read_shard_folder(name, k, n, r)) << name;
}

}  // namespace
