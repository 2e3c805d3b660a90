// A census taken in parts (--part K/N) and merged by dravex-merge: the
// merged files and report are those of one census of the whole database,
// byte for byte; a stopped part resumes; shards that are not the parts of
// one census are refused with one line and nothing written.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "census.h"
#include "census_results.h"
#include "dravex.h"
#include "helpers.h"
#include "merge.h"
#include "record.h"
#include "safe_file.h"
#include "shard_forgery.h"
#include "shards.h"
#include "square_file.h"

using namespace testing_helpers;

namespace {

std::string merge_bin() { return DRAVEX_MERGE_BIN; }

// Every kind of record, not sorted, one square twice.
void write_mixed_database(const std::string& path) {
  std::string db;
  const std::vector<Square> squares = mixed_squares();
  for (auto s = squares.rbegin(); s != squares.rend(); ++s) db += digits_of(*s) + "\n";
  db += digits_of(squares[7]) + "\n";
  write_file(path, db);
}

// The report of a census as dravex prints it, without the loading lines.
std::string census_report(const std::string& out) {
  std::string report;
  const std::vector<std::string> lines = split_lines(out);
  for (size_t i = 3; i < lines.size(); i++) report += lines[i] + "\n";
  return report;
}

// The "Written file:" lines of a run, with its folder's name replaced.
std::string written_lines(const std::string& err, const std::string& folder) {
  std::string lines;
  for (const std::string& line : split_lines(err))
    if (line.rfind("Written file: " + folder + "/", 0) == 0)
      lines += line.substr(std::string("Written file: ").size() + folder.size() + 1) + "\n";
  return lines;
}

// dravex on options in dir, in this process, stopped as SIGINT would stop
// it once stop_after squares are done (0: never).
RunResult run_options_in(const std::string& dir, const Options& options, uint32_t stop_after) {
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  Census_config config;
  config.threads = 2;
  Stop stop;
  stop.after_squares(stop_after);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int code = exit_status(run_options(options, config, stop));
  std::string out = testing::internal::GetCapturedStdout();
  RunResult r{code, out, testing::internal::GetCapturedStderr()};
  EXPECT_EQ(chdir(here), 0);
  return r;
}

// The "file:" lines of the census manifest in dir: each result file's
// name, size and hash.
std::string manifest_files(const std::string& dir) {
  std::string lines;
  for (const std::string& line : split_lines(read_file(dir + "/" + result_name::census_manifest)))
    if (line.rfind("file: ", 0) == 0) lines += line + "\n";
  return lines;
}

// merge_shards in this process, in dir, into output, on threads threads
// in segments segments of positions, with a manifest: the exit code, the
// report and the line, as dravex-merge gives them.
RunResult merge_in_segments(const std::string& dir, const std::string& args, const std::string& output,
                            uint64_t segments, unsigned threads = 3) {
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  std::vector<std::string> folders;
  std::istringstream words(args);
  for (std::string w; words >> w;) folders.push_back(w);
  RunResult r{0, "", ""};
  Merge_output out;
  out.report = [&](const std::string& report) { r.out += report; };
  out.after_file = [](const std::string&, const std::string&) {};
  out.threads = threads;
  out.segments = segments;
  out.manifest = [] { return Census_manifest::of_run("dravex-merge", "", 0); };
  const Result_folder folder(output);
  Stop stop;
  std::string why;
  r.code = exit_status(merge_shards(folders, folder, stop, out, why));
  if (!why.empty()) r.err = why + "\n";
  EXPECT_EQ(chdir(here), 0);
  return r;
}

// The entries of out_ortogon.txt's bytes, each from its "DLK(" on.
std::vector<std::string> ortogon_entries(const std::string& bytes) {
  std::vector<std::string> entries;
  for (size_t at = bytes.find("DLK("); at != std::string::npos;) {
    const size_t next = bytes.find("DLK(", at + 1);
    entries.push_back(bytes.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return entries;
}

std::string join(const std::vector<std::string>& parts, const std::string& end = "") {
  std::string all;
  for (const std::string& p : parts) all += p + end;
  return all;
}

TEST(Shards, PartsMergeIntoTheFilesAndReportOfOneCensus) {
  const std::string dir = scratch_dir("shards_merge");
  write_mixed_database(dir + "/db.txt");
  const RunResult whole = run_in(dir, dravex_bin() + " -co -d whole db.txt");
  ASSERT_EQ(whole.code, 0) << whole.err;
  const std::string files = files_of(dir + "/whole");
  for (int parts : {1, 3, 8}) {
    const std::string n = std::to_string(parts), shards = "parts" + n, merged = "merged" + n;
    for (int k = 1; k <= parts; k++) {
      const RunResult part = run_in(
          dir, dravex_bin() + " -co --part " + std::to_string(k) + "/" + n + " -d " + shards + " db.txt");
      ASSERT_EQ(part.code, 0) << part.err;
    }
    // An earlier census in the merge's folder, with a group this one lacks.
    run_in(dir, "mkdir " + merged + " && cp whole/out_kf_2.txt " + merged + "/out_kf_9.txt");
    const RunResult r = run_in(dir, merge_bin() + " -d " + merged + " " + shards);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, census_report(whole.out)) << parts;
    EXPECT_EQ(written_lines(r.err, merged), written_lines(whole.err, "whole")) << parts;
    EXPECT_EQ(files_of(dir + "/" + merged), files) << parts;
  }
  // With --lines the groups and the forms are one square a line, the same
  // squares in the same order; merged parts give the same bytes.
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co --lines -d lines db.txt").code, 0);
  for (const std::string& name : split_lines(run_in(dir + "/whole", "ls out_kf_*").out)) {
    std::string as_lines;
    for (const Square& s : read_squares(dir + "/whole/" + name)) as_lines += digits_of(s) + "\n";
    EXPECT_EQ(read_file(dir + "/lines/" + name), as_lines) << name;
  }
  EXPECT_TRUE(read_file(dir + "/lines/out_ortogon.txt") == read_file(dir + "/whole/out_ortogon.txt"));
  for (const char* k : {"1", "2"})
    ASSERT_EQ(
        run_in(dir, dravex_bin() + " -co --lines --part " + std::string(k) + "/2 -d lines2 db.txt").code, 0);
  ASSERT_EQ(run_in(dir, merge_bin() + " -d merged_lines lines2").code, 0);
  EXPECT_EQ(files_of(dir + "/merged_lines"), files_of(dir + "/lines"));

  // The shard folders named one by one, in any order.
  const RunResult r =
      run_in(dir, merge_bin() + " -d named parts3/part-3-of-3 parts3/part-1-of-3 parts3/part-2-of-3");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(files_of(dir + "/named"), files);

  // Merged in segments side by side: each shard (63 rows, in blocks of 16)
  // read from the middle of a block, a block read by several segments, a
  // segment of a few squares or of none of a shard's.
  for (uint64_t segments : {2, 3, 7, 40, 187}) {
    const std::string n = "segments" + std::to_string(segments);
    const RunResult merged = merge_in_segments(dir, "parts3", n, segments);
    ASSERT_EQ(merged.code, 0) << merged.err;
    EXPECT_EQ(merged.out, census_report(whole.out)) << n;
    EXPECT_EQ(files_of(dir + "/" + n), files) << n;
    // The manifest's sizes and hashes, read back by the merge, are those
    // dravex took of its files as it wrote them.
    ASSERT_NE(manifest_files(dir + "/whole"), "");
    EXPECT_EQ(manifest_files(dir + "/" + n), manifest_files(dir + "/whole")) << n;
  }
  ASSERT_EQ(merge_in_segments(dir, "lines2", "segments_lines", 5).code, 0);
  EXPECT_EQ(files_of(dir + "/segments_lines"), files_of(dir + "/lines"));
}

TEST(Shards, AStoppedPartResumesFromItsJournal) {
  const std::string dir = scratch_dir("shards_resume");
  write_mixed_database(dir + "/db.txt");
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d whole db.txt").code, 0);
  Options options;
  options.count = options.output = true;
  options.input = "db.txt";
  options.output_dir = "parts";
  options.part = Part{1, 3};
  const RunResult stopped = run_options_in(dir, options, 10);
  EXPECT_EQ(stopped.code, 130);
  EXPECT_EQ(run_in(dir, "ls parts/part-2-of-3 2>/dev/null").out, "");
  const RunResult resumed = run_options_in(dir, options, 0);
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Resuming the census from "), std::string::npos) << resumed.err;
  for (const char* k : {"1", "3"})
    ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part " + k + "/3 -d parts db.txt").code, 0);
  const RunResult r = run_in(dir, merge_bin() + " -d merged parts");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(files_of(dir + "/merged"), files_of(dir + "/whole"));
}

TEST(Shards, AMergeOfManyShardsRaisesItsLimitOfOpenFiles) {
  // Sixteen shards hold 32 descriptors open for each thread of the merge:
  // under a soft limit of 16 the merge raises it to the hard limit, and
  // its files are those of one census.
  const std::string dir = scratch_dir("shards_many");
  write_file(dir + "/db.txt", read_file(data_path("random_dls_2k.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co --no-store -d whole db.txt").code, 0);
  for (int k = 1; k <= 16; k++)
    ASSERT_EQ(
        run_in(dir, dravex_bin() + " -co --no-store --part " + std::to_string(k) + "/16 -d parts db.txt")
            .code,
        0);
  if (run_in(dir, "ulimit -Sn 16").code != 0) GTEST_SKIP() << "the shell cannot lower its limit";
  const RunResult r = run_in(dir, "ulimit -Sn 16 && " + merge_bin() + " --no-store -d merged parts");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(files_of(dir + "/merged"), files_of(dir + "/whole"));

  // A limit that the merge cannot raise, with room for one segment's 32
  // shard files and what the merge opens beside them but not for two: its
  // four threads merge eight segments one at a time.
  struct rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  const uint64_t open_now = was.rlim_cur - open_files_left();
  struct rlimit low = was;
  low.rlim_cur = static_cast<rlim_t>(open_now + 64 + 32 + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const RunResult segments = merge_in_segments(dir, "parts", "merged_low", 8, 4);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_EQ(segments.code, 0) << segments.err;
  EXPECT_EQ(files_of(dir + "/merged_low"), files_of(dir + "/whole"));
}

TEST(Shards, MergeRefusesShardsThatAreNotThePartsOfOneCensus) {
  const std::string dir = scratch_dir("shards_refused");
  write_mixed_database(dir + "/db.txt");
  // Another database: the same squares but one.
  write_file(dir + "/other.txt", read_file(data_path("odls_fixture.txt")));
  for (const char* k : {"1", "2", "3"})
    ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part " + k + "/3 -d p3 db.txt").code, 0);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part 1/2 -d p2 db.txt").code, 0);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part 1/3 -d o3 other.txt").code, 0);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co --lines --part 2/3 -d l3 db.txt").code, 0);
  // Copies with a shard cut short, a byte changed, a manifest damaged.
  ASSERT_EQ(run_in(dir,
                   "mkdir nothing && cp -r p3 cut && cp -r p3 changed && cp -r p3 bad && "
                   "truncate -s -30 cut/part-2-of-3/out_census.tsv && "
                   "sed -i '/^mate#1/{n;s/^\\(.\\) \\(.\\)/\\2 \\1/}' changed/part-3-of-3/out_ortogon.txt && "
                   "echo damaged > bad/part-1-of-3/dravex-shard.txt")
                .code,
            0);
  ASSERT_TRUE(read_file(dir + "/changed/part-3-of-3/out_ortogon.txt") !=
              read_file(dir + "/p3/part-3-of-3/out_ortogon.txt"));
  // FIFOs in place of a shard's files: refused, not waited on.
  ASSERT_EQ(
      run_in(
          dir,
          "cp -r p3 fifo && rm fifo/part-2-of-3/out_census.tsv && mkfifo fifo/part-2-of-3/out_census.tsv && "
          "cp -r p3 fifo_manifest && rm fifo_manifest/part-1-of-3/dravex-shard.txt && "
          "mkfifo fifo_manifest/part-1-of-3/dravex-shard.txt")
          .code,
      0);
  // Forgeries sealed again with fresh hashes, so that only what they hold
  // gives them away.  Part 1 holds squares 1 (not a DLS), 4 and 7 (two
  // mates each, of its forms 19 and 6).
  const std::string table1 = read_file(dir + "/p3/part-1-of-3/out_census.tsv");
  const std::string ortogon1 = read_file(dir + "/p3/part-1-of-3/out_ortogon.txt");
  std::vector<std::string> rows = split_lines(table1), entries = ortogon_entries(ortogon1);
  ASSERT_EQ(rows[2].substr(0, 2), "4\t");
  ASSERT_NE(rows[2].find("\t1\t546\t2\t60\t19,19"), std::string::npos);
  auto forge = [&](const std::string& name, const std::string& from, const std::string& table,
                   const std::string& ortogon) {
    ASSERT_EQ(run_in(dir, "cp -r " + from + " " + name).code, 0);
    if (!table.empty()) write_file(dir + "/" + name + "/part-1-of-3/out_census.tsv", table);
    if (!ortogon.empty()) write_file(dir + "/" + name + "/part-1-of-3/out_ortogon.txt", ortogon);
    ASSERT_TRUE(shard_forgery::reseal(dir + "/" + name + "/part-1-of-3"));
  };
  {
    // A mate that is not Latin: two cells of square 4's first mate swapped.
    std::string ortogon = ortogon1;
    const size_t cell = ortogon.find("mate#1\r\n") + 8;
    std::swap(ortogon[cell], ortogon[cell + 2]);
    forge("nonlatin", "p3", "", ortogon);
    // Square 4 with no mates, in its row and in its entry: form 19 is left
    // without a row.
    std::vector<std::string> r = rows, e = entries;
    r[2] = r[2].substr(0, r[2].find("\t1\t546\t")) + "\t1\t546\t0\t\t";
    e[0] = "DLK(0):\r\n" + e[0].substr(e[0].find('\n') + 1, raz_kvb);
    forge("nomates", "p3", join(r, "\n"), join(e));
    // Square 4's count of mates written with a leading zero, which no
    // census writes and a merge must not copy.
    r = rows;
    r[2].replace(r[2].find("\t1\t546\t2\t"), 9, "\t1\t546\t02\t");
    forge("zeros", "p3", join(r, "\n"), "");
    // Square 7 is square 4 again, row and entry.
    r = rows, e = entries;
    r[3] = "7" + rows[2].substr(1);
    e[1] = e[0];
    forge("twice", "p3", join(r, "\n"), join(e));
    // Part 1 of another database, its manifest naming this one.
    ASSERT_EQ(run_in(dir, "mkdir foreign && cp -r o3/part-1-of-3 p3/part-2-of-3 p3/part-3-of-3 foreign").code,
              0);
    Shard_manifest ours, theirs;
    std::string why;
    ASSERT_TRUE(Shard_manifest::parse(read_file(dir + "/p3/part-1-of-3/dravex-shard.txt"), ours, why));
    ASSERT_TRUE(Shard_manifest::parse(read_file(dir + "/foreign/part-1-of-3/dravex-shard.txt"), theirs, why));
    theirs.database = ours.database, theirs.squares = ours.squares;
    write_file(dir + "/foreign/part-1-of-3/dravex-shard.txt", theirs.text());
    // Every manifest naming another database; and, as parts of an earlier
    // format did, this one by one hash of its squares in order (then the
    // merge runs in one segment), right and wrong.
    std::set<Square> sorted;
    for (const Square& sq : mixed_squares()) sorted.insert(sq);
    uint64_t in_order = fnv1a_basis;
    for (const Square& sq : sorted) in_order = fnv1a(sq.data(), sq.size(), in_order);
    for (const auto& [name, database, sliced] : {std::tuple{"renamed", ours.database + 1, true},
                                                 {"earlier", in_order, false},
                                                 {"earlier_wrong", in_order + 1, false}}) {
      ASSERT_EQ(run_in(dir, std::string("cp -r p3 ") + name).code, 0);
      for (const char* k : {"1", "2", "3"}) {
        const std::string path = dir + "/" + name + "/part-" + k + "-of-3/dravex-shard.txt";
        Shard_manifest m;
        ASSERT_TRUE(Shard_manifest::parse(read_file(path), m, why));
        m.database = database, m.sliced_hash = sliced;
        write_file(path, m.text());
      }
    }
    EXPECT_EQ(read_file(dir + "/earlier/part-1-of-3/dravex-shard.txt").substr(0, 15), "dravex-shard 2\n");
    ASSERT_EQ(run_in(dir, merge_bin() + " -d whole p3").code, 0);
    for (const uint64_t segments : {0, 1, 5}) {
      const std::string into = "earlier_merged" + std::to_string(segments);
      const RunResult r = segments == 0 ? run_in(dir, merge_bin() + " -d " + into + " earlier")
                                        : merge_in_segments(dir, "earlier", into, segments);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(files_of(dir + "/" + into), files_of(dir + "/whole"));
    }
  }
  struct Case {
    std::string args, line;
  } cases[] = {
      {"p3/part-1-of-3 p3/part-3-of-3", "part 2 of 3 is missing"},
      {"p3 p3/part-2-of-3", "part 2 of 3 is given twice: p3/part-2-of-3 and p3/part-2-of-3"},
      {"p3 p2/part-1-of-2",
       "p3/part-1-of-3 and p2/part-1-of-2 are shards of different part counts (3 and 2)"},
      {"o3/part-1-of-3 p3/part-2-of-3 p3/part-3-of-3",
       "o3/part-1-of-3 and p3/part-2-of-3 are shards of different databases"},
      {"p3/part-1-of-3 l3/part-2-of-3 p3/part-3-of-3",
       "p3/part-1-of-3 and l3/part-2-of-3 are shards of censuses written in different layouts (--lines)"},
      {"nothing", "nothing holds no shard of a census (no dravex-shard.txt)"},
      {"bad",
       "bad/part-1-of-3/dravex-shard.txt is not a shard's manifest: line 1 is not what a manifest holds"},
      {"cut", "cut/part-2-of-3/out_census.tsv is damaged: it ends before square 185"},
      {"changed",
       "changed/part-3-of-3/out_ortogon.txt is damaged: mate#1 of square 21 is not a DLS orthogonal to it"},
      {"nonlatin",
       "nonlatin/part-1-of-3/out_ortogon.txt is damaged: mate#1 of square 4 is not a DLS orthogonal to it"},
      {"nomates", "nomates/part-1-of-3/out_kf_mates.txt is damaged: form 19 is named by none of its rows"},
      {"zeros", "zeros/part-1-of-3/out_census.tsv is damaged: the row of square 4"},
      {"twice", "twice/part-1-of-3/out_census.tsv is damaged: square 7 sorts before the one before it"},
      {"foreign", "foreign/part-2-of-3/out_census.tsv is damaged: square 2 sorts before the one before it"},
      {"renamed", "The shards' squares are not those of the database their manifests name"},
      {"fifo", "Cannot read fifo/part-2-of-3/out_census.tsv: not a regular file"},
      {"fifo_manifest",
       "fifo_manifest/part-1-of-3/dravex-shard.txt is not a shard's manifest: not a regular file"},
      {"earlier_wrong", "The shards' squares are not those of the database their manifests name"},
  };
  // By dravex-merge, and merged in segments side by side: the same line.
  for (const Case& c : cases)
    for (const uint64_t segments : {0, 1, 5}) {
      const RunResult r = segments == 0 ? run_in(dir, merge_bin() + " -d m " + c.args)
                                        : merge_in_segments(dir, c.args, "m", segments);
      EXPECT_EQ(r.code, 4) << c.args << " " << segments;
      EXPECT_EQ(r.out, "") << c.args << " " << segments;
      EXPECT_EQ(r.err, c.line + "\n") << c.args << " " << segments;
      EXPECT_EQ(run_in(dir, "ls -A m 2>/dev/null").out, "") << c.args << ": nothing is written";
    }
  // Into a shard's own folder.
  const std::string shard = read_file(dir + "/p3/part-1-of-3/out_census.tsv");
  const RunResult r = run_in(dir, merge_bin() + " -d p3/part-1-of-3 p3");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "The output folder p3/part-1-of-3 is a shard; merge into another folder\n");
  EXPECT_EQ(read_file(dir + "/p3/part-1-of-3/out_census.tsv"), shard);
}

