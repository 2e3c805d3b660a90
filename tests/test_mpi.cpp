// dravex-mpi against dravex: the same bytes on standard output, the same
// report lines, the same database and result files, whatever the number of
// ranks and of workers a rank; and a job stopped or broken off resumes
// from the journal under either program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "helpers.h"

using namespace testing_helpers;

namespace {

std::string mpi_bin() { return DRAVEX_MPI_BIN; }

// mpirun with what a test machine needs: root is allowed (CI runs as
// root), and more ranks than cores.
std::vector<std::string> mpirun(int ranks) {
  return {MPIEXEC, "--allow-run-as-root", "--oversubscribe", "-np", std::to_string(ranks)};
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  return line;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fixture, twice and out of order, with transversal-rich squares and
// a Latin square that is not diagonal.
std::string mixed_database() {
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  const std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  for (size_t i = 0; i < brown.size(); i += 20) squares.push_back(brown[i]);
  squares.push_back(cyclic_square());
  std::string db;
  for (size_t i = squares.size(); i-- > 0;) db += digits_of(squares[i]) + "\n";
  return db + read_file(data_path("odls_fixture.txt"));
}

// The database as -w leaves it (in blocks, or one square a line): every
// rank reads it in place.
// name is the test's own folder for it: tests run side by side.
std::string sorted_database(const std::string& db, bool lines, const std::string& name) {
  const std::string dir = scratch_dir(name);
  write_file(dir + "/db.txt", db);
  EXPECT_EQ(run_in(dir, dravex_bin() + (lines ? " -w --lines db.txt" : " -w db.txt")).code, 0);
  return read_file(dir + "/db.txt");
}

// The lines that say why the ranks do not read the database itself: they
// read a sorted copy, or rank 0 hands out its squares.
const char* const copied = ": the ranks read a sorted copy of it; dravex -w sorts it once";
const char* const declined = " cannot be read by every rank in place (";

// Standard error without those lines.
std::string without_declined_line(const std::string& err) {
  std::string out;
  for (const std::string& line : split_lines(err))
    if (line.find(declined) == std::string::npos && line.find(copied) == std::string::npos)
      out += line + "\n";
  return out;
}

// Waits until the journal of rank 1 of a job of 3 ranks working in dir
// holds records.
bool rank_journal_has_records(const std::string& dir) {
  for (int i = 0; i < 3000 && access((dir + "/rank-1-of-2").c_str(), F_OK) != 0; i++) usleep(10000);
  return journal_has_records(dir + "/rank-1-of-2");
}

// dravex on db.txt in dir, stopped by SIGTERM once its journal holds
// records; then job, which must resume its census from that journal.
RunResult stop_dravex_then_resume(const std::string& dir, const std::string& job) {
  pid_t alone = start_in(dir, {"taskset", "-c", "0", dravex_bin(), "-co", "db.txt"});
  EXPECT_TRUE(journal_has_records(dir));
  kill(alone, SIGTERM);
  EXPECT_EQ(wait_exit_code(alone), 143);
  const RunResult resumed = run_in(dir, job);
  EXPECT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(
      split_lines(without_declined_line(resumed.err)).front().rfind("Resuming the census from dravex-", 0),
      0u)
      << resumed.err;
  return resumed;
}

// Every file of dir, each its name and its bytes, but dravex's store,
// which dravex-mpi keeps only when asked, and its manifest, which says when
// it ran.
std::string folder_bytes(const std::string& dir) {
  std::string all;
  for (const std::string& f :
       split_lines(run_in(dir, "ls | grep -v '^dravex-store' | grep -v '^dravex-census'").out))
    all += f + "\n" + read_file(dir + "/" + f);
  return all;
}

TEST(MpiCensus, GivesTheBytesOfDravexForAnyNumberOfRanksAndWorkers) {
  const std::string fixture = read_file(data_path("odls_fixture.txt"));
  const std::string mixed = mixed_database();
  const std::string sorted = sorted_database(mixed, false, "mpi_sorted_blocks"),
                    sorted_lines = sorted_database(mixed, true, "mpi_sorted_lines");
  // taskset with --bind-to none leaves every rank one processor: one
  // worker a rank.
  const std::vector<std::string> one_cpu = {"taskset", "-c", "0"};
  struct Case {
    const char* name;
    int ranks;
    bool one_worker_a_rank;
    const std::string& db;
    const char* options;
    bool in_place;  // every rank reads the database, or a sorted copy
  } cases[] = {
      {"fixture, 1 rank", 1, false, fixture, "-co", false},
      {"fixture, 2 ranks of 1 worker", 2, true, fixture, "-co", true},
      {"fixture, 3 ranks", 3, false, fixture, "-co", true},
      {"sorted, 2 ranks of 1 worker", 2, true, sorted, "-co", true},
      {"sorted, 3 ranks of 1 worker", 3, true, sorted, "-co", true},
      {"sorted, 3 ranks", 3, false, sorted, "-co", true},
      {"sorted, 4 ranks of 1 worker, written as lines", 4, true, sorted, "-co --lines", true},
      {"sorted as lines, 3 ranks", 3, false, sorted_lines, "-co", true},
      {"sorted, 3 ranks, report only", 3, false, sorted, "-c", true},
      {"sorted as lines, 2 ranks of 1 worker, report only", 2, true, sorted_lines, "-c", true},
      {"mixed, 1 rank", 1, false, mixed, "-wco", false},
      {"mixed, 2 ranks of 1 worker", 2, true, mixed, "-wco", false},
      {"mixed, 3 ranks", 3, false, mixed, "-wco", false},
      {"mixed, 3 ranks of 1 worker, report only", 3, true, mixed, "-c", true},
      {"mixed, 3 ranks, no census", 3, false, mixed, "-w", false},
      {"fixture, 3 ranks, the graph", 3, false, fixture, "-cog", false},
      {"fixture, 3 ranks of 1 worker, a closure", 3, true, fixture, "-c --closure -o", false},
      {"fixture, 3 ranks, a closure with switches", 3, false, fixture, "-c --closure=2 --switch=column -o",
       false},
  };
  for (const Case& c : cases) {
    const std::string one = scratch_dir("mpi_one"), many = scratch_dir("mpi_many");
    write_file(one + "/db.txt", c.db);
    write_file(many + "/db.txt", c.db);
    RunResult expected = run_in(one, dravex_bin() + " " + c.options + " db.txt");
    std::vector<std::string> job = mpirun(c.ranks);
    if (c.one_worker_a_rank) job = one_cpu + job + std::vector<std::string>{"--bind-to", "none"};
    RunResult got =
        run_in(many, command_line(job + std::vector<std::string>{mpi_bin(), c.options, "db.txt"}));
    EXPECT_EQ(got.code, 0) << c.name << "\n" << got.err;
    EXPECT_EQ(got.out, expected.out) << c.name;
    // A census with files of a database that is not sorted says that the
    // ranks read a sorted copy.
    const bool is_sorted = &c.db == &sorted || &c.db == &sorted_lines;
    EXPECT_EQ(got.err.find(copied) != std::string::npos, c.in_place && !is_sorted) << c.name << "\n"
                                                                                   << got.err;
    EXPECT_EQ(got.err.find(declined), std::string::npos) << c.name << "\n" << got.err;
    EXPECT_EQ(without_census_line(without_declined_line(got.err)), without_census_line(expected.err))
        << c.name;
    // No shard or journal of a rank is left.
    EXPECT_EQ(folder_bytes(many), folder_bytes(one)) << c.name;
    if (c.one_worker_a_rank && std::string(c.options).find('c') != std::string::npos) {
      // Rank 0 takes no squares when the ranks read the database.
      const int workers = c.in_place ? c.ranks - 1 : c.ranks;
      EXPECT_NE(got.err.find(" squares on " + std::to_string(workers) +
                             (workers == 1 ? " worker\n" : " workers\n")),
                std::string::npos)
          << c.name << ": the workers of every rank count\n"
          << got.err;
    }
  }
}

// A job keeps a store only with --store, on rank 0, which hands the
// squares out: the job of a grown database takes from it what dravex put
// there, and its files are dravex's.  Without --store it keeps none.
TEST(MpiCensus, AJobKeepsAStoreOnlyWhenAskedAndTakesWhatItHolds) {
  const std::string dir = scratch_dir("mpi_store");
  const std::vector<std::string> fixture = split_lines(read_file(data_path("odls_fixture.txt")));
  std::string first;
  for (size_t i = 0; i < 100; i++) first += fixture[i] + "\n";
  write_file(dir + "/db.txt", first);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d alone --store s.sqlite db.txt").code, 0);
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  const RunResult job =
      run_in(dir, command_line(mpirun(3)) + " " + mpi_bin() + " -co -d out --store s.sqlite db.txt");
  EXPECT_EQ(job.code, 0) << job.err;
  EXPECT_NE(job.err.find(" 100 from the store, "), std::string::npos) << job.err;
  ASSERT_EQ(run_in(dir, dravex_bin() + " --no-store -co -d fresh db.txt").code, 0);
  EXPECT_EQ(files_of(dir + "/out"), files_of(dir + "/fresh"));
  EXPECT_EQ(run_in(dir, "ls out | grep -c dravex-store").out, "0\n")
      << "--store keeps no store in the folder";
  const RunResult plain = run_in(dir, command_line(mpirun(3)) + " " + mpi_bin() + " -co -d plain db.txt");
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(run_in(dir, "ls plain | grep -c dravex-store").out, "0\n");
}

TEST(MpiCensus, CommandLineFaultsEndTheJobWithTheirExitCodes) {
  struct Case {
    const char* args;
    int code;
  } cases[] = {{"-x db.txt", 2}, {"--version", 0}, {"-w missing/db.txt", 4}};
  for (const Case& c : cases) {
    const std::string one = scratch_dir("mpi_cli_one"), many = scratch_dir("mpi_cli_many");
    RunResult expected = run_in(one, dravex_bin() + " " + c.args);
    RunResult got = run_in(many, command_line(mpirun(3)) + " " + mpi_bin() + " " + c.args);
    EXPECT_EQ(expected.code, c.code) << c.args;
    EXPECT_EQ(got.code, c.code) << c.args << "\n" << got.err;
    EXPECT_EQ(got.out, expected.out) << c.args;
    // getopt names the program; mpirun adds its own lines about a rank's
    // failure.
    std::string err = got.err;
    if (err.rfind(mpi_bin(), 0) == 0) err.replace(0, mpi_bin().size(), dravex_bin());
    EXPECT_EQ(err.substr(0, expected.err.size()), expected.err) << c.args;
  }
}

// The processes of dravex-mpi working in dir, rank 0 first.
std::vector<pid_t> ranks_in(const std::string& dir) {
  std::vector<std::pair<int, pid_t>> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    char cwd[4096];
    ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0 || std::string(cwd, static_cast<size_t>(n)) != dir) continue;
    if (read_file(base + "/comm") != "dravex-mpi\n") continue;
    const std::string env = read_file(base + "/environ");
    size_t at = env.find("OMPI_COMM_WORLD_RANK=");
    if (at == std::string::npos) continue;
    found.emplace_back(std::atoi(env.c_str() + at + 21), pid);
  }
  closedir(proc);
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& f : found) pids.push_back(f.second);
  return pids;
}

