// Cycle switching against a brute force: every smallest closed set of
// columns (rows, or rows of two symbols' cells) found by trying every
// subset, switched, gives the same squares as each_switch, each a Latin
// square; the classes reached the same from every square of a class; the
// kinds of --switch; and a closure with switches, its files against the
// brute force and against transformed copies of its database.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "dls_form.h"
#include "helpers.h"
#include "switching.h"

using namespace testing_helpers;

namespace {

// The cells of a switch: the positions (within lines a and b, or the rows
// of symbols x and y) that a subset m takes.  A subset is closed when the
// switch keeps every line a permutation; the cycles are the closed subsets
// with no closed non-empty proper subset.
std::vector<unsigned> minimal(const std::vector<unsigned>& closed) {
  std::vector<unsigned> out;
  for (unsigned m : closed) {
    bool least = true;
    for (unsigned k : closed)
      if (k != m && (k & m) == k) least = false;
    if (least) out.push_back(m);
  }
  return out;
}

std::vector<Square> brute_switches(const Square& s, unsigned kinds) {
  std::vector<Square> out;
  for (int kind = 0; kind < 2; kind++) {
    if (!(kinds & (kind == 0 ? switch_rows : switch_columns))) continue;
    auto at = [&](int line, int k) { return kind == 0 ? 10 * line + k : 10 * k + line; };
    for (int a = 0; a < 10; a++)
      for (int b = a + 1; b < 10; b++) {
        std::vector<unsigned> closed;
        for (unsigned m = 1; m < 1024; m++) {
          std::vector<int> in_a, in_b;
          for (int k = 0; k < 10; k++)
            if (m >> k & 1) in_a.push_back(s[at(a, k)]), in_b.push_back(s[at(b, k)]);
          std::sort(in_a.begin(), in_a.end());
          std::sort(in_b.begin(), in_b.end());
          if (in_a == in_b) closed.push_back(m);
        }
        for (unsigned m : minimal(closed)) {
          Square t = s;
          for (int k = 0; k < 10; k++)
            if (m >> k & 1) std::swap(t[at(a, k)], t[at(b, k)]);
          out.push_back(t);
        }
      }
  }
  if (kinds & switch_symbols)
    for (int x = 0; x < 10; x++)
      for (int y = x + 1; y < 10; y++) {
        // A set of rows: their cells of x and y, swapped; closed when the
        // result is Latin.
        std::vector<unsigned> closed;
        std::map<unsigned, Square> result;
        for (unsigned m = 1; m < 1024; m++) {
          Square t = s;
          for (int r = 0; r < 10; r++) {
            if (!(m >> r & 1)) continue;
            for (int c = 0; c < 10; c++) {
              uint8_t& v = t[10 * r + c];
              if (v == x || v == y) v = static_cast<uint8_t>(x + y - v);
            }
          }
          if (plainly_latin(t)) closed.push_back(m), result[m] = t;
        }
        for (unsigned m : minimal(closed)) out.push_back(result[m]);
      }
  return out;
}

std::vector<Square> switches(const Square& s, unsigned kinds) {
  std::vector<Square> out;
  each_switch(s, kinds, [&](const Square& t) { out.push_back(t); });
  return out;
}

TEST(Switching, EveryCycleOnceAsABruteForceFindsThem) {
  std::vector<Square> squares = read_squares(data_path("oeis_examples.txt"));
  const std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  const std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  squares.push_back(brown[0]);
  squares.push_back(random[0]);
  squares.push_back(cyclic_square());
  for (const Square& s : squares)
    for (unsigned kinds : {switch_rows, switch_columns, switch_symbols, switch_all}) {
      std::vector<Square> got = switches(s, kinds), expected = brute_switches(s, kinds);
      for (const Square& t : got) {
        EXPECT_TRUE(plainly_latin(t));
        EXPECT_NE(t, s);
      }
      std::sort(got.begin(), got.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(got, expected) << digits_of(s) << " kinds " << kinds;
    }
}

TEST(Switching, KindsOfTheOption) {
  struct Case {
    const char* text;
    bool ok;
    unsigned kinds;
  };
  for (const Case& c :
       {Case{"row", true, switch_rows}, Case{"column,symbol", true, switch_columns | switch_symbols},
        Case{"symbol,row,column", true, switch_all}, Case{"", false, 0}, Case{"rows", false, 0},
        Case{"row,row", false, 0}, Case{"row,", false, 0}, Case{",row", false, 0}}) {
    unsigned kinds = 0;
    EXPECT_EQ(parse_switch_kinds(c.text, kinds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(kinds, c.kinds) << c.text;
    }
  }
}

// The classes of the DLS one switch away from s, with how many switches
// reach each.
std::map<Square, int> switched_classes(const std::vector<Square>& switched) {
  Dls_canonizer canonizer;
  std::map<Square, int> out;
  for (const Square& t : switched)
    if (plainly_dlk(t)) {
      Square form;
      canonizer.form(t, form);
      out[form]++;
    }
  return out;
}

TEST(Switching, WithEveryKindTheClassesReachedAreTheClassOwn) {
  // Every square of a class reaches the same classes as often.
  std::mt19937 rng(41);
  std::vector<Square> squares = read_squares(data_path("oeis_examples.txt"));
  const std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  for (size_t i = 0; i < brown.size(); i += 400) squares.push_back(brown[i]);
  for (const Square& s : squares) {
    const std::map<Square, int> classes = switched_classes(switches(s, switch_all));
    EXPECT_EQ(switched_classes(switches(random_dls_image(s, rng), switch_all)), classes) << digits_of(s);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t brute_step = 16;
#else
constexpr size_t brute_step = 4;
#endif

TEST(Switching, AClosureWithSwitchesAgreesWithABruteForce) {
  // The fixture's squares with mates, and transformed, relabelled and
  // shuffled copies of them: two rounds with switches give the same files.
  const std::string dir = scratch_dir("switch_closure");
  write_file(dir + "/all.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d census all.txt").code, 0);
  std::mt19937 rng(7);
  std::string copies;
  std::vector<Square> with_mates = read_squares(dir + "/census/out_kf_2.txt");
  for (const char* more : {"/census/out_kf_4.txt", "/census/out_kf_6.txt"})
    for (const Square& s : read_squares(dir + more)) with_mates.push_back(s);
  std::shuffle(with_mates.begin(), with_mates.end(), rng);
  std::string db;
  for (const Square& s : with_mates) {
    db += digits_of(s) + "\n";
    copies += digits_of(random_dls_image(s, rng)) + "\n";
  }
  write_file(dir + "/db.txt", db);
  write_file(dir + "/copies.txt", copies);
  const RunResult r = run_in(dir, dravex_bin() + " -c --closure=2 --switch -o --no-store -d a db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(run_in(dir, dravex_bin() + " -c --closure=2 --switch -o --no-store -j 1 -d b copies.txt").code,
            0);
  for (const char* file : {"out_graph_edges.tsv", "out_graph_vertices.tsv", "out_graph_switches.tsv",
                           "out_classes.tsv", "out_triples.tsv", "out_closure_db.txt"})
    EXPECT_TRUE(read_file(dir + "/a/" + file) == read_file(dir + "/b/" + file)) << file;

  // The switches of each class, as the brute force switches its form.
  std::map<std::string, std::map<std::string, std::string>> rows;
  std::string last;
  for (const std::vector<std::string>& row : rows_of(dir + "/a/out_graph_switches.tsv")) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_LT(last, row[0] + row[1]) << "sorted, each pair once";
    last = row[0] + row[1];
    rows[row[0]][row[1]] = row[2];
  }
  std::map<std::string, std::vector<std::string>> vertex;
  uint64_t by_switch = 0;
  for (const std::vector<std::string>& row : rows_of(dir + "/a/out_graph_vertices.tsv")) {
    ASSERT_EQ(row.size(), 6u);
    vertex[row[0]] = row;
    by_switch += row[5] == "switch";
    EXPECT_EQ(row[5] == "database", row[1] == "1") << row[0];
  }
  std::set<std::string> reached;
  for (const auto& [a, to] : rows)
    for (const auto& [b, n] : to) reached.insert(b);
  size_t checked = 0;
  for (const auto& [name, row] : vertex) {
    const bool mates = !row[3].empty() && row[3] != "0";
    if (row[5] == "switch") {
      EXPECT_EQ(reached.count(name), 1u) << name;
    }
    if (!mates) {
      EXPECT_EQ(rows.count(name), 0u) << name << " has no mate, and no switches";
      continue;
    }
    if (checked++ % brute_step != 0) continue;
    std::map<std::string, std::string> expected;
    for (const auto& [form, n] : switched_classes(brute_switches(read_squares_text(name)[0], switch_all)))
      expected[digits_of(form)] = std::to_string(n);
    const std::map<std::string, std::string> got = rows.count(name) != 0 ? rows[name] : decltype(got){};
    EXPECT_EQ(got, expected) << name;
  }
  EXPECT_GT(checked, 4 * brute_step);
  // The round lines' new classes by switching are the classes so reached.
  uint64_t said = 0;
  for (const std::string& line : split_lines(r.err)) {
    const size_t at = line.find("; switching: ");
    if (line.rfind("Closure round ", 0) == 0) {
      ASSERT_NE(at, std::string::npos) << line;
      said += std::stoull(line.substr(at + 13));
    }
  }
  EXPECT_EQ(said, by_switch) << r.err;
}

}  // namespace
