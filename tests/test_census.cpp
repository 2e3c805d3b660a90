// The census: report, result files, slicing over workers, progress, and
// failures to write results.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "census.h"
#include "census_lines.h"
#include "census_run.h"
#include "dls_form.h"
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
    "Written file: out_kf_4.txt\nWritten file: out_kf_6.txt\nWritten file: out_kf_mates.txt\n"
    "Written file: out_census.tsv\nWritten file: out_mates.tsv\nWritten file: dravex-census.txt\n";

// One census of the fixture, into a folder that does not exist yet, two
// levels deep, checked against the recorded files, the reference engine,
// the canonizer and the independently computed counts.
TEST(Census, FixtureReportFilesAndTableAreRight) {
  std::string dir = scratch_dir("census_fixture");
  ASSERT_EQ(run_in(dir, "cp '" + data_path("odls_fixture.txt") + "' db.txt").code, 0);
  RunResult r = run_in(dir, dravex_bin() + " -co -d res/one db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fixture_report);
  std::string written;
  for (const std::string& line : split_lines(all_written))
    written += "Written file: res/one/" + line.substr(std::string("Written file: ").size()) + "\n";
  EXPECT_EQ(without_census_line(r.err), written);
  EXPECT_NE(r.err.find("Census done: 146 squares in "), std::string::npos);
  EXPECT_EQ(run_in(dir + "/res/one", "ls").out,
            "dravex-census.txt\ndravex-store.sqlite\nout_census.tsv\nout_kf_0.txt\nout_kf_2.txt\nout_kf_4."
            "txt\nout_kf_6."
            "txt\nout_kf_mates.txt\nout_mates.tsv\nout_"
            "ortogon.txt\n");
  dir += "/res/one";

  // Recorded from an earlier run: users compare result files across runs,
  // so the order and labelling of mates and the canonical forms must not
  // drift when the engine or the canonizer is changed.
  EXPECT_TRUE(read_file(dir + "/out_ortogon.txt") == read_file(data_path("odls_fixture.out_ortogon.txt")));
  EXPECT_TRUE(read_file(dir + "/out_kf_mates.txt") == read_file(data_path("odls_fixture.out_kf_mates.txt")));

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

  // The transversal and mate counts computed independently, by square.
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::map<std::string, std::pair<std::string, std::string>> known;
  std::ifstream counts(data_path("odls_fixture.counts"));
  int index, trans, mates;
  while (counts >> index >> trans >> mates)
    known[digits_of(squares.at(index))] = {std::to_string(trans), std::to_string(mates)};
  const std::vector<Square> form_file = read_squares(dir + "/out_kf_mates.txt");
  std::vector<std::string> rows = split_lines(read_file(dir + "/out_census.tsv"));
  ASSERT_EQ(rows.size(), squares.size() + 1);
  EXPECT_EQ(rows[0], "position\tsquare\tdls\ttransversals\tmates\tbest_mate_pair\tmate_forms");
  for (size_t i = 1; i < rows.size(); i++) {
    std::vector<std::string> cell;
    std::istringstream row(rows[i]);
    for (std::string c; std::getline(row, c, '\t');) cell.push_back(c);
    while (cell.size() < 7) cell.push_back("");  // empty last columns
    ASSERT_EQ(cell.size(), 7u) << rows[i];
    EXPECT_EQ(cell[0], std::to_string(i));
    EXPECT_EQ(cell[1], digits_of(entries[i - 1].square)) << "the order of out_ortogon.txt";
    EXPECT_EQ(cell[2], "1");
    EXPECT_EQ(cell[3], known.at(cell[1]).first);
    EXPECT_EQ(cell[4], known.at(cell[1]).second);
    // The most distinct pairs two mates form, counted here pair by pair.
    const int most = most_distinct_pairs(entries[i - 1].mates);
    EXPECT_EQ(cell[5], most < 0 ? "" : std::to_string(most)) << rows[i];
    // Each listed form is the canonical form of the mate in its place.
    std::istringstream list(cell[6]);
    size_t m = 0;
    for (std::string at; std::getline(list, at, ',');) {
      ASSERT_LT(m, entries[i - 1].mates.size());
      Square form;
      k.kanon(entries[i - 1].mates[m++], form);
      EXPECT_EQ(form_file.at(std::stoul(at) - 1), form);
    }
    EXPECT_EQ(m, entries[i - 1].mates.size());
  }

  // out_mates.tsv: a row for every mate, in the order of out_ortogon.txt,
  // each mate a DLS orthogonal to its square, its form the one of
  // out_kf_mates.txt that the canonizer gives it, its class its form under
  // -f the straightforward way.
  const std::vector<std::string> mate_rows = split_lines(read_file(dir + "/out_mates.tsv"));
  ASSERT_FALSE(mate_rows.empty());
  EXPECT_EQ(mate_rows[0], "position\tmate\tsquare\tmate_square\tmate_form\tmate_class");
  size_t at_row = 1;
  for (size_t i = 0; i < entries.size(); i++)
    for (size_t m = 0; m < entries[i].mates.size(); m++, at_row++) {
      ASSERT_LT(at_row, mate_rows.size());
      std::vector<std::string> cell;
      std::istringstream row(mate_rows[at_row]);
      for (std::string c; std::getline(row, c, '\t');) cell.push_back(c);
      ASSERT_EQ(cell.size(), 6u) << mate_rows[at_row];
      const Square& mate = entries[i].mates[m];
      EXPECT_EQ(cell[0], std::to_string(i + 1));
      EXPECT_EQ(cell[1], std::to_string(m + 1));
      EXPECT_EQ(cell[2], digits_of(entries[i].square));
      EXPECT_EQ(cell[3], digits_of(mate));
      EXPECT_TRUE(plainly_dlk(mate) && orthogonal(mate, entries[i].square));
      Square form;
      k.kanon(mate, form);
      EXPECT_EQ(form_file.at(std::stoul(cell[4]) - 1), form);
      EXPECT_EQ(cell[5], digits_of(dls_form_reference(mate)));
    }
  EXPECT_EQ(at_row, mate_rows.size());
  EXPECT_EQ(at_row, 165u);  // the 164 mates and the header
  // Its classes are a database of DLS: a census of them takes every one.
  write_file(dir + "/../classes.txt", run_in(dir, "cut -f6 out_mates.tsv | tail -n +2").out);
  const RunResult classes = run_in(dir + "/..", dravex_bin() + " -c classes.txt");
  EXPECT_NE(classes.out.find("Squares in input: 164\n"), std::string::npos) << classes.out;
  EXPECT_NE(classes.out.find("\nAll: " + split_lines(classes.out).at(1).substr(8) + "\n"), std::string::npos)
      << classes.out;

  // A census of fewer squares in the same folder takes away the groups it
  // does not write, and says so.
  std::string small;
  for (const Square& s : squares)
    if (known.at(digits_of(s)).second == "0" && small.size() < 202) small += digits_of(s) + "\n";
  write_file(dir + "/../../small.txt", small);
  r = run_in(dir + "/../..", dravex_bin() + " -co -d res/one small.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("Removed res/one/out_kf_2.txt: not a group of this census\n"), std::string::npos);
  EXPECT_EQ(
      run_in(dir, "ls").out,
      "dravex-census.txt\ndravex-store.sqlite\nout_census.tsv\nout_kf_0.txt\nout_kf_mates.txt\nout_mates."
      "tsv\nout_ortogon.txt\n");
}

TEST(Census, NonDiagonalSquareIsWarnedAndLeftOut) {
  std::string dir = scratch_dir("census_non_dls");
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  std::string db;
  for (int i = 0; i < 9; i++) db += digits_of(sq[i]) + "\n";
  const Square cyclic = cyclic_square();  // Latin, not diagonal
  db += digits_of(cyclic) + "\n";
  // Not Latin at all, as a text block beginning on line 11.
  Square broken = cyclic;
  broken[0] = 1;
  std::ostringstream block;
  out_kvadrat(block, broken);
  db += block.str();
  write_file(dir + "/db.txt", db);
  RunResult r = run_in(dir, dravex_bin() + " -co db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Fancy CF: 11\n"), std::string::npos);
  EXPECT_NE(r.out.find("All: 9\n"), std::string::npos);
  // The cyclic square's first row reads 0 to 9: it sorts first, before
  // the broken one.  Each warning says where the square was read.  Two
  // workers may take the two squares, so their lines come in either order.
  std::vector<std::string> err = split_lines(without_census_line(r.err));
  ASSERT_GE(err.size(), 3u);
  std::sort(err.begin(), err.begin() + 2);
  EXPECT_EQ(
      err[0],
      "Warning: non-DLS in Kez set! (square 1 of the sorted database; line 10 of db.txt, a Latin square, "
      "not diagonal)");
  EXPECT_EQ(err[1],
            "Warning: non-DLS in Kez set! (square 2 of the sorted database; line 11 of db.txt, not a Latin "
            "square)");
  EXPECT_EQ(err[2].rfind("Written", 0), 0u);
  // Read from standard input, the same.
  r = run_in(dir, "cat db.txt | " + dravex_bin() + " -c -");
  EXPECT_NE(r.err.find(
                "(square 1 of the sorted database; line 10 of standard input, a Latin square, not diagonal)"),
            std::string::npos)
      << r.err;
  // In the table it is marked, with nothing counted.
  EXPECT_EQ(split_lines(read_file(dir + "/out_census.tsv")).at(1), "1\t" + digits_of(cyclic) + "\t0\t\t\t\t");
  std::string every_file = read_file(dir + "/out_ortogon.txt");
  for (const char* f : {"/out_kf_0.txt", "/out_kf_2.txt", "/out_kf_4.txt", "/out_kf_mates.txt"})
    every_file += read_file(dir + f);
  EXPECT_EQ(every_file.find(blocks_of({cyclic})), std::string::npos);

  // Many squares that are not DLS: the first ten are named, then the total.
  std::string many;
  std::mt19937 rng(5);
  std::set<Square> distinct;
  while (distinct.size() < 25)
    distinct.insert(isotope(cyclic, random_perm(rng), random_perm(rng), random_perm(rng)));
  for (const Square& s : distinct) many += digits_of(s) + "\n";
  write_file(dir + "/many.txt", many);
  r = run_in(dir, dravex_bin() + " -c many.txt");
  EXPECT_EQ(r.code, 0);
  const std::vector<std::string> lines = split_lines(without_census_line(r.err));
  ASSERT_EQ(lines.size(), 11u) << r.err;
  for (size_t i = 0; i < 10; i++) EXPECT_EQ(lines[i].rfind("Warning: non-DLS in Kez set! (square ", 0), 0u);
  EXPECT_EQ(lines[10], "Warning: non-DLS in Kez set! (25 squares in all; the first 10 are named above)");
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
  std::vector<Square> chosen;
  while (counts >> index >> trans >> mates) {
    chosen.push_back(squares.at(index));
    if (trans > limit)
      want_lines.insert("Число трансверсалей " + std::to_string(trans) + " превышает максимум 480");
    else
      with_mates_kept += mates > 0;
  }
  Census_config config;
  config.threads = 2;
  config.trans_limit = limit;
  Census_run run = run_census_in(scratch_dir("limit"), chosen, config, false);
  ASSERT_EQ(run.code, 0);
  std::istringstream err(without_census_line(run.err));
  std::multiset<std::string> lines;
  for (std::string line; std::getline(err, line);) lines.insert(line);
  EXPECT_EQ(lines, want_lines);
  ASSERT_FALSE(want_lines.empty());
  // The squares with mates, from the report's groups: every DLS but those
  // of count[0].
  int squares_with_mates = 0;
  for (const std::string& line : split_lines(run.out)) {
    if (line.rfind("count[", 0) == 0 && line.rfind("count[0]", 0) != 0)
      squares_with_mates += std::stoi(line.substr(line.find(": ") + 2));
  }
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
  // The seconds are whatever a loaded machine took; the rest is fixed.
  const std::string head = "Warning: db.txt holds no square\ndravex " DRAVEX_VERSION
                           ": census of 0 squares on 1 worker\nCensus done: 0 squares in ";
  ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  // Seconds with one decimal, then the rate.
  const std::string seconds = r.err.substr(head.size(), r.err.find(" s, 0 squares/s") - head.size());
  EXPECT_TRUE(seconds.size() >= 3 && seconds[seconds.size() - 2] == '.' &&
              seconds.find_first_not_of("0123456789.") == std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.substr(r.err.find(" squares/s"))
                .rfind(" squares/s; 0 from the journal, 0 transversals and 0 mates in all, peak memory ", 0),
            0u)
      << r.err;
  EXPECT_EQ(run_in(dir, "ls").out, "db.txt\n");

  // Result files without a census would replace earlier results with
  // empty ones: -o needs -c, and nothing is done, not even -w.
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  for (const char* args : {" -o db.txt", " -wo db.txt", " -od res db.txt"}) {
    r = run_in(dir, dravex_bin() + args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "Option -o needs -c: the result files are those of a census\n")
        << args;
    EXPECT_EQ(run_in(dir, "ls").out, "db.txt\n") << args;
    EXPECT_EQ(read_file(dir + "/db.txt"), read_file(data_path("odls_fixture.txt"))) << args;
  }
}

TEST(Census, FailedResultFilesLeaveTheFolderAsItWas) {
  std::string dir = scratch_dir("census_full");
  ASSERT_EQ(run_in(dir, "cp '" + data_path("odls_fixture.txt") + "' db.txt").code, 0);
  // (Without the store, which would not fit either.)
  // A full disk, as a file size limit of a few kilobytes: the first file
  // larger than that fails, and no file is put in place, none is left cut
  // short under its name or as a temporary file.
  RunResult r = run_in(dir, "trap '' XFSZ; ulimit -f 8; " + dravex_bin() + " --no-store -co db.txt");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out, fixture_report);
  // The journal's records fail too, and are reported once, with the
  // reason (how many it holds depends on when its first write came).
  const std::string journal_failed = "Writing the journal " +
                                     journal_file_of(read_squares(data_path("odls_fixture.txt"))) +
                                     " failed (write: File too large); it holds ";
  std::string err = without_census_line(r.err);
  ASSERT_EQ(err.rfind(journal_failed, 0), 0u) << err;
  // What it holds is what the next run resumes, counted on the disk.
  const std::string held =
      err.substr(journal_failed.size(), err.find(' ', journal_failed.size()) - journal_failed.size());
  err.erase(0, err.find('\n') + 1);
  EXPECT_EQ(err, "Wrtiting out_ortogon.txt error!\nout_ortogon.txt: File too large\n");
  // The journal stays: the census is done, its files are not.
  const std::string journal = journal_file_of(read_squares(data_path("odls_fixture.txt")));
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n" + journal + "\n");
  // A file that cannot be put in place: a folder holds its name.  The
  // census is taken from the journal again, and no file is written.
  ASSERT_EQ(run_in(dir, "mkdir out_kf_mates.txt").code, 0);
  r = run_in(dir, dravex_bin() + " --no-store -co db.txt");
  EXPECT_EQ(r.code, 4);
  // (The whole records before the size limit cut the journal's first write.)
  const std::string resuming = "Resuming the census from " + journal + ": " + held + " of 146 squares done\n";
  ASSERT_EQ(r.err.rfind(resuming, 0), 0u) << r.err;
  r.err.erase(0, r.err.find('\n') + 1);
  EXPECT_EQ(without_census_line(r.err),
            "Wrtiting out_kf_mates.txt error!\nout_kf_mates.txt: Is a directory\n");
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n" + journal + "\nout_kf_mates.txt\n");
  // Once the name is free, the same command writes every file.
  ASSERT_EQ(run_in(dir, "rmdir out_kf_mates.txt").code, 0);
  r = run_in(dir, dravex_bin() + " --no-store -co db.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      run_in(dir, "ls -A").out,
      "db.txt\ndravex-census.txt\nout_census.tsv\nout_kf_0.txt\nout_kf_2.txt\nout_kf_4.txt\nout_kf_6.txt\n"
      "out_kf_mates.txt\nout_mates.tsv\nout_ortogon.txt\n");
}