TEST(MpiCensus, RankOfAnotherBuildEndsTheJobBeforeTheCensus) {
  const std::string dir = scratch_dir("mpi_other_version");
  const std::string db = read_file(data_path("odls_fixture.txt"));
  write_file(dir + "/db.txt", db);
  const RunResult r = run_in(dir, command_line(mpirun(1)) + " " + mpi_bin() + " -co db.txt : -np 1 " +
                                      DRAVEX_MPI_OTHER_BIN + " -co db.txt");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("dravex-mpi: rank 1 runs dravex 0.0.0-other (build "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("), rank 0 dravex " DRAVEX_VERSION " (build "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("): every rank must run the same build"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Census done"), std::string::npos) << r.err;
  EXPECT_EQ(folder_bytes(dir), "db.txt\n" + db) << "no result file";
}

TEST(MpiCensus, StoppedOrBrokenJobsResumeUnderEitherProgram) {
  // Enough squares that the job takes a few seconds, so that the signal
  // comes while the ranks take their census (a job ends soon after its
  // census, and removes its journals): the costly squares and each with its
  // symbols relabelled twice (d as 9 - d, and as d + 1), as they come (the
  // ranks read a sorted copy) and sorted (the ranks read the database).
  const std::string costly = costly_database(6);
  std::string unsorted_squares = costly;
  for (const int relabel : {0, 1}) {
    std::string relabelled = costly;
    for (char& c : relabelled)
      if (c >= '0' && c <= '9')
        c = static_cast<char>('0' + (relabel == 0 ? 9 - (c - '0') : (c - '0' + 1) % 10));
    unsorted_squares += relabelled;
  }
  const std::string unsorted = unsorted_squares,
                    sorted = sorted_database(unsorted, false, "mpi_sorted_costly");
  struct Whole {
    RunResult run;
    std::string files;
  };
  auto whole_census = [](const std::string& db, const char* name) {
    const std::string dir = scratch_dir(name);
    write_file(dir + "/db.txt", db);
    Whole w{run_in(dir, dravex_bin() + " -co db.txt"), ""};
    EXPECT_EQ(w.run.code, 0);
    w.files = files_of(dir);
    return w;
  };
  const Whole whole_unsorted = whole_census(unsorted, "mpi_whole");
  const Whole whole_sorted = whole_census(sorted, "mpi_whole_sorted");
  auto job = [](int ranks) { return command_line(mpirun(ranks)) + " " + mpi_bin() + " -co db.txt"; };
  const std::string alone = dravex_bin() + " -co db.txt";

  // The scheduler's SIGTERM to every rank: a clean stop, then a job on
  // another number of ranks, or dravex, finishes it.  A rank killed outright
  // ends the job with a failure and no result file, and it resumes too.
  // A signal to one rank alone stops the whole job as well.
  const int every_rank = -1;
  struct Case {
    const char* name;
    const std::string& db;
    const Whole& whole;
    int signal;
    int rank;  // the rank it goes to, or every_rank
    std::string resume;
  } cases[] = {
      {"SIGTERM to all, resumed on 2 ranks", unsorted, whole_unsorted, SIGTERM, every_rank, job(2)},
      {"SIGTERM to all, resumed by dravex", unsorted, whole_unsorted, SIGTERM, every_rank, alone},
      {"SIGINT to rank 0, resumed on 3 ranks", unsorted, whole_unsorted, SIGINT, 0, job(3)},
      {"SIGTERM to rank 2, resumed on 2 ranks", unsorted, whole_unsorted, SIGTERM, 2, job(2)},
      {"rank 1 killed, resumed on 3 ranks", unsorted, whole_unsorted, SIGKILL, 1, job(3)},
      {"sorted, SIGTERM to all, resumed by dravex", sorted, whole_sorted, SIGTERM, every_rank, alone},
      {"sorted, SIGTERM to rank 2, resumed on 4 ranks", sorted, whole_sorted, SIGTERM, 2, job(4)},
      {"sorted, rank 1 killed, resumed on 3 ranks", sorted, whole_sorted, SIGKILL, 1, job(3)},
  };
  for (const Case& c : cases) {
    const std::string dir = scratch_dir("mpi_stop");
    write_file(dir + "/db.txt", c.db);
    // One worker a rank, so that on a machine of many processors the job
    // still runs when the signal comes.
    pid_t started =
        start_in(dir, mpirun(3) + std::vector<std::string>{mpi_bin(), "-j", "1", "-co", "db.txt"});
    ASSERT_TRUE(rank_journal_has_records(dir)) << c.name;
    std::vector<pid_t> ranks = ranks_in(dir);
    ASSERT_EQ(ranks.size(), 3u) << c.name;
    // The ranks held still while the signal goes, so that a loaded machine
    // does not let the census end first.
    for (pid_t pid : ranks) kill(pid, SIGSTOP);
    if (c.rank == every_rank)
      for (pid_t pid : ranks) kill(pid, c.signal);
    else
      kill(ranks[static_cast<size_t>(c.rank)], c.signal);
    for (pid_t pid : ranks) kill(pid, SIGCONT);
    const int code = wait_exit_code(started);
    const std::string err = read_file(dir + "/run.err");
    if (c.signal == SIGKILL) {
      EXPECT_NE(code, 0) << c.name;
    } else {
      EXPECT_EQ(code, 128 + c.signal) << c.name << "\n" << err;
      EXPECT_NE(err.find("\nCensus stopped: "), std::string::npos) << c.name << "\n" << err;
      EXPECT_NE(err.find("resumes it from the ranks' journals in rank-*-of-2"), std::string::npos) << err;
    }
    if (c.signal == SIGKILL) {
      // Killed outright, perhaps as rank 0 began the files: none is in
      // place, and what it left beside them goes with the next job once the
      // killed processes are gone.
      EXPECT_EQ(run_in(dir, "ls | grep '^out_' | grep -v '\\.[0-9][0-9]*\\.[0-9][0-9]*$'").out, "")
          << c.name << ": a killed job puts no result file in place";
      for (pid_t pid : ranks)
        for (int i = 0; i < 2000 && kill(pid, 0) == 0; i++) usleep(10000);
    } else {
      EXPECT_EQ(files_of(dir), "") << c.name << ": a stopped job writes no result file";
    }
    EXPECT_EQ(run_in(dir, "ls -d rank-*").out, "rank-1-of-2\nrank-2-of-2\n") << c.name;
    RunResult resumed = run_in(dir, c.resume);
    EXPECT_EQ(resumed.code, 0) << c.name << "\n" << resumed.err;
    EXPECT_EQ(resumed.err.find(declined), std::string::npos) << c.name << "\n" << resumed.err;
    EXPECT_NE(resumed.err.find("Resuming the census from "), std::string::npos) << c.name << "\n"
                                                                                << resumed.err;
    EXPECT_EQ(resumed.out, c.whole.run.out) << c.name;
    EXPECT_EQ(files_of(dir), c.whole.files) << c.name;
    // The journals taken over, the shards and the sorted copy are gone
    // with the census (the store that dravex keeps stays).
    // (A sorted copy of a rank 0 killed outright is removed by the next
    // job's files, from a later run on.)
    EXPECT_EQ(run_in(dir,
                     "ls -A | grep -v '^out_' | grep -v '^dravex-sorted.txt.' | grep -v '^dravex-store' | "
                     "grep -v '^dravex-census'")
                  .out,
              "db.txt\nrun.err\nrun.out\n")
        << c.name;
    if (c.signal != SIGKILL) {
      EXPECT_EQ(run_in(dir, "ls dravex-sorted.txt.* 2>/dev/null").out, "") << c.name;
    }
  }

  // And the journal of a stopped dravex resumes under MPI, on rank 0.
  for (const std::string* db : {&unsorted, &sorted}) {
    const std::string dir = scratch_dir("mpi_from_dravex");
    write_file(dir + "/db.txt", *db);
    const RunResult resumed = stop_dravex_then_resume(dir, job(3));
    EXPECT_NE(resumed.err.find("db.txt cannot be read by every rank in place (a journal of a census by one "
                               "process, dravex-"),
              std::string::npos)
        << resumed.err;
    const Whole& whole = db == &unsorted ? whole_unsorted : whole_sorted;
    EXPECT_EQ(resumed.out, whole.run.out);
    EXPECT_EQ(files_of(dir), whole.files);
  }
}

// A database overwritten with other squares while the ranks take its
// census: the squares the ranks took are not those they surveyed, and the
// job ends without result files.
TEST(MpiCensus, ADatabaseChangedUnderTheJobEndsItWithoutResultFiles) {
  const std::string dir = scratch_dir("mpi_changed");
  // Brown squares, slow enough that the census is still running when the
  // journal first holds records (2,000 and five relabellings of them);
  // and the same squares relabelled again, as many other squares.
  write_file(dir + "/brown.txt", read_file(data_path("brown_dls_2k.txt")));
  std::string relabel = "cat brown.txt";
  for (const char* to : {"1032547698", "9876543210", "8967452301", "2345678901", "5678901234"})
    relabel += std::string(" && tr 0123456789 ") + to + " < brown.txt";
  ASSERT_EQ(run_in(dir, "{ " + relabel + "; } > db.txt && " + dravex_bin() +
                            " -w db.txt && tr 0123456789 1234567890 < db.txt > other.txt && " + dravex_bin() +
                            " -w other.txt")
                .code,
            0);
  const std::string other = read_file(dir + "/other.txt");
  ASSERT_EQ(read_file(dir + "/db.txt").size(), other.size());
  ASSERT_NE(read_file(dir + "/db.txt"), other);
  ASSERT_EQ(unlink((dir + "/other.txt").c_str()), 0);
  pid_t job = start_in(dir, mpirun(3) + std::vector<std::string>{mpi_bin(), "-j1", "-co", "db.txt"});
  ASSERT_TRUE(rank_journal_has_records(dir));
  // Overwritten in place, never shorter than it was: the ranks' open
  // descriptors see the other squares.
  const int fd = open((dir + "/db.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  close(fd);
  const int code = wait_exit_code(job);
  const std::string err = read_file(dir + "/run.err");
  EXPECT_EQ(code, 4) << err;
  EXPECT_NE(
      err.find("\ndb.txt changed during the job: the squares the ranks took are not those they surveyed; "
               "no result file is written\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(files_of(dir), "") << "no result file";
}

// An output folder that does not exist yet is made once and kept: the
// ranks read the sorted database in place and write their shares there.
TEST(MpiCensus, ANewOutputFolderServesTheRanksInPlace) {
  const std::string dir = scratch_dir("mpi_new_folder");
  write_file(dir + "/db.txt",
             sorted_database(read_file(data_path("odls_fixture.txt")), false, "mpi_new_folder_db"));
  const RunResult alone = run_in(dir, dravex_bin() + " -co -d whole db.txt");
  ASSERT_EQ(alone.code, 0) << alone.err;
  const RunResult r = run_in(dir, command_line(mpirun(3)) + " " + mpi_bin() + " -co -d new/deeper db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find(declined), std::string::npos) << r.err;
  EXPECT_EQ(files_of(dir + "/new/deeper"), files_of(dir + "/whole"));
}

// A rank whose folder cannot be written (here a file holds its name)
// ends the job before any census, naming itself and the folder.
TEST(MpiCensus, ARankThatCannotWriteItsFolderEndsTheJobBeforeTheCensus) {
  const std::string dir = scratch_dir("mpi_unwritable_rank");
  write_file(dir + "/db.txt",
             sorted_database(read_file(data_path("odls_fixture.txt")), false, "mpi_unwritable_rank_db"));
  ASSERT_EQ(run_in(dir, "mkdir out").code, 0);
  write_file(dir + "/out/rank-2-of-2", "notes\n");
  const RunResult r = run_in(dir, command_line(mpirun(3)) + " " + mpi_bin() + " -co -d out db.txt");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("dravex-mpi: rank 2 cannot write into its folder "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/out/rank-2-of-2: Not a directory\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("census of"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir + "/out/rank-2-of-2"), "notes\n");
  EXPECT_EQ(files_of(dir + "/out"), "");
}

TEST(MpiCensus, RanksGivenAnotherCommandLineEndTheJobBeforeTheCensus) {
  const std::string dir = scratch_dir("mpi_other_options");
  const std::string db = read_file(data_path("odls_fixture.txt"));
  write_file(dir + "/db.txt", db);
  const RunResult r = run_in(dir, command_line(mpirun(2)) + " " + mpi_bin() + " -co db.txt : -np 1 " +
                                      mpi_bin() + " -co -j 1 db.txt");
  EXPECT_NE(r.code, 0);
  EXPECT_NE(
      r.err.find("dravex-mpi: rank 2 was given '-co -j 1 db.txt', rank 0 '-co db.txt': every rank must be "
                 "given the same command line\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Census done"), std::string::npos) << r.err;
  EXPECT_EQ(folder_bytes(dir), "db.txt\n" + db) << "no result file";
}

TEST(MpiCensus, ARankThatFallsSilentIsNamedAndTakesPartAgainWhenItWakes) {
  const std::string dir = scratch_dir("mpi_silent");
  write_file(dir + "/db.txt", costly_database(3));
  // One worker a rank, so that on a machine of many processors the census
  // still runs when a rank is stopped.
  pid_t job = start_in(dir, mpirun(3) + std::vector<std::string>{"-x", "DRAVEX_MPI_SILENCE_SECONDS=1",
                                                                 mpi_bin(), "-j", "1", "-co", "db.txt"});
  ASSERT_TRUE(rank_journal_has_records(dir));
  std::vector<pid_t> ranks = ranks_in(dir);
  ASSERT_EQ(ranks.size(), 3u);
  // (A slow start may have named a rank already, while its hello was
  // awaited: only what comes after the stop counts.)
  const size_t before = read_file(dir + "/run.err").size();
  kill(ranks[2], SIGSTOP);
  bool named = false;
  for (int i = 0; i < 3000 && !named; i++) {
    named = read_file(dir + "/run.err").find("dravex-mpi: rank 2 has said nothing for ", before) !=
            std::string::npos;
    usleep(10000);
  }
  kill(ranks[2], SIGCONT);
  EXPECT_TRUE(named) << read_file(dir + "/run.err");
  // Awake, rank 2 takes part again: the job ends, done or stopped, only
  // with its last report.  (The other ranks may have finished the rest
  // while it slept; a stop then finds the job done.)
  for (pid_t pid : ranks) kill(pid, SIGTERM);
  const int code = wait_exit_code(job);
  const std::string err = read_file(dir + "/run.err");
  EXPECT_TRUE(code == 0 || code == 128 + SIGTERM) << code << "\n" << err;
  if (code != 0) {
    EXPECT_TRUE(err.find("\nCensus stopped: ") != std::string::npos ||
                err.find("\nStopped before the result files were written") != std::string::npos)
        << err;
  }
}

}  // namespace
