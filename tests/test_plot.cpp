// scripts/plot_census.py on the census table: its pictures, and the one
// line it gives for a table it cannot read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "helpers.h"

using namespace testing_helpers;

namespace {

// Runs the plotting script as a child process and judges it by its exit code, the exact text on
// stderr and the files it leaves. Each test works in a scratch folder of its own. The first two
// get their tables from a real census run of the dravex program, while the other two write tables
// by hand to reach errors and sizes the fixture does not give. Tests that draw are skipped where
// matplotlib cannot be imported.
TEST(Plot, ScriptDrawsTheCensusAsPngFiles) {
  // The probe uses the same interpreter path as the runs below, so its answer holds for them; a
  // missing interpreter also gives a nonzero status and skips.
  if (std::system("/usr/bin/python3 -c 'import matplotlib' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs Python 3 with matplotlib (Debian: python3-matplotlib)";
  std::string dir = scratch_dir("plot");
  ASSERT_EQ(run_in(dir, "cp '" + data_path("odls_fixture.txt") + "' db.txt").code, 0);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co db.txt").code, 0);
  RunResult r =
      run_in(dir, "/usr/bin/python3 '" SCRIPTS_DIR "/plot_census.py' out_census.tsv --prefix census");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Written file: census_transversals.png\nWritten file: census_mates.png\n");
  for (const char* name : {"/census_transversals.png", "/census_mates.png"}) {
    std::string png = read_file(dir + name);
    // Must stop the test on a short file: substr(12, 4) below throws when the string has fewer
    // than 12 bytes.
    ASSERT_GT(png.size(), 1000u) << name;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    // Bytes 0 to 7 are the signature and 8 to 11 the length of the first chunk, so its type starts
    // at 12.
    EXPECT_EQ(png.substr(12, 4), "IHDR") << name;
  }
}

TEST(Plot, ScriptDrawsTheTypesOfComponentsOfTheGraph) {
  if (std::system("/usr/bin/python3 -c 'import matplotlib' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs Python 3 with matplotlib (Debian: python3-matplotlib)";
  const std::string dir = scratch_dir("plot_graph");
  ASSERT_EQ(run_in(dir, "cp '" + data_path("odls_fixture.txt") + "' db.txt").code, 0);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -cog -d g db.txt").code, 0);
  const std::string script = "/usr/bin/python3 '" SCRIPTS_DIR "/plot_census.py' ";
  // Without --prefix the picture lands beside the table, under the table's name plus _types.
  RunResult r = run_in(dir, script + "g/out_structures.tsv");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Written file: g/out_structures_types.png\n");
  const std::string png = read_file(dir + "/g/out_structures_types.png");
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // An edge to a class the graph does not have: one line, exit 1.
  write_file(dir + "/g/out_graph_edges.tsv", read_file(dir + "/g/out_graph_edges.tsv") + "x\ty\t1\n");
  // Only the structures table is named, yet the edges file next to it is read too. Row 77 is the
  // appended line, so the number moves if the fixture's graph gains or loses an edge.
  r = run_in(dir, script + "g/out_structures.tsv");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "g/out_graph_edges.tsv, row 77: not an edge between its classes\n");
}

// Rows count from the header as row 1, so a bad line after the good one is row 3. There is no
// matplotlib probe here: these errors must come before the script needs it.
TEST(Plot, BadTablesAreNamedByRowAndColumnInOneLine) {
  const std::string dir = scratch_dir("plot_bad");
  const std::string header = "position\tsquare\tdls\ttransversals\tmates\tmate_forms\n";
  const std::string good = "1\t0123\t1\t120\t0\t\n";
  struct Case {
    std::string table, line;
  } cases[] = {
      {header + good + "2\t0123\t1\tmany\t0\t\n", "t.tsv, row 3, column transversals: not a count: 'many'"},
      {header + good + "2\t0123\t1\t\t0\t\n", "t.tsv, row 3, column transversals: empty"},
      {header + "1\t0123\t1\t120\n", "t.tsv, row 2: no column mates"},
      {"position\tsquare\tdls\tmates\n", "t.tsv, row 1: no column transversals"},
      {header + good + "2\t0123\t1\t99999999999999999999\t0\t\n",
       "t.tsv, row 3, column transversals: 99999999999999999999 is too large"},
      {header + good + "2\t0123\t\xff\t1\t0\t\n", "t.tsv, row 3, column 3: not UTF-8 text"},
      {header + "1\t0123\tyes\t1\t0\t\n", "t.tsv, row 2, column dls: not 0 or 1: 'yes'"},
      {"", "t.tsv: empty, no header row"},
  };
  for (const Case& c : cases) {
    write_file(dir + "/t.tsv", c.table);
    const RunResult r = run_in(dir, "/usr/bin/python3 '" SCRIPTS_DIR "/plot_census.py' t.tsv");
    EXPECT_EQ(r.code, 1) << c.line;
    EXPECT_EQ(r.err, c.line + "\n");
  }
  // --help needs no matplotlib.
  const RunResult help = run_in(dir, "/usr/bin/python3 -S '" SCRIPTS_DIR "/plot_census.py' --help");
  // -S keeps the site packages off Python's path, so even an installed matplotlib is out of reach
  // in this run.
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_NE(help.out.find("--format {png,svg,pdf}"), std::string::npos) << help.out;
}

TEST(Plot, LinkAtAPictureIsReplacedAndManyMateCountsAreGrouped) {
  if (std::system("/usr/bin/python3 -c 'import matplotlib' 2>/dev/null") != 0)
    GTEST_SKIP() << "needs Python 3 with matplotlib (Debian: python3-matplotlib)";
  const std::string dir = scratch_dir("plot_link");
  // 3,000 different numbers of mates.
  std::string table = "position\tsquare\tdls\ttransversals\tmates\tmate_forms\n";
  // Mates run from 0 to 2999 without a repeat, while transversals cycle through 100 to 149, 60
  // rows each.
  for (int i = 0; i < 3000; i++)
    table +=
        std::to_string(i + 1) + "\tx\t1\t" + std::to_string(100 + i % 50) + "\t" + std::to_string(i) + "\t\n";
  write_file(dir + "/t.tsv", table);
  write_file(dir + "/victim", "keep");
  ASSERT_EQ(run_in(dir, "ln -s victim p_mates.svg").code, 0);
  // If drawing takes over 120 seconds, timeout ends it with code 124 and the check of the exit
  // code fails.
  const RunResult r = run_in(
      dir, "timeout 120 /usr/bin/python3 '" SCRIPTS_DIR "/plot_census.py' t.tsv --prefix p --format svg");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "Written file: p_transversals.svg\nWritten file: p_mates.svg\n");
  EXPECT_EQ(read_file(dir + "/victim"), "keep");
  struct stat st;
  // lstat looks at the name itself; stat would follow a surviving link to victim, a regular file,
  // and pass.
  ASSERT_EQ(lstat((dir + "/p_mates.svg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(dir + "/p_mates.svg").substr(0, 5), "<?xml");
  // The full listing also shows that no visible temporary file stays behind.
  EXPECT_EQ(run_in(dir, "ls").out, "p_mates.svg\np_transversals.svg\nt.tsv\nvictim\n");
}

}  // namespace