// Runs the census inside this process with a given number of threads and
// squares a chunk (0: the census chooses) and returns the report and every
// result file.
std::string census_bytes(const std::vector<Square>& squares, uint32_t threads, uint32_t chunk,
                         const std::string& dir) {
  Census_config config;
  config.threads = threads;
  config.chunk = chunk;
  Census_run run = run_census_in(dir, squares, config);
  std::string result = run.out + without_census_line(run.err);
  for (const std::string& f : split_lines(run_in(dir, "ls").out))
    if (f.rfind("out_", 0) == 0) result += f + "\n" + read_file(dir + "/" + f);
  return result;
}

// Relabels the symbols of s so that its first row reads 0 to 9.
Square first_row_in_order(const Square& s) {
  uint8_t name[10];
  for (int c = 0; c < 10; c++) name[s[c]] = static_cast<uint8_t>(c);
  Square out;
  for (int i = 0; i < 100; i++) out[i] = name[s[i]];
  return out;
}

// Relabels the symbols of s so that its first cell holds 9.
Square first_symbol_nine(const Square& s) {
  Square out;
  for (int i = 0; i < 100; i++) out[i] = s[i] == s[0] ? 9 : s[i] == 9 ? s[0] : s[i];
  return out;
}

TEST(Census, ResultsDoNotDependOnWorkersOrChunks) {
  std::vector<Square> fixture = read_squares(data_path("odls_fixture.txt"));
  fixture.push_back(cyclic_square());
  // Transversal-rich squares that sort before all the random ones: the
  // costly squares come first.
  std::vector<Square> costly_first;
  std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  for (size_t i = 0; i < 400; i += 5) costly_first.push_back(first_row_in_order(brown[i]));
  for (size_t i = 0; i < 200; i++) costly_first.push_back(first_symbol_nine(random[i]));
  costly_first.push_back(cyclic_square());
  for (const auto* squares : {&fixture, &costly_first}) {
    std::string one = census_bytes(*squares, 1, 0, scratch_dir("workers_1"));
    for (uint32_t threads : {2u, 3u, 8u})
      for (uint32_t chunk : {0u, 1u, 7u})
        EXPECT_EQ(census_bytes(*squares, threads, chunk, scratch_dir("workers_n")), one)
            << threads << " workers, chunk " << chunk;
  }
}