// The shares of ranks hold any squares: the merge puts each row where its
// position says, and refuses a square that no share holds or two do.
TEST(Shards, SharesOfRanksMergeByPositionAndEverySquareOnce) {
  const std::string dir = scratch_dir("shards_ranks");
  write_mixed_database(dir + "/db.txt");
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d whole db.txt").code, 0);
  for (const char* k : {"1", "2"})
    ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part " + std::string(k) + "/2 -d parts db.txt").code, 0);
  // Rewrites a shard's file (with its manifest) as rewrite says, under
  // the name of a rank's share.  A rewritten shard loses its index, which
  // no longer matches its rows: it is read whole, as a shard of an earlier
  // version without one.
  auto as_share = [&](const std::string& from, const std::string& to, const std::string& file,
                      const std::function<std::string(const std::string&)>& rewrite) {
    ASSERT_EQ(run_in(dir, "rm -rf " + to + " && mkdir -p " + to + " && cp " + from + "/* " + to).code, 0);
    Shard_manifest m;
    std::string why;
    ASSERT_TRUE(Shard_manifest::parse(read_file(dir + "/" + to + "/dravex-shard.txt"), m, why)) << why;
    m.part.ranks = true;
    if (!file.empty()) {
      const std::string bytes = rewrite(read_file(dir + "/" + to + "/" + file));
      write_file(dir + "/" + to + "/" + file, bytes);
      m.files[file] = {bytes.size(), fnv1a(bytes.data(), bytes.size())};
      m.files.erase("dravex-shard-index.txt");
      ASSERT_EQ(unlink((dir + "/" + to + "/dravex-shard-index.txt").c_str()), 0);
    }
    write_file(dir + "/" + to + "/dravex-shard.txt", m.text());
  };
  const std::string table1 = read_file(dir + "/parts/part-1-of-2/out_census.tsv");
  const std::string table2 = read_file(dir + "/parts/part-2-of-2/out_census.tsv");
  // The rows of squares 1 and 2, the first of each part.
  const std::string row1 = split_lines(table1)[1] + "\n", row2 = split_lines(table2)[1] + "\n";
  auto same = [](const std::string& t) { return t; };
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> first;  // share 1's table from part 1's
    int code;
    std::string line;
  } cases[] = {
      {"interleaved shares", same, 0, ""},
      {"square 2 in both",
       [&](const std::string& t) { return std::string(t).insert(t.find(row1) + row1.size(), row2); }, 4,
       "Square 2 is in two shards: r/rank-1-of-2 and r/rank-2-of-2"},
      {"square 1 in none",
       [&](const std::string& t) { return std::string(t).erase(t.find(row1), row1.size()); }, 4,
       "Square 1 is in no shard"},
  };
  for (const Case& c : cases) {
    as_share("parts/part-1-of-2", "r/rank-1-of-2", "out_census.tsv", c.first);
    as_share("parts/part-2-of-2", "r/rank-2-of-2", "", same);
    const RunResult r = run_in(dir, "rm -rf m && " + merge_bin() + " -d m r");
    EXPECT_EQ(r.code, c.code) << c.name << "\n" << r.err;
    if (c.code == 0) {
      EXPECT_EQ(files_of(dir + "/m"), files_of(dir + "/whole")) << c.name;
      // With their indexes, shares merge in segments too.
      const RunResult merged = merge_in_segments(dir, "r", "m_segments", 6);
      EXPECT_EQ(merged.code, 0) << merged.err;
      EXPECT_EQ(files_of(dir + "/m_segments"), files_of(dir + "/whole"));
    } else {
      EXPECT_EQ(r.err, c.line + "\n") << c.name;
      EXPECT_EQ(run_in(dir, "ls -A m 2>/dev/null").out, "") << c.name << ": nothing is written";
    }
  }
  // Shares and parts are not shards of one kind.
  const RunResult r = run_in(dir, merge_bin() + " -d m parts/part-1-of-2 r/rank-2-of-2");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(
      r.err,
      "parts/part-1-of-2 and r/rank-2-of-2 are shards of a census in parts and a census across ranks\n");
}

