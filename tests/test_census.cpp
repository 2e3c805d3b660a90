// The census: report, result files, slicing over workers, progress, and
// failures to write results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <set>

#include "dravex.h"
#include "exact_cover.h"
#include "helpers.h"
#include "kanon.h"

using namespace testing_helpers;

namespace {

std::string blocks_of(const std::vector<Square>& squares) {
  std::ostringstream os;
  for (const Square& s : squares) out_kvadrat(os, s);
  return os.str();
}

struct Entry {
  Square square;
  std::vector<Square> mates;
  size_t bytes;
};

// Parses out_ortogon.txt strictly: headings, blocks, nothing else.
std::vector<Entry> parse_ortogon(const std::string& text) {
  std::vector<Entry> out;
  size_t pos = 0;
  auto block = [&]() {
    std::string b = text.substr(pos, 212);
    pos += 212;
    std::vector<Square> s = read_squares_text(b);
    EXPECT_EQ(s.size(), 1u);
    std::ostringstream os;
    out_kvadrat(os, s.at(0));
    EXPECT_EQ(os.str(), b);
    return s.at(0);
  };
  while (pos < text.size()) {
    size_t start = pos, end = text.find("):\r\n", pos);
    EXPECT_EQ(text.compare(pos, 4, "DLK("), 0);
    size_t n = std::stoul(text.substr(pos + 4, end - pos - 4));
    pos = end + 4;
    Entry e{block(), {}, 0};
    for (size_t k = 1; k <= n; k++) {
      std::string heading = "mate#" + std::to_string(k) + "\r\n";
      EXPECT_EQ(text.compare(pos, heading.size(), heading), 0);
      pos += heading.size();
      e.mates.push_back(block());
    }
    e.bytes = pos - start;
    out.push_back(e);
  }
  return out;
}

const char* fixture_report =
    "Squares in input: 146\nUnique: 146\nDuplicate: 0\n"
    "Fancy CF: 146\nFound Fancy CF: \ncount[0]: 80\ncount[2]: 51\ncount[4]: 14\ncount[6]: 1\n"
    "All: 146\nFound CF co-squares: 75\n";

const char* all_written =
    "Written file: out_ortogon.txt\nWritten file: out_kf_0.txt\nWritten file: out_kf_2.txt\n"
    "Written file: out_kf_4.txt\nWritten file: out_kf_6.txt\nWritten file: out_kf_mates.txt\n";

TEST(Census, FixtureReportAndFilesAreRight) {
  std::string dir = scratch_dir("census_fixture");
  ASSERT_EQ(run_in(dir, "cp '" + data_path("odls_fixture.txt") + "' db.txt").code, 0);
  RunResult r = run_in(dir, dravex_bin() + " -co db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, fixture_report);
  EXPECT_EQ(r.err, all_written);

  std::vector<Square> input = read_squares(data_path("odls_fixture.txt"));
  std::sort(input.begin(), input.end(), SquareLess());
  std::vector<Entry> entries = parse_ortogon(read_file(dir + "/out_ortogon.txt"));
  ASSERT_EQ(entries.size(), input.size());
  auto engine = std::make_unique<Exact_cover>();
  Kanonizator_lk k;
  std::map<size_t, std::vector<Square>> groups;
  std::set<Square> forms;
  bool saw_two = false;
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry& e = entries[i];
    EXPECT_EQ(e.square, input[i]);
    MateList expected;
    engine->search_mate(e.square, expected);
    EXPECT_EQ(e.mates, expected);  // in the engine's order and labelling
    for (const Square& m : e.mates) {
      EXPECT_TRUE(plainly_dlk(m));
      EXPECT_TRUE(orthogonal(e.square, m));
      Square f;
      k.kanon(m, f);
      forms.insert(f);
    }
    if (e.mates.size() == 2) {
      EXPECT_EQ(e.bytes, 661u);
      saw_two = true;
    }
    groups[e.mates.size()].push_back(e.square);
  }
  EXPECT_TRUE(saw_two);
  for (const auto& [n, squares] : groups) {
    std::string name = dir + "/out_kf_" + std::to_string(n) + ".txt";
    EXPECT_EQ(read_file(name), blocks_of(squares)) << name;
  }
  EXPECT_EQ(read_file(dir + "/out_kf_mates.txt"), blocks_of(std::vector<Square>(forms.begin(), forms.end())));

  // Group files and the forms read back as databases.
  r = run_in(dir, dravex_bin() + " out_kf_mates.txt");
  EXPECT_EQ(r.out, "Squares in input: 75\nUnique: 75\nDuplicate: 0\n");
  EXPECT_EQ(r.err, "");
  r = run_in(dir, dravex_bin() + " out_kf_2.txt");
  EXPECT_EQ(r.out, "Squares in input: 51\nUnique: 51\nDuplicate: 0\n");
}

TEST(Census, FixtureFilesMatchTheRecordedOnesByteForByte) {
  // Recorded from an earlier run: users compare result files across runs,
  // so the order and labelling of mates and the canonical forms must not
  // drift when the engine or the canonizer is changed.
  std::string dir = scratch_dir("census_golden");
  ASSERT_EQ(run_in(dir, "cp '" + data_path("odls_fixture.txt") + "' db.txt").code, 0);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co db.txt").code, 0);
  EXPECT_TRUE(read_file(dir + "/out_ortogon.txt") == read_file(data_path("odls_fixture.out_ortogon.txt")));
  EXPECT_TRUE(read_file(dir + "/out_kf_mates.txt") == read_file(data_path("odls_fixture.out_kf_mates.txt")));
}

TEST(Census, NonDiagonalSquareIsWarnedAndLeftOut) {
  std::string dir = scratch_dir("census_non_dls");
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  std::string db;
  for (int i = 0; i < 9; i++) db += digits_of(sq[i]) + "\n";
  const Square cyclic = cyclic_square();  // Latin, not diagonal
  db += digits_of(cyclic) + "\n";
  write_file(dir + "/db.txt", db);
  RunResult r = run_in(dir, dravex_bin() + " -co db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Fancy CF: 10\n"), std::string::npos);
  EXPECT_NE(r.out.find("All: 9\n"), std::string::npos);
  EXPECT_EQ(r.err.substr(0, 30), "Warning: non-DLS in Kez set!\n" + std::string("W"));
  EXPECT_EQ(r.err.find("non-DLS", 10), std::string::npos);
  std::string every_file = read_file(dir + "/out_ortogon.txt");
  for (const char* f : {"/out_kf_0.txt", "/out_kf_2.txt", "/out_kf_4.txt", "/out_kf_mates.txt"})
    every_file += read_file(dir + f);
  EXPECT_EQ(every_file.find(blocks_of({cyclic})), std::string::npos);
}