// Helpers in this process, as a cluster's ranks would be: they take
// squares from the census's counter on its serving thread, a few at a
// time, and hand back their records.  Records handed back twice, or that
// cannot be results, are refused whole.
class Helpers_here : public Census_helpers {
 public:
  uint32_t workers(size_t, uint32_t) override { return 1; }
  void serve(Census_feed& feed) override {
    Square_census one(feed.trans_limit());
    MateList mates;
    std::vector<uint64_t> positions;
    while (!feed.stopping()) {
      positions.clear();
      feed.claim(3, positions);
      if (positions.empty()) break;
      std::string records, forged;
      for (const uint32_t position : positions) {
        const int32_t transversals = one.find_mates(feed.square(position), mates);
        encode_record(position, transversals, mates, records);
        // The same square said to have one more transversal and its own
        // square for a mate: a record that cannot be a result.
        MateList wrong = mates;
        wrong.push_back(feed.square(position));
        encode_record(position, transversals + 1, wrong, forged);
      }
      if (!refused_forged_ && is_dlk(feed.square(positions[0]))) {
        refused_forged_ = true;
        EXPECT_FALSE(feed.take_results(forged.data(), forged.size()));
      }
      // A square that was not handed out is refused too.
      if (!refused_unclaimed_) {
        std::string unclaimed;
        const uint32_t other = positions[0] == 0 ? 1 : 0;
        encode_record(other, -1, MateList(), unclaimed);
        refused_unclaimed_ = true;
        EXPECT_FALSE(feed.take_results(unclaimed.data(), unclaimed.size()));
      }
      EXPECT_TRUE(feed.take_results(records.data(), records.size()));
      if (!refused_twice_) {
        refused_twice_ = true;
        EXPECT_FALSE(feed.take_results(records.data(), records.size()));
      }
      taken_ += positions.size();
    }
  }
  size_t taken_ = 0;
  bool refused_forged_ = false, refused_twice_ = false, refused_unclaimed_ = false;
};