// A part count near 2^64 does not wrap the positions round: part 2 holds
// square 2 alone.
TEST(Shards, APartOfAHugeCountHoldsItsOneSquare) {
  const std::string dir = scratch_dir("shards_huge_count");
  write_mixed_database(dir + "/db.txt");
  const RunResult r = run_in(dir, dravex_bin() + " -co --part 2/18446744073709551615 -d p db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> rows =
      split_lines(read_file(dir + "/p/part-2-of-18446744073709551615/out_census.tsv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].substr(0, 2), "2\t");
}

// A part of a database as -w leaves it is read in place, holding its own
// squares alone: what it says and writes are those of the same part of the
// database loaded and sorted, which a byte after its last square forces.
TEST(Shards, APartOfASortedDatabaseReadInPlaceIsThePartOfItLoaded) {
  const std::string dir = scratch_dir("shards_in_place");
  for (const std::string layout : {"blocks", "lines"}) {
    const std::string in_place = dir + "/" + layout + "/in_place", loaded = dir + "/" + layout + "/loaded";
    ASSERT_EQ(run_in(dir, "mkdir -p " + in_place + " " + loaded).code, 0);
    // Every kind of record, and two squares that are not Latin last.
    write_mixed_database(in_place + "/db.txt");
    std::string tail;
    for (const char* last : {"8", "9"}) tail += std::string(99, '9') + last + "\n";
    write_file(in_place + "/db.txt", read_file(in_place + "/db.txt") + tail);
    ASSERT_EQ(run_in(in_place, dravex_bin() + " -w " + (layout == "lines" ? "--lines " : "") + "db.txt").code,
              0);
    write_file(loaded + "/db.txt", read_file(in_place + "/db.txt") + "\r\n");

    const std::vector<Square> all = read_squares(in_place + "/db.txt");
    SquareSet sorted;
    for (const Square& s : all) sorted.insert(s);
    for (const auto& [k, n] :
         std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}, {2, 3}, {8, 8}, {40, 40}, {2, UINT64_MAX}}) {
      const std::string part = std::to_string(k) + "/" + std::to_string(n);
      const Part_in_place read = read_part_in_place(in_place + "/db.txt", {k - 1, n});
      ASSERT_TRUE(read.read) << part;
      EXPECT_EQ(read.database, database_hash(sorted)) << part;
      EXPECT_EQ(read.whole, all.size()) << part;
      const SquareSet expected = part_of(sorted, {k - 1, n});
      EXPECT_TRUE(std::equal(read.squares.begin(), read.squares.end(), expected.begin(), expected.end()))
          << part;
      EXPECT_FALSE(read_part_in_place(loaded + "/db.txt", {k - 1, n}).read) << part;

      for (const std::string options : {"-co", "-c"}) {
        // One worker: its warnings in the order of the squares.
        const std::string run = dravex_bin() + " " + options + " -j 1 --part " + part + " -d out db.txt";
        const RunResult a = run_in(in_place, run), b = run_in(loaded, run);
        ASSERT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(a.code, b.code) << part;
        EXPECT_EQ(a.out, b.out) << part;
        EXPECT_EQ(without_census_line(a.err), without_census_line(b.err)) << part;
        EXPECT_EQ(files_of(in_place + "/out"), files_of(loaded + "/out")) << part << " " << options;
      }
    }
    // The warnings of a part name the squares' lines in the file.
    const RunResult a = run_in(in_place, dravex_bin() + " -c --part 1/1 db.txt");
    EXPECT_NE(a.err.find(" on are not Latin: "), std::string::npos) << a.err;
    EXPECT_NE(a.err.find("Warning: non-DLS in Kez set! (square "), std::string::npos) << a.err;
  }
  // A database not sorted, or with a square twice, is not read in place.
  write_mixed_database(dir + "/unsorted.txt");
  EXPECT_FALSE(read_part_in_place(dir + "/unsorted.txt", {0, 2}).read);
  const std::vector<Square> squares = read_squares(dir + "/blocks/in_place/db.txt");
  std::string twice;
  for (const Square& s : squares) twice += digits_of(s) + "\n";
  twice += digits_of(squares.back()) + "\n";
  write_file(dir + "/twice.txt", twice);
  EXPECT_FALSE(read_part_in_place(dir + "/twice.txt", {0, 2}).read);
}

// An index is read back only when its blocks follow each other to the
// ends of the shard's files, their first squares ascending.
TEST(Shards, AnIndexIsReadOnlyWhenItsBlocksCoverTheFiles) {
  Shard_manifest m;
  m.files["out_census.tsv"] = {300, 1};
  m.files["out_ortogon.txt"] = {900, 2};
  Shard_index index;
  index.entries = {{1, {100, 11}, {0, 12}}, {34, {300, 13}, {900, 14}}};
  Shard_index back;
  std::string why;
  ASSERT_TRUE(Shard_index::parse(index.text(), m, back, why)) << why;
  EXPECT_EQ(back.text(), index.text());
  const char* const refused[] = {
      "dravex-shard-index 1\n1 100 11 0 12\n34 300 13 899 14\n",  // short of out_ortogon.txt
      "dravex-shard-index 1\n1 100 11 0 12\n1 300 13 900 14\n",   // first squares not ascending
      "dravex-shard-index 1\n1 400 11 0 12\n34 300 13 900 14\n",  // a block ending before it begins
      "dravex-shard-index 1\n0 100 11 0 12\n34 300 13 900 14\n",  // no first square, not alone
      "dravex-shard-index 1\n1 100 11 0 12\n34 300 13 900\n",     // a number missing
      "dravex-shard-index 2\n1 300 11 900 12\n",                  // another format
      "dravex-shard-index 1\n1 300 11 900 12",                    // cut short
  };
  for (const char* text : refused) {
    EXPECT_FALSE(Shard_index::parse(text, m, back, why)) << text;
    EXPECT_EQ(why, "it is not the index of this shard's files") << text;
  }
}

}  // namespace