TEST(Census, SquaresAboveTheTransversalLimitAreNamedAndGetNoMates) {
  // No real square nears 10,000 diagonal transversals, so the census's limit
  // is lowered to the fixture's counts; the line and its text are those of
  // the full limit.
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::ifstream counts(data_path("odls_fixture.counts"));
  const int32_t limit = 480;
  std::multiset<std::string> want_lines;
  int index, trans, mates, with_mates_kept = 0;
  Dravex d;
  d.hw_threads = 2;
  d.trans_limit = limit;
  d.opt_count = true;
  while (counts >> index >> trans >> mates) {
    d.input_squares.insert(squares.at(index));
    if (trans > limit)
      want_lines.insert("Число трансверсалей " + std::to_string(trans) + " превышает максимум 480");
    else
      with_mates_kept += mates > 0;
  }
  testing::internal::CaptureStderr();
  d.work();
  std::istringstream err(testing::internal::GetCapturedStderr());
  std::multiset<std::string> lines;
  for (std::string line; std::getline(err, line);) lines.insert(line);
  EXPECT_EQ(lines, want_lines);
  ASSERT_FALSE(want_lines.empty());
  int squares_with_mates = 0;
  for (const auto& [square, list] : d.mate_lists) squares_with_mates += !list.empty();
  EXPECT_EQ(squares_with_mates, with_mates_kept);
  EXPECT_GT(with_mates_kept, 0);
}