TEST(Census, HelpersGiveTheFilesAndJournalOfLocalWorkers) {
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  squares.push_back(cyclic_square());
  Census_config config;
  config.threads = 1;
  const std::string alone_dir = scratch_dir("helpers_alone");
  Census_run alone = run_census_in(alone_dir, squares, config);
  ASSERT_EQ(alone.code, 0);
  const std::string helped_dir = scratch_dir("helpers_here");
  Helpers_here helpers;
  Census_run helped = run_census_in(helped_dir, squares, config, true, &helpers);
  ASSERT_EQ(helped.code, 0);
  EXPECT_GT(helpers.taken_, 0u);
  EXPECT_TRUE(helpers.refused_forged_);
  EXPECT_EQ(helped.out, alone.out);
  EXPECT_EQ(files_of(helped_dir), files_of(alone_dir));
  EXPECT_EQ(split_lines(helped.err).front(), "dravex " DRAVEX_VERSION ": census of " +
                                                 std::to_string(squares.size()) + " squares on 2 workers");

  // Stopped part-way, the journal holds each record once, refused ones
  // never: the resumed census ends with the same files.
  const std::string dir = scratch_dir("helpers_stopped");
  Helpers_here stopped_helpers;
  Census_run stopped = run_census_in(dir, squares, config, true, &stopped_helpers, 40);
  EXPECT_EQ(stopped.code, 130);
  Census_run resumed = run_census_in(dir, squares, config);
  EXPECT_EQ(resumed.code, 0);
  EXPECT_EQ(resumed.out, alone.out);
  EXPECT_EQ(files_of(dir), files_of(alone_dir));
}