namespace {

// The census of squares in this process, square by square as a worker
// takes it: each one's transversals, mates and their forms.
struct Square_result {
  int32_t transversals;
  MateList mates, forms;
};
std::vector<Square_result> census_of(const SquareSet& squares) {
  Square_census census(max_trans);
  std::vector<Square_result> out;
  for (const Square& s : squares) {
    Square_result r;
    r.transversals = census.take(s, r.mates, r.forms);
    out.push_back(std::move(r));
  }
  return out;
}

// The shares of holders holders of the database squares: runs of run
// positions dealt among them in turn, each share's results sealed as a
// rank seals its own (its forms found again for the odd squares, as for
// squares its journal gave back).
std::vector<std::unique_ptr<Share>> shares_of(const SquareSet& squares,
                                              const std::vector<Square_result>& results, unsigned holders,
                                              uint64_t run) {
  std::vector<std::unique_ptr<Share>> shares;
  for (unsigned h = 0; h < holders; h++) shares.push_back(std::make_unique<Share>());
  const auto at = squares.begin();
  for (uint64_t p = 0; p < squares.size(); p++) {
    Share& share = *shares[p / run % holders];
    share.squares.insert(at[static_cast<ptrdiff_t>(p)]);
    share.positions.push_back(p);
  }
  Square_census canonizer(max_trans);
  for (auto& share : shares) {
    share->results = std::make_unique<Census_results>(share->squares);
    for (size_t i = 0; i < share->positions.size(); i++) {
      const Square_result& r = results[share->positions[i]];
      share->results->put(i, r.transversals, r.mates, i % 2 == 0 ? r.forms : MateList());
    }
    share->results->seal([&](const MateList& mates, MateList& forms) { canonizer.canonize(mates, forms); });
  }
  return shares;
}

// merge_shares of shares into output, the holders answering in this
// process; change_answer(request kind, holder, answer), when given,
// changes an answer on its way back (a damaged or forged one);
// requests_of_first, when given, keeps every request holder 0 was asked.
RunResult merge_held(const std::string& output, const SquareSet& squares,
                     std::vector<std::unique_ptr<Share>>& shares, Layout layout, bool files,
                     uint64_t forms_chunk,
                     const std::function<void(uint8_t, unsigned, std::string&)>& change_answer = nullptr,
                     std::vector<std::string>* requests_of_first = nullptr, uint64_t stretch_squares = 0,
                     uint64_t window_bytes = 0) {
  RunResult r{0, "", ""};
  Stop stop;
  Share_merge how;
  how.squares = squares.size();
  how.database = database_hash(squares);
  how.trans_limit = max_trans;
  how.layout = layout;
  how.files = files;
  how.forms_chunk = forms_chunk;
  how.stretch_squares = stretch_squares;
  how.window_bytes = window_bytes;
  how.report = [&](const std::string& report) { r.out += report; };
  how.after_file = [](const std::string&, const std::string&) {};
  how.manifest = [] { return Census_manifest::of_run("dravex-mpi", "", 0); };
  how.holders = static_cast<unsigned>(shares.size());
  // Each holder answers its requests in the order they were sent, when
  // their answers are asked for.
  std::deque<std::vector<std::string>> sent;
  how.send = [&](const std::vector<std::string>& requests) { sent.push_back(requests); };
  how.receive = [&](std::vector<std::string>& requests, std::string& why) {
    requests = sent.front();
    sent.pop_front();
    for (size_t h = 0; h < requests.size(); h++) {
      if (requests[h].empty()) continue;
      const uint8_t kind = static_cast<uint8_t>(requests[h][0]);
      if (h == 0 && requests_of_first != nullptr) requests_of_first->push_back(requests[h]);
      std::string answer;
      if (!answer_share_request(requests[h], *shares[h], stop, 2, answer)) {
        why = "a damaged request";
        return false;
      }
      if (change_answer) change_answer(kind, static_cast<unsigned>(h), answer);
      requests[h] = answer;
    }
    return true;
  };
  std::string why;
  r.code = exit_status(merge_shares(Result_folder(output), stop, how, why));
  if (!why.empty()) r.err = why + "\n";
  return r;
}

}  // namespace

