// The canonizer: its tables against their rules, the worked examples, and
// invariance under every paratopy, the property stored results rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "exact_cover.h"
#include "helpers.h"
#include "internals.h"
#include "kanon.h"

using namespace testing_helpers;
using K = Kanonizator_lk;
using Probe = Kanonizator_probe;

namespace {

using P = std::array<int, 10>;

P line_of(int t) {
  P p;
  for (int i = 0; i < 10; i++) p[i] = K::line[t][i];
  return p;
}

P compose(const P& a, const P& b) {  // a after b
  P c;
  for (int i = 0; i < 10; i++) c[i] = a[b[i]];
  return c;
}

// Sorted cycle lengths, computed plainly.
std::vector<int> cycle_lengths(const P& p) {
  std::vector<int> lengths;
  bool seen[10] = {};
  for (int i = 0; i < 10; i++) {
    if (seen[i]) continue;
    int n = 0;
    // Walks one cycle from i until it comes back to a seen element. A fixed point gives length 1,
    // so a permutation without fixed points has no 1 in its list. {1,0,3,4,5,2,7,8,9,6} gives 2 4
    // 4.
    for (int x = i; !seen[x]; x = p[x]) seen[x] = true, n++;
    lengths.push_back(n);
  }
  std::sort(lengths.begin(), lengths.end());
  return lengths;
}

Square from_rows(const char* text) { return square_from_rows({text}); }

Square addition_table() { return cyclic_square(); }

// The dihedral group of order 10: i + 5j stands for r^i s^j, s r = r^-1 s.
Square dihedral_table() {
  Square s;
  for (int x = 0; x < 10; x++)
    for (int y = 0; y < 10; y++) {
      int a = x % 5, b = x / 5, c = y % 5, d = y / 5;
      // Passing r^c across s turns it into r^-c, hence the sign chosen by b. a - c can be as low
      // as -4 and % keeps the sign in C++, so 5 is added before the second %. For x = 6, y = 3: 1
      // - 3 = -2 becomes 3, j is 1, and the product is 8.
      int i = ((a + (b ? -c : c)) % 5 + 5) % 5, j = (b + d) % 2;
      s[10 * x + y] = static_cast<uint8_t>(i + 5 * j);
    }
  return s;
}

// The invariant array, correspondence and selection of a square, as init
// computes them.
struct Analysis {
  // inv is indexed by sorted position: view, row, then nine types. corr leads from those positions
  // back to the original view and row numbers.
  Probe::Invariants inv;
  Probe::sootv corr;
  int32_t sel;
};

// Runs the steps in the order they depend on each other: the two further views are made from the
// input, the invariants from the three views, the selection from the invariants. The view pointers
// refer to locals, so they hold only during this call.
Analysis analyse(K& k, const Square& in) {
  Square v1, v2;
  Probe::make_views(in, v1, v2);
  const Square* const views[3] = {&in, &v1, &v2};
  Analysis a;
  Probe::get_invar(k, views, a.inv, a.corr);
  a.sel = Probe::analiz(k, a.inv);
  return a;
}

TEST(KanonTables, AgreeWithTheirRules) {
  for (int t = 0; t < 12; t++) {
    P line = line_of(t);

    for (int i = 0; i < K::ch_sdv[t]; i++) {
      const auto& row = K::sdvig[K::ind_sdv[t] + i];
      P s;
      for (int x = 0; x < 10; x++) s[x] = row[x];
      // Shift i is the one that takes 0 to i, so no two shifts of a type can be equal.
      EXPECT_EQ(s[0], i);
      EXPECT_EQ(compose(s, line), compose(line, s)) << "type " << t << " shift " << i;
    }
    std::set<P> block;
    // ukaz[t] holds the index of the type's first entry in trans and the number of its entries.
    for (int e = K::ukaz[t][0]; e < K::ukaz[t][0] + K::ukaz[t][1]; e++) {
      const auto& entry = K::trans[e];
      P pi, inv;
      // An entry is twenty values: the permutation, then its inverse. Both products are checked
      // below, so neither half can be changed alone.
      for (int x = 0; x < 10; x++) pi[x] = entry[x], inv[x] = entry[10 + x];
      P id;
      for (int x = 0; x < 10; x++) id[x] = x;
      EXPECT_EQ(compose(pi, inv), id);
      EXPECT_EQ(compose(inv, pi), id);
      // A permutation that commutes with the line and fixes 0 must fix the whole cycle of 0. In
      // type 0 that cycle is 0 1, so both stay put while the other four pairs may move.
      EXPECT_EQ(pi[0], 0);
      EXPECT_EQ(pi[1], 1);
      EXPECT_EQ(compose(pi, line), compose(line, pi)) << "entry " << e;
      // The block starts with the identity, so the first entry of a type leaves a form's layout
      // unchanged.
      if (e == K::ukaz[t][0]) {
        EXPECT_EQ(pi, id);
      }
      block.insert(pi);
    }
    EXPECT_EQ(static_cast<int>(block.size()), K::ukaz[t][1]) << "entries repeat in type " << t;
  }
  // Entries quoted with the table, wherever they stand in their blocks.
  auto in_block = [](int t, P pi) {
    // Only the first ten values of an entry are compared; the inverse after them was checked
    // above.
    for (int e = K::ukaz[t][0]; e < K::ukaz[t][0] + K::ukaz[t][1]; e++)
      if (std::equal(pi.begin(), pi.end(), K::trans[e].begin())) return true;
    return false;
  };
  EXPECT_TRUE(in_block(0, {0, 1, 3, 2, 5, 4, 6, 7, 8, 9}));
  EXPECT_TRUE(in_block(1, {0, 1, 2, 3, 4, 5, 7, 8, 9, 6}));
  EXPECT_TRUE(in_block(2, {0, 1, 2, 3, 5, 6, 4, 8, 9, 7}));
  EXPECT_TRUE(in_block(6, {0, 1, 3, 4, 5, 6, 7, 8, 9, 2}));
}

TEST(KanonTables, EveryPermutationCommutingWithALineIsAShiftAfterAnEntry) {
  // Brute force over all permutations, once: the centraliser of line[t] is
  // exactly {shift i after entry e}, each once, and its size is the type's
  // weight.  (How the tables fit together is checked at compile time.)
  std::vector<std::set<P>> centraliser(12);
  P p;
  // next_permutation visits all 10! orders only when it starts from the sorted one, and the do
  // loop tests that first one, the identity, before stepping on.
  for (int i = 0; i < 10; i++) p[i] = i;
  std::vector<P> lines;
  for (int t = 0; t < 12; t++) lines.push_back(line_of(t));
  do {
    for (int t = 0; t < 12; t++)
      if (compose(p, lines[t]) == compose(lines[t], p)) centraliser[t].insert(p);
  } while (std::next_permutation(p.begin(), p.end()));
  for (int t = 0; t < 12; t++) {
    std::set<P> made;
    for (int i = 0; i < K::ch_sdv[t]; i++)
      for (int e = K::ukaz[t][0]; e < K::ukaz[t][0] + K::ukaz[t][1]; e++) {
        P shift, pi;
        for (int x = 0; x < 10; x++) shift[x] = K::sdvig[K::ind_sdv[t] + i][x], pi[x] = K::trans[e][x];
        // The entry goes first and fixes 0, so the product takes 0 to i, the number of the shift.
        // Products of different shifts therefore differ, and within one shift distinct entries
        // keep them apart.
        made.insert(compose(shift, pi));
      }
    EXPECT_EQ(made, centraliser[t]) << "type " << t;
    // For type 0, five 2-cycles, the size is 2^5 x 5! = 3840: each pair can be turned and the five
    // pairs permuted.
    EXPECT_EQ(static_cast<long>(centraliser[t].size()), K::ves[t]) << "type " << t;
  }
}

// Runs get_type over every permutation without fixed points and compares it with the plain cycle
// lengths. The totals are a second check: the permutations of one cycle type number 10! divided by
// the size of the centraliser, so type 0 must occur 3628800 / 3840 = 945 times.
TEST(RowPairType, CountsOverAllDerangementsMatchTheCycleTypes) {
  K k;
  std::map<std::vector<int>, int> type_of;
  for (int t = 0; t < 12; t++) type_of[cycle_lengths(line_of(t))] = t;
  long count[12] = {};
  P p;
  for (int i = 0; i < 10; i++) p[i] = i;
  do {
    bool fixed = false;
    for (int i = 0; i < 10; i++) fixed = fixed || p[i] == i;
    // In a do loop, continue jumps to the condition, so the next permutation is still made.
    if (fixed) continue;
    uint8_t q[10];
    for (int i = 0; i < 10; i++) q[i] = static_cast<uint8_t>(p[i]);
    int t = Probe::get_type(k, q);
    // An ASSERT, so that one wrong type ends the test instead of printing a failure for up to
    // 1,334,961 permutations.
    ASSERT_EQ(t, type_of.at(cycle_lengths(p)));
    count[t]++;
  } while (std::next_permutation(p.begin(), p.end()));
  for (int t = 0; t < 12; t++) EXPECT_EQ(count[t], 3628800 / K::ves[t]) << "type " << t;
}

TEST(RowPairType, WorkedExamples) {
  K k;
  struct Case {
    std::array<uint8_t, 10> p;
    int type;
  } cases[] = {
      {{1, 2, 3, 0, 5, 6, 7, 4, 9, 8}, 5},  {{1, 0, 3, 4, 5, 2, 7, 8, 9, 6}, 5},
      {{1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, 10}, {{1, 0, 3, 4, 2, 6, 7, 8, 9, 5}, 4},
      {{1, 2, 3, 0, 5, 6, 7, 8, 9, 4}, 9},  {{1, 2, 3, 4, 5, 0, 7, 8, 9, 6}, 9},
  };
  for (const Case& c : cases) {
    uint8_t q[10];
    std::copy(c.p.begin(), c.p.end(), q);
    EXPECT_EQ(Probe::get_type(k, q), c.type);
  }
  for (int t = 0; t < 12; t++) {
    uint8_t q[10];
    for (int i = 0; i < 10; i++) q[i] = static_cast<uint8_t>(K::line[t][i]);
    EXPECT_EQ(Probe::get_type(k, q), t);
  }
}

// In the addition table, rows that differ by 5 give five 2-cycles (type 0), by another even number
// two 5-cycles (type 10), by another odd number one 10-cycle (type 11). In the dihedral table the
// five reflections give type 0 and the four rotations type 10. The type selected has the smaller
// count times weight: 4 x 10 for type 11 against 4 x 50 for type 10 in the first table, 4 x 50
// against 5 x 3840 in the second.
TEST(Invariants, OfTheWorkedExamples) {
  K k;
  struct Case {
    Square s;
    std::array<uint8_t, 9> row;
    uint32_t selection;
    int forms;
  } cases[] = {
      {addition_table(), {0, 10, 10, 10, 10, 11, 11, 11, 11}, 0x030A540Bu, 2400},
      {dihedral_table(), {0, 0, 0, 0, 0, 10, 10, 10, 10}, 0x030A540Au, 2400},
  };
  for (const Case& c : cases) {
    Analysis a = analyse(k, c.s);
    for (int w = 0; w < 3; w++)
      for (int r = 0; r < 10; r++) EXPECT_TRUE(std::equal(c.row.begin(), c.row.end(), a.inv[w][r]));
    EXPECT_EQ(static_cast<uint32_t>(a.sel), c.selection);
    // The low byte of the selection is the type, and init returns it: 0x0B is 11, 0x0A is 10.
    EXPECT_EQ(Probe::init(k, c.s), static_cast<int>(c.selection & 255));
    // Three views, ten rows and four partners make 120 choices; the 2400 forms are 20 for each of
    // them.
    EXPECT_EQ(Probe::form_count(k), c.forms);
  }
  // All 2400 forms of the addition table are the table itself.
  Probe::init(k, addition_table());
  for (const Square& f : Probe::forms(k)) ASSERT_EQ(f, addition_table());
}

TEST(Invariants, CorrespondenceIsConsistent) {
  K k;
  for (const Square& s : read_squares(data_path("odls_fixture.txt"))) {
    Analysis a = analyse(k, s);
    std::set<int> views(a.corr.views, a.corr.views + 3);
    EXPECT_EQ(views.size(), 3u);
    for (int w = 0; w < 3; w++) {
      if (w) {
        // The 90 bytes are one view: ten rows of nine types. Equal views are allowed, so the order
        // is not strict.
        EXPECT_LE(std::memcmp(a.inv[w - 1], a.inv[w], 90), 0);
      }
      int v = a.corr.views[w];
      std::set<int> rows(a.corr.rows[v], a.corr.rows[v] + 10);
      EXPECT_EQ(rows.size(), 10u);
      for (int r = 0; r < 10; r++) {
        if (r) {
          EXPECT_LE(std::memcmp(a.inv[w][r - 1], a.inv[w][r], 9), 0);
        }
        EXPECT_TRUE(std::is_sorted(a.inv[w][r], a.inv[w][r] + 9));
        // Two numberings meet here: inv goes by sorted places w and r, while rows and pairs go by
        // the original view v, and pairs by the original row i as well. Mixing them up would still
        // give indices in range.
        int i = a.corr.rows[v][r];
        // The partners are the nine other rows, each once and never row i itself.
        std::set<int> partners(a.corr.pairs[v][i], a.corr.pairs[v][i] + 9);
        EXPECT_EQ(partners.size(), 9u);
        EXPECT_EQ(partners.count(i), 0u);
      }
    }
  }
}

TEST(Invariants, AreTheSortedCycleTypesOfEveryRowPair) {
  // Computed here from cycle lengths alone, for all three views.
  std::map<std::vector<int>, int> type_of;
  for (int t = 0; t < 12; t++) type_of[cycle_lengths(line_of(t))] = t;
  K k;
  std::vector<Square> squares = read_squares(data_path("random_dls_2k.txt"));
  squares.resize(200);
  squares.push_back(dihedral_table());
  for (const Square& s : squares) {
    Analysis a = analyse(k, s);
    Square views[3] = {s, conjugate(s, 1), {}};
    // The third view exchanges rows and symbols: where row r has symbol s in column c, row s of
    // the view has r.
    for (int r = 0; r < 10; r++)
      for (int c = 0; c < 10; c++) views[2][10 * s[10 * r + c] + c] = static_cast<uint8_t>(r);
    std::vector<std::vector<std::vector<int>>> expected;
    for (const Square& v : views) {
      std::vector<std::vector<int>> rows;
      for (int i = 0; i < 10; i++) {
        P inverse;
        for (int x = 0; x < 10; x++) inverse[v[10 * i + x]] = x;
        std::vector<int> row;
        for (int j = 0; j < 10; j++) {
          if (j == i) continue;
          P p;
          // p[x] is the place in row i of the symbol that row j has in column x. In a Latin square
          // the two rows differ in every column, so p has no fixed point and its lengths are found
          // in type_of.
          for (int x = 0; x < 10; x++) p[x] = inverse[v[10 * j + x]];
          row.push_back(type_of.at(cycle_lengths(p)));
        }
        std::sort(row.begin(), row.end());
        rows.push_back(row);
      }
      std::sort(rows.begin(), rows.end());
      expected.push_back(rows);
    }
    // Types, rows and views have each been sorted by now, as in inv. Lexicographic order of these
    // small numbers is the byte order that memcmp uses there.
    std::sort(expected.begin(), expected.end());
    for (int w = 0; w < 3; w++)
      for (int r = 0; r < 10; r++)
        ASSERT_TRUE(std::equal(expected[w][r].begin(), expected[w][r].end(), a.inv[w][r]));
  }
}

// A group code holds the start of a run of equal neighbours in its high four bits and the length
// in its low four. For 1 1 3 3 3 5 5 5 5 the runs start at 0, 2 and 5 with lengths 2, 3 and 4:
// 0x02, 0x23, 0x54, and a 0 ends the list.
TEST(TypeSelection, GroupCodesAndTies) {
  K k;
  Probe::Invariants inv;
  Probe::sootv mult;
  auto fill = [&](std::array<uint8_t, 9> row) {
    for (int w = 0; w < 3; w++)
      for (int r = 0; r < 10; r++) std::copy(row.begin(), row.end(), inv[w][r]);
  };
  fill({1, 1, 3, 3, 3, 5, 5, 5, 5});
  Probe::kratn(k, inv, mult);
  EXPECT_EQ(mult.views[0], 0x03);
  EXPECT_EQ(mult.views[1], 0);
  EXPECT_EQ(mult.rows[1][0], 0x0A);
  EXPECT_EQ(mult.rows[1][1], 0);
  EXPECT_EQ(std::vector<int>(mult.pairs[2][4], mult.pairs[2][4] + 4),
            (std::vector<int>{0x02, 0x23, 0x54, 0}));
  // One changed byte in view 1 and one in view 2 make the three views differ, so each is a group
  // of one. In view 1 rows 0 to 8 stay equal (0x09) and row 9 stands alone (0x91).
  inv[1][9][8] = 6;
  inv[2][0][0] = 0;
  Probe::kratn(k, inv, mult);
  EXPECT_EQ(std::vector<int>(mult.views, mult.views + 3), (std::vector<int>{0x01, 0x11, 0x21}));
  EXPECT_EQ(mult.rows[1][0], 0x09);
  EXPECT_EQ(mult.rows[1][1], 0x91);

  // 0 0 2 2 3 5 5 9 9: the single type-3 pair (48) beats the two type-9
  // pairs (2 x 24) by coming first.
  fill({0, 0, 2, 2, 3, 5, 5, 9, 9});
  // Read by bytes: view group 03, row group 0A, pair group 41 (one pair, at place 4), type 3.
  EXPECT_EQ(static_cast<uint32_t>(Probe::analiz(k, inv)), 0x030A4103u);
}

// A layout lists the cycles of row b over row a, shorter cycles first and equal lengths by their
// least element, each followed from that element. In the second case 0 1 2, 3 4 and 5 6 7 8 9
// become 3 4 0 1 2 5 6 7 8 9.
TEST(CandidateForms, CycleLayouts) {
  K k;
  struct Case {
    std::array<uint8_t, 10> row_b;
    int type;
    std::array<uint8_t, 10> layout;
  } cases[] = {
      {{5, 6, 7, 8, 9, 0, 1, 2, 3, 4}, 0, {0, 5, 1, 6, 2, 7, 3, 8, 4, 9}},
      {{1, 2, 0, 4, 3, 6, 7, 8, 9, 5}, 4, {3, 4, 0, 1, 2, 5, 6, 7, 8, 9}},
      {{6, 2, 3, 4, 1, 7, 0, 5, 9, 8}, 1, {0, 6, 5, 7, 8, 9, 1, 2, 3, 4}},
      {{1, 2, 0, 4, 5, 3, 8, 9, 7, 6}, 7, {0, 1, 2, 3, 4, 5, 6, 8, 7, 9}},
      {{3, 0, 1, 2, 6, 7, 8, 9, 5, 4}, 9, {0, 3, 2, 1, 4, 6, 8, 5, 7, 9}},
      {{4, 5, 6, 7, 8, 9, 1, 0, 3, 2}, 10, {0, 4, 8, 3, 7, 1, 5, 9, 2, 6}},
      {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, 0, {0, 9, 1, 8, 2, 7, 3, 6, 4, 5}},
  };
  for (const Case& c : cases) {
    Square v{};
    // Row 0 is the identity, so row 1 is itself the permutation from row a to row b. The other
    // rows stay zero: the square is not Latin, and only these two rows carry the case.
    for (int i = 0; i < 10; i++) v[i] = static_cast<uint8_t>(i), v[10 + i] = c.row_b[i];
    uint8_t layout[10];
    Probe::get_cikly(k, v, 0, 1, c.type, layout);
    EXPECT_TRUE(std::equal(c.layout.begin(), c.layout.end(), layout)) << "type " << c.type;
  }
}

TEST(CandidateForms, ShiftsOfTheAdditionTable) {
  K k;
  // The ten slots are made before the call; the counter goes from 0 to 10, one for each shift of
  // type 0.
  Probe::forms(k).resize(10);
  int counter = 0;
  Probe::postr_sdvigi(k, addition_table(), 0, 5, 0, counter);
  EXPECT_EQ(counter, 10);
  // Rows 0 and 5 give the layout 0 5 1 6 2 7 3 8 4 9, whose elements are renamed 0 to 9 in that
  // order. Row 1 of the table read in those columns is 1 6 2 7 3 8 4 9 5 0, which becomes
  // 2345678910.
  EXPECT_EQ(Probe::forms(k)[0], from_rows("0123456789 1032547698 2345678910 3254769801 4567891032"
                                          "5476980123 6789103254 7698012345 8910325476 9801234567"));
  EXPECT_EQ(std::vector<uint8_t>(Probe::forms(k)[1].begin() + 20, Probe::forms(k)[1].begin() + 30),
            (std::vector<uint8_t>{2, 3, 5, 4, 7, 6, 9, 8, 1, 0}));
  for (const Square& f : Probe::forms(k)) {
    EXPECT_TRUE(plainly_latin(f));
    EXPECT_TRUE(std::equal(f.begin() + 10, f.begin() + 20, K::line[0]));
  }
}

TEST(Canonizer, WorkedExamplesGiveTheirResults) {
  K k;
  Square out;
  k.kanon(addition_table(), out);
  EXPECT_EQ(out, addition_table());
  k.kanon(dihedral_table(), out);
  EXPECT_EQ(out, from_rows("0123456789 1234067895 2340178956 3401289567 4012395678"
                           "5987604321 6598710432 7659821043 8765932104 9876543210"));
}

// The mates of the fixture squares, found by the engine.
std::vector<Square> fixture_mates(const char* file) {
  auto engine = std::make_unique<Exact_cover>();
  std::vector<Square> mates;
  // The mates of successive squares gather in one list, so its size is the total for the file and
  // not a count for one square.
  for (const Square& s : read_squares(data_path(file))) engine->search_mate(s, mates);
  return mates;
}

// Checks that the first row and column are in order and that the second row is the line of a type,
// the same type that init selects for the input. The ASSERT returns from this helper only; the
// calling test goes on.
void expect_canonical_shape(const Square& f, const Square& in) {
  EXPECT_TRUE(plainly_latin(f));
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(f[i], i);
    EXPECT_EQ(f[10 * i], i);
  }
  int t = -1;
  for (int x = 0; x < 12; x++)
    if (std::equal(f.begin() + 10, f.begin() + 20, K::line[x])) t = x;
  ASSERT_GE(t, 0);
  K k;
  EXPECT_EQ(Probe::init(k, in), t);
}

TEST(Canonizer, IsInvariantUnderEveryParatopy) {
  std::vector<Square> mates = fixture_mates("odls_fixture.txt");
  ASSERT_EQ(mates.size(), 164u);
  std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  std::vector<Square> squares = mates;
  squares.insert(squares.end(), random.begin(), random.begin() + 100);
  // A fixed seed, so a failure comes back with the same images on the next run.
  std::mt19937 rng(2024);
  K k;
  for (const Square& s : squares) {
    Square form;
    k.kanon(s, form);
    expect_canonical_shape(form, s);
    Square again;
    k.kanon(form, again);
    EXPECT_EQ(again, form) << "the form of a form is itself";
    for (int c = 0; c < 6; c++) {
      // One image for each of the six conjugates, with three independent permutations, so both
      // kinds of change are tested together.
      Square image = isotope(conjugate(s, c), random_perm(rng), random_perm(rng), random_perm(rng));
      Square other;
      // Filled with 9 beforehand, so an output left unwritten cannot pass for the right form.
      other.fill(9);
      k.kanon(image, other);
      ASSERT_EQ(other, form) << "conjugate " << c;
    }
    Square same = s;
    k.kanon(same, same);
    EXPECT_EQ(same, form) << "in and out may be the same square";
  }
}

TEST(Canonizer, DistinctFormsAreTheKnownMainClasses) {
  K k;
  auto classes = [&](const std::vector<Square>& squares) {
    std::set<Square> forms;
    for (const Square& s : squares) {
      Square f;
      k.kanon(s, f);
      forms.insert(f);
    }
    return forms.size();
  };
  EXPECT_EQ(classes(fixture_mates("odls_fixture.txt")), 75u);
  // The 52 mates of the transversal-rich squares, recorded from a census
  // rather than searched again here.
  std::vector<Square> brown_mates = read_squares(data_path("brown_dls_2k.mates.txt"));
  ASSERT_EQ(brown_mates.size(), 52u);
  EXPECT_EQ(classes(brown_mates), 26u);
  // Each OEIS square's one mate lies in the square's own main class.
  std::vector<Square> oeis = read_squares(data_path("oeis_examples.txt"));
  std::vector<Square> mates = fixture_mates("oeis_examples.txt");
  ASSERT_EQ(mates.size(), 2u);
  for (int i = 0; i < 2; i++) {
    Square a, b;
    k.kanon(oeis[i], a);
    k.kanon(mates[i], b);
    EXPECT_EQ(a, b);
  }
}

TEST(Canonizer, NoEntryOfTheTypeGivesALesserForm) {
  // The form kept is the least that any entry of the type gives: the
  // entries processed again, in reverse and twice each, starting from it,
  // leave it as it is.
  K k;
  // init leaves the candidate forms of s in k, and obrabotka works on them, so it must run before
  // the entries. As out starts from the finished form, any change to it would mean that an entry
  // gave a lesser one.
  for (const Square& s : fixture_mates("oeis_examples.txt")) {
    Square expected;
    k.kanon(s, expected);
    const int t = Probe::init(k, s);
    Square out = expected;
    for (int e = K::ukaz[t][0] + K::ukaz[t][1] - 1; e >= K::ukaz[t][0]; e--) {
      Probe::obrabotka(k, K::trans[e].data(), out);
      Probe::obrabotka(k, K::trans[e].data(), out);
      EXPECT_EQ(out, expected) << "entry " << e;
    }
  }
}

// The portable paths and the fastest ones of this processor, side by side on
// the same squares: every invariant, every candidate form and every
// canonical form must agree.
TEST(Canonizer, PortableAndFastPathsAgree) {
  if (!K::has_fast_paths()) GTEST_SKIP() << "this build or processor has only the portable paths";
  K portable(K::Paths::portable), fast;
  std::vector<Square> squares = fixture_mates("odls_fixture.txt");
  for (const Square& s : read_squares(data_path("random_dls_2k.txt"))) {
    squares.push_back(s);
    if (squares.size() > 800) break;
  }
  std::mt19937 rng(7);
  // n is taken before the loop because push_back makes the list grow; without it the loop would
  // also take up the images it has just added.
  for (size_t i = 0, n = squares.size(); i < n; i += 8)
    squares.push_back(conjugate(isotope(squares[i], random_perm(rng), random_perm(rng), random_perm(rng)),
                                static_cast<int>(i % 6)));
  for (const Square& s : squares) {
    ASSERT_EQ(Probe::init(portable, s), Probe::init(fast, s));
    // The candidate lists must agree in order as well as in content, which is stricter than equal
    // canonical forms: a wrong candidate that is not the least would not show in those.
    ASSERT_EQ(Probe::forms(portable), Probe::forms(fast)) << digits_of(s);
    Square a, b;
    portable.kanon(s, a);
    fast.kanon(s, b);
    ASSERT_EQ(a, b) << digits_of(s);
  }
}

}  // namespace