TEST(Census, StopKnowsItsReason) {
  SquareSet squares;
  for (const Square& s : read_squares(data_path("random_dls_2k.txt"))) squares.insert(s);
  Census_config config;
  config.threads = 2;
  Stop stop_after_10;
  stop_after_10.after_squares(10);
  Census stopped(squares, config, stop_after_10);
  stopped.run(nullptr, nullptr);
  EXPECT_EQ(stopped.stop().reason, Stop_reason::stop_after);
  EXPECT_EQ(stopped.stop().signal, SIGINT);
  EXPECT_FALSE(stopped.complete());
  EXPECT_GE(stopped.done(), 10u);
  EXPECT_LT(stopped.done(), squares.size());

  // Asked by its caller before it starts: nothing is done, and a later
  // request does not replace the first.
  Stop stop;
  Census asked(squares, config, stop);
  asked.request_stop(Stop_reason::caller);
  asked.request_stop(Stop_reason::other_process, SIGTERM);
  asked.run(nullptr, nullptr);
  EXPECT_EQ(asked.stop().reason, Stop_reason::caller);
  EXPECT_EQ(asked.stop().signal, 0);
  EXPECT_EQ(asked.done(), 0u);
}

// The handlers the mains install: a signal asks the stop only while a
// phase listens, a second one ends the process at once, and outside a
// listening phase a signal has its default action.  Each case runs in a
// child process, so that this process keeps its own handlers.
TEST(Stop, SignalsAskTheStopOnlyWhileItListens) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Stop stop;
        install_stop_handlers(stop);
        std::raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        Stop stop;
        install_stop_handlers(stop);
        {
          Stop::Listening listening(stop);
          std::raise(SIGINT);
          const Census_stop cause = stop.cause();
          if (!stop.requested() || cause.reason != Stop_reason::signal || cause.signal != SIGINT)
            std::exit(1);
          std::raise(SIGTERM);  // the second: the process ends at once
        }
        std::exit(2);
      },
      testing::ExitedWithCode(128 + SIGTERM), "");
  EXPECT_EXIT(
      {
        // A stop asked for first keeps its reason; the signal still counts
        // as the first, and the process goes on.
        Stop stop;
        install_stop_handlers(stop);
        stop.request(Stop_reason::caller);
        {
          Stop::Listening listening(stop);
          std::raise(SIGINT);
        }
        std::exit(stop.cause().reason == Stop_reason::caller ? 3 : 1);
      },
      testing::ExitedWithCode(3), "");
}