// Shares of any squares, held by any number of processes, merge into the
// files and report of one census, byte for byte, as the ranks of a job
// merge theirs: the forms however chunked, the rows however interleaved,
// in either layout; the report alone writes nothing.
TEST(Shares, HeldSharesMergeIntoTheFilesAndReportOfOneCensus) {
  const std::string dir = scratch_dir("shares_held");
  SquareSet squares;
  for (const Square& s : mixed_squares()) squares.insert(s);
  std::string db;
  for (const Square& s : squares) db += digits_of(s) + "\n";
  write_file(dir + "/db.txt", db);
  const std::vector<Square_result> results = census_of(squares);
  for (const Layout layout : {Layout::blocks, Layout::lines}) {
    const std::string lines = layout == Layout::lines ? " --lines" : "";
    const RunResult whole = run_in(dir, dravex_bin() + " -co --no-store" + lines + " -d whole db.txt");
    ASSERT_EQ(whole.code, 0) << whole.err;
    const std::string report = census_report(whole.out);
    // Runs of positions a holder; forms a chunk; the most squares of a
    // stretch and the bytes of a window (0: the merge's own).
    struct Case {
      unsigned holders;
      uint64_t run, forms_chunk, stretch_squares, window_bytes;
    } cases[] = {{1, 1, 0, 0, 0}, {1, 1, 0, 5, 1},      {2, 1, 1, 0, 0},
                 {3, 7, 2, 3, 1}, {5, 40, 0, 16, 2000}, {4, 1000, 3, 0, 1}};
    for (const Case& c : cases) {
      const std::string name = std::to_string(c.holders) + " holders, runs of " + std::to_string(c.run) +
                               ", forms " + std::to_string(c.forms_chunk) + " a time, stretches of " +
                               std::to_string(c.stretch_squares) + ", windows of " +
                               std::to_string(c.window_bytes) + lines;
      std::vector<std::unique_ptr<Share>> shares = shares_of(squares, results, c.holders, c.run);
      ASSERT_EQ(run_in(dir, "rm -rf many").code, 0);
      const RunResult merged = merge_held(dir + "/many", squares, shares, layout, true, c.forms_chunk,
                                          nullptr, nullptr, c.stretch_squares, c.window_bytes);
      EXPECT_EQ(merged.code, 0) << name << "\n" << merged.err;
      EXPECT_EQ(merged.out, report) << name;
      EXPECT_EQ(files_of(dir + "/many"), files_of(dir + "/whole")) << name;
      EXPECT_EQ(manifest_files(dir + "/many"), manifest_files(dir + "/whole")) << name;
      // The report alone: the same report, nothing written.
      std::vector<std::unique_ptr<Share>> again = shares_of(squares, results, c.holders, c.run);
      const RunResult counted = merge_held(dir + "/counted", squares, again, layout, false, c.forms_chunk);
      EXPECT_EQ(counted.code, 0) << name << "\n" << counted.err;
      EXPECT_EQ(counted.out, report) << name;
      EXPECT_NE(access((dir + "/counted").c_str(), F_OK), 0) << name << ": no folder made";
    }
  }
}

