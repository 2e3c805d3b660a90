// dravex-gen: DLS, distinct, Brown where asked, and the same bytes from
// the same seed.
#include <gtest/gtest.h>

#include <set>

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

TEST(Generator, BadCommandLinesFailWithUsage) {
  const std::string dir = scratch_dir("generator_cli");
  for (const char* args : {"-n", "-n x", "-n -3", "--seed", "--seed 1e9", "-x", "file.txt"}) {
    const RunResult r = run_in(dir, gen() + " " + args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_NE(r.err.find("dravex-gen [-n COUNT] [--seed S] [--brown]\n"), std::string::npos) << args;
  }
  EXPECT_EQ(run_in(dir, gen() + " -n 0").out, "");
}

}  // namespace