TEST(Census, BestMatePairCountsTheDistinctPairsOfTheClosestTwo) {
  // Hand-checked: the addition table C, C with every symbol x as x + 1,
  // and D(r, c) = r + 3c.  C and its relabelling form 10 pairs (x, x + 1);
  // C and D form (a, a + 2c): 10 values of a, 5 of 2c, 50 pairs; so do C + 1
  // and D.  The first of the closest two is kept.
  const Square c = cyclic_square();
  Square shifted, d;
  for (int i = 0; i < 100; i++) {
    shifted[i] = static_cast<uint8_t>((c[i] + 1) % 10);
    d[i] = static_cast<uint8_t>((i / 10 + 3 * (i % 10)) % 10);
  }
  const std::vector<Square> mates{c, shifted, d};
  size_t first = 9, second = 9;
  EXPECT_EQ(best_mate_pair(Squares_view(mates.data(), 3), first, second), 50);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(best_mate_pair(Squares_view(mates.data(), 2), first, second), 10);
  EXPECT_EQ(best_mate_pair(Squares_view(mates.data(), 1), first, second), -1);
  // Orthogonal mates: 100, which would be three mutually orthogonal DLS.
  const std::vector<Square> oeis = read_squares(data_path("oeis_examples.txt"));
  auto engine = std::make_unique<Exact_cover>();
  MateList found;
  engine->search_mate(oeis[0], found);
  ASSERT_EQ(found.size(), 1u);
  const std::vector<Square> pair{oeis[0], found[0]};
  EXPECT_EQ(best_mate_pair(Squares_view(pair.data(), 2), first, second), 100);
}

