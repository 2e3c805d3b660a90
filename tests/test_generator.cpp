// dravex-gen: DLS, distinct, Brown where asked, and the same bytes from
// the same seed.
#include <gtest/gtest.h>

#include <set>

#include "generator.h"
#include "helpers.h"

using namespace testing_helpers;

namespace {

std::string gen() { return DRAVEX_GEN_BIN; }

// A Brown square: cell (i, 9 - j) holds 9 minus cell (i, j), and its rows
// pair up, row q(i) being row i reversed, q(i) never i or 9 - i.
bool plainly_brown(const Square& s) {
  for (int i = 0; i < 10; i++)
    for (int j = 0; j < 10; j++)
      if (s[10 * i + 9 - j] != 9 - s[10 * i + j]) return false;
  std::set<int> partnered;
  for (int i = 0; i < 10; i++) {
    int partner = -1;
    for (int k = 0; k < 10; k++) {
      bool reversed = true;
      for (int j = 0; j < 10 && reversed; j++) reversed = s[10 * k + 9 - j] == s[10 * i + j];
      if (reversed) partner = k;
    }
    if (partner < 0 || partner == i || partner == 9 - i) return false;
    partnered.insert(partner);
  }
  return partnered.size() == 10;
}

TEST(Generator, FingerprintsTellRepeatsInAFewBytesASquare) {
  // Squares that differ in one cell or two, as near as squares come.
  Square_fingerprints had;
  auto nth = [](uint32_t n) {
    Square s{};
    for (int k = 0; k < 6; k++)
      s[static_cast<size_t>(17 * k) % 100] = static_cast<uint8_t>((n >> (4 * k)) % 16);
    return s;
  };
  const uint32_t count = 300000;
  for (uint32_t n = 0; n < count; n++) ASSERT_TRUE(had.insert(nth(n))) << n;
  for (uint32_t n = 0; n < count; n += 7) ASSERT_FALSE(had.insert(nth(n))) << n;
  EXPECT_EQ(had.size(), count);
  const double per_square = static_cast<double>(had.bytes()) / count;
  EXPECT_GE(per_square, 10.0);
  EXPECT_LE(per_square, 22.0);
}

TEST(Generator, DistinctDlsTheSameFromTheSameSeed) {
  const std::string dir = scratch_dir("generator");
  for (const std::string brown : {"", " --brown"}) {
    const RunResult a = run_in(dir, gen() + " -n 300 --seed 9" + brown);
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(a.err, "");
    const std::vector<std::string> lines = split_lines(a.out);
    ASSERT_EQ(lines.size(), 300u) << brown;
    std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), 300u) << brown;
    for (const std::string& line : lines) {
      ASSERT_EQ(line.size(), 100u);
      const Square s = read_squares_text(line).at(0);
      EXPECT_TRUE(plainly_dlk(s)) << line;
      if (!brown.empty()) {
        EXPECT_TRUE(plainly_brown(s)) << line;
      }
    }
    // The same seed, the same bytes; another seed, other squares.
    EXPECT_EQ(run_in(dir, gen() + " -n 300 --seed 9" + brown).out, a.out);
    EXPECT_NE(run_in(dir, gen() + " -n 300 --seed 10" + brown).out, a.out);
    // A shorter run is the start of a longer one.
    EXPECT_EQ(run_in(dir, gen() + " -n 20 --seed 9" + brown).out, a.out.substr(0, 20 * 101));
  }
  // What seed 1 gives, on any machine.
  EXPECT_EQ(run_in(dir, gen() + " --seed 1").out,
            "305796124801836729545471289603934581072617620348952806497531652974831086105234794298305167793415"
            "6082\n");
  EXPECT_EQ(run_in(dir, gen() + " --seed 1 --brown").out,
            "682509471305167238494798631025948327615073408195623174905286193745260826591804375201368974806254"
            "7391\n");
}

// Whether L(rows[i], cols[j]) = symbols[L(i, j)] for every cell, the
// three permutations written as digits.
bool plainly_symmetric(const Square& s, const std::string& rows, const std::string& cols,
                       const std::string& symbols) {
  for (int i = 0; i < 10; i++)
    for (int j = 0; j < 10; j++)
      if (s[10 * (rows[i] - '0') + (cols[j] - '0')] != symbols[s[10 * i + j]] - '0') return false;
  return true;
}

