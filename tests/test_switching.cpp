// Cycle switching against a brute force: every smallest closed set of
// columns (rows, or rows of two symbols' cells) found by trying every
// subset, switched, gives the same squares as each_switch, each a Latin
// square; and the kinds of --switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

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

}  // namespace