TEST(Census, WorkersAndChunkSizes) {
  // At least 4 squares a worker; chunks an eighth of a worker's share,
  // from 1 to 32 squares.
  struct Case {
    size_t squares;
    uint32_t threads, workers, chunk;
  } cases[] = {{0, 8, 1, 1},     {7, 8, 1, 1},         {10, 8, 2, 1},  {100, 8, 8, 1},
               {1000, 8, 8, 15}, {100000, 64, 64, 32}, {100, 0, 1, 12}};
  for (const Case& c : cases) {
    const uint32_t workers = census_workers(c.threads, c.squares);
    EXPECT_EQ(workers, c.workers) << c.squares;
    EXPECT_EQ(census_chunk(c.squares, workers), c.chunk) << c.squares;
  }
  // And the census's own choice of workers, as its start line tells it.
  std::vector<Square> all = read_squares(data_path("random_dls_2k.txt"));
  all.resize(10);
  Census_config config;
  config.threads = 8;
  Census_run run = run_census_in(scratch_dir("workers"), all, config, false);
  EXPECT_EQ(split_lines(run.err).front(), "dravex " DRAVEX_VERSION ": census of 10 squares on 2 workers");
  all.resize(1);
  run = run_census_in(scratch_dir("workers_one"), all, config, false);
  EXPECT_EQ(split_lines(run.err).front(), "dravex " DRAVEX_VERSION ": census of 1 square on 1 worker");
}