TEST(Generator, SquaresWithASymmetryOrWhyThereAreNone) {
  const std::string dir = scratch_dir("generator_symmetry");
  struct Case {
    const char *rows, *cols, *symbols;
  } found[] = {
      {"0123456789", "9876543210", "9876543210"},  // horizontally symmetric, as Brown squares are
      {"8754329106", "9876543210", "0123456789"},  // rows in pairs, one the other reversed
  };
  for (const Case& c : found) {
    const std::string symmetry = std::string(c.rows) + ":" + c.cols + ":" + c.symbols;
    const RunResult r = run_in(dir, gen() + " -n 50 --seed 3 --symmetry " + symmetry);
    ASSERT_EQ(r.code, 0) << symmetry << "\n" << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 50u) << symmetry;
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 50u) << symmetry;
    for (const std::string& line : lines) {
      const Square s = read_squares_text(line).at(0);
      EXPECT_TRUE(plainly_dlk(s)) << line;
      EXPECT_TRUE(plainly_symmetric(s, c.rows, c.cols, c.symbols)) << symmetry << " " << line;
    }
    EXPECT_EQ(run_in(dir, gen() + " -n 50 --seed 3 --symmetry " + symmetry).out, r.out) << symmetry;
  }
  // The identity asks nothing: the squares of a run without a symmetry.
  EXPECT_EQ(run_in(dir, gen() + " -n 200 --seed 4 --symmetry 0123456789:0123456789:0123456789").out,
            run_in(dir, gen() + " -n 200 --seed 4").out);
  // No DLS has these: a square that is its own relabelling by a symbol
  // swap; an orbit of two cells on which a cycle of ten symbols cannot
  // come back.
  for (const std::string symmetry :
       {"0123456789:0123456789:1023456789", "9876543210:9876543210:1234567890"}) {
    const RunResult r = run_in(dir, gen() + " -n 3 --symmetry " + symmetry);
    EXPECT_EQ(r.code, 1) << symmetry;
    EXPECT_EQ(r.out, "") << symmetry;
    EXPECT_EQ(r.err, "No DLS of order 10 has the symmetry " + symmetry + "\n");
  }
}

TEST(Generator, BlocksOnThreadsGiveTheSameSquaresWhateverTheirNumber) {
  const std::string dir = scratch_dir("generator_blocks");
  // 300 squares span five blocks of 64, the last one part-taken.
  for (const std::string kind : {"", " --brown", " --symmetry 0123456789:9876543210:9876543210"}) {
    const std::string run = gen() + " -n 300 --seed 7" + kind;
    const RunResult one = run_in(dir, run + " -j 1");
    ASSERT_EQ(one.code, 0) << kind << "\n" << one.err;
    const std::vector<std::string> lines = split_lines(one.out);
    ASSERT_EQ(lines.size(), 300u) << kind;
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 300u) << kind;
    for (const std::string& line : lines) {
      const Square s = read_squares_text(line).at(0);
      ASSERT_TRUE(plainly_dlk(s)) << kind << " " << line;
      if (kind == " --brown") {
        ASSERT_TRUE(plainly_brown(s)) << line;
      }
      if (kind.find("symmetry") != std::string::npos) {
        ASSERT_TRUE(plainly_symmetric(s, "0123456789", "9876543210", "9876543210")) << line;
      }
    }
    for (const char* threads : {" -j 2", " -j 5", " -j 0"})
      EXPECT_EQ(run_in(dir, run + threads).out, one.out) << kind << threads;
    // A shorter run is the start of a longer one; another seed, other squares.
    EXPECT_EQ(run_in(dir, gen() + " -n 100 --seed 7 -j 3" + kind).out, one.out.substr(0, 100 * 101)) << kind;
    EXPECT_NE(run_in(dir, gen() + " -n 300 --seed 8 -j 2" + kind).out, one.out) << kind;
  }
  // A symmetry no DLS has ends the run as it does without -j.
  const RunResult none = run_in(dir, gen() + " -n 3 -j 4 --symmetry 0123456789:0123456789:1023456789");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No DLS of order 10 has the symmetry 0123456789:0123456789:1023456789\n");
}

TEST(Generator, BadCommandLinesFailWithUsage) {
  const std::string dir = scratch_dir("generator_cli");
  for (const char* args :
       {"-n", "-n x", "-n -3", "--seed", "--seed 1e9", "-x", "file.txt", "--symmetry 0123456789:0123456789",
        "--symmetry 0123456789:0123456789:0123456780", "--symmetry 0123456789:0123456789:0123456789:",
        "--symmetry 012345678:90123456789:0123456789", "--symmetry", "-j", "-j x", "-j -1", "-j 4097",
        "--brown --symmetry "
        "0123456789:9876543210:9876543210"}) {
    const RunResult r = run_in(dir, gen() + " " + args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find("dravex-gen [-n COUNT] [--seed S] [--brown]\n"), std::string::npos) << args;
  }
  EXPECT_EQ(run_in(dir, gen() + " -n 0").out, "");
}

}  // namespace