// Answers that are not what a holder's share says end the merge with one
// line and no file: a square no share holds or two do, a stretch whose
// written bytes are not those placed, forms out of order, an answer cut
// short or with a byte more.
TEST(Shares, AMergeRefusesAnswersThatDoNotHoldUp) {
  const std::string dir = scratch_dir("shares_refused");
  SquareSet squares;
  for (const Square& s : mixed_squares()) squares.insert(s);
  const std::vector<Square_result> results = census_of(squares);
  enum : uint8_t { forms = 16, sizes = 18, writing = 19 };
  // The first stretch of holder 1's sizing answer, its first position and
  // squares (after the head: ok, an empty why, the count).
  auto first_stretch = [](std::string& answer) { return &answer[1 + 8 + 8]; };
  struct Case {
    const char* name;
    uint8_t kind;
    std::function<void(std::string&)> change;
    const char* line;
  } cases[] = {
      {"a stretch moved on by one", sizes,
       [&](std::string& a) {
         uint64_t first;
         std::memcpy(&first, first_stretch(a), 8);
         first++;
         std::memcpy(first_stretch(a), &first, 8);
       },
       "Square 3 is in no share"},
      {"a stretch moved back onto another", sizes,
       [&](std::string& a) {
         uint64_t first;
         std::memcpy(&first, first_stretch(a), 8);
         first--;
         std::memcpy(first_stretch(a), &first, 8);
       },
       "Square 2 is in two shares"},
      {"a stretch's table a byte longer in its answer than its bytes", writing,
       [&](std::string& a) { a[1 + 8 + 8]++; }, "a damaged answer to a merge of shares: its end"},
      {"forms out of order", forms,
       [&](std::string& a) {
         const size_t head = 1 + 8 + 8;
         if (a.size() >= head + 2 * raz) std::swap_ranges(&a[head], &a[head + raz], &a[head + raz]);
       },
       "a damaged answer to a merge of shares: forms not ascending"},
      {"a sizing answer cut short", sizes, [](std::string& a) { a.pop_back(); },
       "a damaged answer to a merge of shares: its end"},
      {"a written answer with a byte more", writing, [](std::string& a) { a += 'x'; },
       "a damaged answer to a merge of shares: its end"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<Share>> shares = shares_of(squares, results, 2, 2);
    ASSERT_EQ(run_in(dir, "rm -rf out").code, 0);
    const RunResult r = merge_held(dir + "/out", squares, shares, Layout::blocks, true, 0,
                                   [&](uint8_t kind, unsigned h, std::string& answer) {
                                     if (kind == c.kind && h == 1) c.change(answer);
                                   });
    EXPECT_EQ(r.code, 4) << c.name;
    EXPECT_EQ(r.err, std::string(c.line) + "\n") << c.name;
    EXPECT_EQ(files_of(dir + "/out"), "") << c.name << ": no file";
    EXPECT_EQ(run_in(dir, "ls -A out").out, "") << c.name << ": nothing left beside them";
  }
  // A holder whose rows are written otherwise than they were sized (its
  // forms' numbers changed between the passes): its stretches would leave
  // gaps or overwrite their neighbours'.
  std::vector<std::unique_ptr<Share>> shares = shares_of(squares, results, 2, 2);
  ASSERT_FALSE(shares[1]->results->forms().empty());
  ASSERT_EQ(run_in(dir, "rm -rf out").code, 0);
  const RunResult r = merge_held(dir + "/out", squares, shares, Layout::blocks, true, 0,
                                 [&](uint8_t kind, unsigned h, std::string&) {
                                   if (kind == sizes && h == 1)
                                     for (uint64_t& n : shares[1]->numbers) n += 1000;
                                 });
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err,
            "a damaged answer to a merge of shares: a stretch's bytes are not those it was placed for\n");
  EXPECT_EQ(run_in(dir, "ls -A out").out, "") << "nothing left";
}