TEST(Progress, LineIsComposedPieceByPiece) {
  EXPECT_EQ(progress_line(400, 3200, 400, 100, 8), "Progress:  12.5%    4/s * 8 threads\n");
  EXPECT_EQ(progress_line(3200, 3200, 2800, 2, 2), "Progress: 100.0% 1400/s * 2 threads\n");
  EXPECT_EQ(progress_line(1, 3, 123456, 1, 16), "Progress:  33.3% 123456/s * 16 threads\n");
}

TEST(Progress, FirstLineAfterFiveSecondsThenEvery400SquaresAnd30Seconds) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A census that began 100 seconds ago, 200 squares from the journal: the
  // first square done brings the first line.
  Census_lines lines(max_trans, now - 100, nullptr, Progress_cadence());
  testing::internal::CaptureStderr();
  lines.started(3200, 200, 8);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dravex " DRAVEX_VERSION ": census of 3200 squares on 8 workers\n");
  testing::internal::CaptureStderr();
  lines.finished(0, 100, 400);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.substr(0, 17), "Progress:  12.5% ");
  // 200 squares of this run in 100 seconds: 2 a second, 2800 to go.
  EXPECT_EQ(line.substr(line.find(" threads")),
            " threads, 400/3200 squares, 2 squares/s, 0:01:40 elapsed, ETA 0:23:20\n");
  // The next 800 squares come within 30 seconds: no line.
  testing::internal::CaptureStderr();
  for (uint32_t done = 401; done <= 1200; done++) lines.finished(done, 100, done);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A census that has just begun: nothing in its first 5 seconds.
  Census_lines young(max_trans, now, nullptr, Progress_cadence());
  testing::internal::CaptureStderr();
  young.started(3200, 0, 1);
  for (uint32_t done = 1; done <= 1000; done++) young.finished(done, 100, done);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "dravex " DRAVEX_VERSION ": census of 3200 squares on 1 worker\n");
}

TEST(Progress, ATerminalGetsALineEveryFiveSecondsWhateverTheSquares) {
  int64_t now = 1000000;
  Progress_cadence terminal;
  terminal.seconds = 4;
  terminal.squares = 0;
  terminal.clock = [&] { return now; };
  Progress_cadence log = terminal;
  log.seconds = 29;
  log.squares = 399;
  // Seconds after the start at which a line came, with a square done
  // every second.
  auto lines_at = [&](const Progress_cadence& cadence) {
    now = 1000000;
    Census_lines lines(max_trans, now, nullptr, cadence);
    std::vector<int64_t> at;
    testing::internal::CaptureStderr();
    lines.started(3200, 0, 2);
    std::string before = testing::internal::GetCapturedStderr();
    for (uint32_t done = 1; done <= 40; done++) {
      now++;
      testing::internal::CaptureStderr();
      lines.finished(done, 100, done);
      if (!testing::internal::GetCapturedStderr().empty()) at.push_back(now - 1000000);
    }
    return at;
  };
  EXPECT_EQ(lines_at(terminal), (std::vector<int64_t>{5, 10, 15, 20, 25, 30, 35, 40}));
  // A log waits for 400 squares as well.
  EXPECT_EQ(lines_at(log), (std::vector<int64_t>{5}));
}

TEST(Progress, ClockTimes) {
  EXPECT_EQ(clock_time(0), "0:00:00");
  EXPECT_EQ(clock_time(59), "0:00:59");
  EXPECT_EQ(clock_time(3600 + 61), "1:01:01");
  EXPECT_EQ(clock_time(100 * 3600), "100:00:00");
  EXPECT_EQ(progress_tail(5, 10, 0, 7), ", 5/10 squares, 0 squares/s, 0:00:07 elapsed, ETA -:--:--");
}

}  // namespace