TEST(Census, OutputWithoutCountAndEmptyDatabase) {
  std::string dir = scratch_dir("census_empty");
  write_file(dir + "/db.txt", "");
  RunResult r = run_in(dir, dravex_bin() + " -c db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "Squares in input: 0\nUnique: 0\nDuplicate: 0\n"
            "Fancy CF: 0\nFound Fancy CF: \nAll: 0\nFound CF co-squares: 0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_in(dir, "ls").out, "db.txt\n");

  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  r = run_in(dir, dravex_bin() + " -o db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Squares in input: 146\nUnique: 146\nDuplicate: 0\n");
  EXPECT_EQ(r.err, "Written file: out_ortogon.txt\nWritten file: out_kf_mates.txt\n");
  EXPECT_EQ(run_in(dir, "ls").out, "db.txt\nout_kf_mates.txt\nout_ortogon.txt\n");
  EXPECT_EQ(read_file(dir + "/out_ortogon.txt"), "");
  EXPECT_EQ(read_file(dir + "/out_kf_mates.txt"), "");
}

TEST(Census, FailedResultFilesAreReportedAndTheOthersWritten) {
  std::string dir = scratch_dir("census_full");
  ASSERT_EQ(run_in(dir, "cp '" + data_path("odls_fixture.txt") + "' db.txt").code, 0);
  // A full disk, as a file size limit of a few kilobytes: the files larger
  // than that fail, and none is left cut short under its name or as a
  // temporary file.
  RunResult r = run_in(dir, "trap '' XFSZ; ulimit -f 8; " + dravex_bin() + " -co db.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, fixture_report);
  EXPECT_EQ(r.err,
            "Wrtiting out_ortogon.txt error!\nWrtiting out_kf_0.txt error!\nWrtiting out_kf_2.txt error!\n"
            "Written file: out_kf_4.txt\nWritten file: out_kf_6.txt\nWrtiting out_kf_mates.txt error!\n");
  EXPECT_EQ(run_in(dir, "ls").out, "db.txt\nout_kf_4.txt\nout_kf_6.txt\n");
  EXPECT_EQ(read_file(dir + "/out_kf_4.txt").size(), 14 * 212u);
  EXPECT_EQ(read_file(dir + "/out_kf_6.txt").size(), 212u);
  // A file that cannot even be put in place: a folder holds its name.
  ASSERT_EQ(run_in(dir, "mkdir out_ortogon.txt").code, 0);
  r = run_in(dir, dravex_bin() + " -o db.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Wrtiting out_ortogon.txt error!\nWritten file: out_kf_mates.txt\n");
  EXPECT_EQ(run_in(dir, "ls").out, "db.txt\nout_kf_4.txt\nout_kf_6.txt\nout_kf_mates.txt\nout_ortogon.txt\n");
}

// Runs the census inside this process with a given number of threads and
// returns the report and every result file.
std::string census_bytes(const std::vector<Square>& squares, uint32_t threads, const std::string& dir) {
  Dravex d;
  for (const Square& s : squares) d.input_squares.insert(s);
  d.hw_threads = threads;
  d.opt_count = d.opt_output = true;
  d.last_report_time = static_cast<int64_t>(std::time(nullptr));
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  d.work();
  d.counts();
  d.output();
  std::string result = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(chdir(here), 0);
  result += "workers " + std::to_string(d.workers) + "\n";
  for (const char* f : {"out_ortogon.txt", "out_kf_0.txt", "out_kf_2.txt", "out_kf_4.txt", "out_kf_6.txt",
                        "out_kf_mates.txt"})
    result += read_file(dir + "/" + f);
  return result;
}

TEST(Census, ResultsDoNotDependOnTheNumberOfWorkers) {
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  const Square cyclic = cyclic_square();
  squares.push_back(cyclic);
  std::string one = census_bytes(squares, 1, scratch_dir("workers_1"));
  ASSERT_NE(one.find("workers 1\n"), std::string::npos);
  for (uint32_t threads : {2u, 3u, 8u}) {
    std::string many = census_bytes(squares, threads, scratch_dir("workers_n"));
    std::string label = "workers " + std::to_string(threads) + "\n";
    ASSERT_NE(many.find(label), std::string::npos);
    many.replace(many.find(label), label.size(), "workers 1\n");
    EXPECT_EQ(many, one) << threads << " threads";
  }
}

TEST(Census, SlicesAreContiguousWithTheRestOnTheReportingThread) {
  struct Case {
    size_t size;
    uint32_t threads, workers, total;
  } cases[] = {{0, 8, 1, 0}, {7, 8, 1, 7}, {10, 8, 2, 5}, {100, 8, 8, 16}, {100, 0, 1, 100}};
  std::vector<Square> all = read_squares(data_path("random_dls_2k.txt"));
  for (const Case& c : cases) {
    Dravex d;
    for (size_t i = 0; i < c.size; i++) d.input_squares.insert(all[i]);
    d.hw_threads = c.threads;
    std::mutex m;
    std::vector<std::tuple<long, long, bool>> slices;
    d.batch_parallel(d.input_squares, [&](Dravex::Slice first, Dravex::Slice last, bool report) {
      std::lock_guard<std::mutex> lock(m);
      slices.emplace_back(first - d.input_squares.begin(), last - d.input_squares.begin(), report);
    });
    EXPECT_EQ(d.workers, c.workers) << c.size;
    EXPECT_EQ(d.progress_total, c.total) << c.size;
    ASSERT_EQ(slices.size(), c.workers);
    std::sort(slices.begin(), slices.end());
    long per = static_cast<long>(c.size / c.workers), at = 0;
    for (size_t i = 0; i < slices.size(); i++) {
      auto [first, last, report] = slices[i];
      EXPECT_EQ(first, at);
      bool is_last = i + 1 == slices.size();
      EXPECT_EQ(last - first, is_last ? static_cast<long>(c.total) : per);
      EXPECT_EQ(report, is_last);
      at = last;
    }
    EXPECT_EQ(at, static_cast<long>(c.size));
  }
}

TEST(Progress, LineIsComposedPieceByPiece) {
  EXPECT_EQ(progress_line(400, 3200, 400, 100, 8), "Progress:  12.5%    4/s * 8 threads\n");
  EXPECT_EQ(progress_line(3200, 3200, 2800, 2, 2), "Progress: 100.0% 1400/s * 2 threads\n");
  EXPECT_EQ(progress_line(1, 3, 123456, 1, 16), "Progress:  33.3% 123456/s * 16 threads\n");
}

TEST(Progress, AtMostEvery400SquaresAnd30Seconds) {
  Dravex d;
  d.workers = 8;
  d.progress_total = 3200;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  d.last_report_time = now - 100;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 399; i++) d.progress();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  d.progress();
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.substr(0, 17), "Progress:  12.5% ");
  EXPECT_EQ(line.substr(line.size() - 15), "/s * 8 threads\n");
  EXPECT_EQ(d.progress_reported, 400u);
  // The next 400 squares come within 30 seconds: no line.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 800; i++) d.progress();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(d.progress_done, 1200u);
}

}  // namespace