// A holder reads a request as untrusted bytes: every request of a merge
// cut short, or with a byte more, is refused, never read beyond its end.
TEST(Shares, AHolderRefusesARequestCutShortOrLonger) {
  const std::string dir = scratch_dir("shares_requests");
  SquareSet squares;
  for (const Square& s : mixed_squares()) squares.insert(s);
  const std::vector<Square_result> results = census_of(squares);
  std::vector<std::unique_ptr<Share>> shares = shares_of(squares, results, 2, 3);
  std::vector<std::string> requests;
  ASSERT_EQ(merge_held(dir + "/out", squares, shares, Layout::blocks, true, 4, nullptr, &requests).code, 0);
  std::set<uint8_t> kinds;
  for (const std::string& request : requests) kinds.insert(static_cast<uint8_t>(request[0]));
  EXPECT_EQ(kinds, (std::set<uint8_t>{16, 17, 18, 19, 20})) << "every kind of request was asked";
  Stop stop;
  std::string answer;
  for (const std::string& request : requests) {
    const int kind = static_cast<uint8_t>(request[0]);
    // The share now knows its forms' numbers: every request but those
    // numbers is one it takes whole.
    if (kind != 17) {
      EXPECT_TRUE(answer_share_request(request, *shares[0], stop, 2, answer)) << kind;
    }
    const std::string longer = request + "x";
    EXPECT_FALSE(answer_share_request(longer, *shares[0], stop, 2, answer)) << kind << ", a byte more";
    for (size_t size = 0; size < request.size(); size++) {
      EXPECT_FALSE(answer_share_request(request.substr(0, size), *shares[0], stop, 2, answer))
          << kind << " cut to " << size;
    }
  }
}
