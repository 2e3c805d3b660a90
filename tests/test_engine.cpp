// The exact-cover engine against independent facts: brute-force transversal
// lists, orthogonality, and the mate counts known for the fixture squares.
#include <gtest/gtest.h>

#include <bitset>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "exact_cover.h"
#include "helpers.h"
#include "internals.h"

using namespace testing_helpers;

namespace {

// Every diagonal transversal of s by plain recursion over the rows.
void brute_force(const Square& s, int row, Transversal& t, uint32_t cols, uint32_t syms, int main_d,
                 int anti_d, std::vector<Transversal>& out) {
  // The diagonal counts are only capped at 1 on the way down, so a full placement that misses a
  // diagonal gets this far and is dropped here.
  if (row == 10) {
    if (main_d == 1 && anti_d == 1) out.push_back(t);
    return;
  }
  for (int c = 0; c < 10; c++) {
    int sym = s[10 * row + c];
    // Bit c of cols marks a used column and bit sym of syms a used symbol, so one test rejects
    // both kinds of repeat.
    if ((cols >> c & 1) || (syms >> sym & 1)) continue;
    int m = main_d + (c == row), a = anti_d + (c == 9 - row);
    if (m > 1 || a > 1) continue;
    // Nothing is undone after the call: the masks and counts go down by value, and the next column
    // tried simply overwrites t[row].
    t[row] = static_cast<uint8_t>(c);
    brute_force(s, row + 1, t, cols | 1u << c, syms | 1u << sym, m, a, out);
  }
}

std::vector<Transversal> all_transversals(const Square& s) {
  std::vector<Transversal> out;
  Transversal t{};
  brute_force(s, 0, t, 0, 0, 0, 0, out);
  return out;
}

struct Known {
  Square square;
  int transversals;
  int mates;
};

std::vector<Known> fixture() {
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::ifstream counts(data_path("odls_fixture.counts"));
  std::vector<Known> out;
  int index, trans, mates;
  while (counts >> index >> trans >> mates) out.push_back({squares.at(index), trans, mates});
  // Reading stops at the first line that does not parse, so a damaged or short counts file shows
  // up here as a size mismatch.
  EXPECT_EQ(out.size(), squares.size());
  return out;
}

// Symbols renamed in order of first appearance: equal exactly for relabellings.
Square first_appearance(const Square& s) {
  int name[10];
  std::fill(name, name + 10, -1);
  int next = 0;
  Square out;
  for (int i = 0; i < 100; i++) {
    // A symbol gets the next free number when first met: a square beginning 7 2 7 5 becomes 0 1 0
    // 2, whatever the ten symbols were called.
    if (name[s[i]] < 0) name[s[i]] = next++;
    out[i] = static_cast<uint8_t>(name[s[i]]);
  }
  return out;
}

// Algorithm X read straight from its rule, on explicit sets instead of
// links: rows are column sets in build order; each depth branches on the
// first column, by index, among the uncovered ones with the fewest live rows,
// and tries that column's rows in build order.  The engine must find exactly
// these solutions in exactly this order.
class OrderModel {
 public:
  using Columns = std::bitset<101>;
  // Columns are numbered from 1 and bit 0 stays unused, hence 101 bits for up to 100 columns. The
  // whole search runs here, so solutions is complete once the object exists.
  OrderModel(std::vector<Columns> rows, int columns) : rows_(std::move(rows)), columns_(columns) {
    std::vector<int> live(rows_.size());
    for (size_t r = 0; r < live.size(); r++) live[r] = static_cast<int>(r);
    search(live, Columns());
  }
  std::vector<std::vector<int>> solutions;

 private:
  // live holds the rows that share no column with the chosen path, in build order, and covered is
  // the union of the path's columns.
  void search(const std::vector<int>& live, const Columns& covered) {
    // Ten rows are enough to accept a solution. Had a diagonal column been left without a live
    // row, its size of 0 would have made it the branching column, and the loop below would have
    // tried nothing.
    if (path_.size() == 10) {
      solutions.push_back(path_);
      return;
    }
    int size[101] = {};
    for (int r : live)
      for (int c = 1; c <= columns_; c++) size[c] += rows_[r][c];
    int best = -1;
    // Live rows never touch covered columns, so those all have size 0 and would win every time
    // without the covered test. The strict comparison keeps the lowest index on a tie.
    for (int c = 1; c <= columns_; c++)
      if (!covered[c] && (best < 0 || size[c] < size[best])) best = c;
    if (best < 0) return;
    for (int r : live) {
      if (!rows_[r][best]) continue;
      // Row r overlaps itself, so this filter drops it along with its rivals. Survivors keep their
      // order, which the order of the solutions depends on.
      std::vector<int> next;
      for (int x : live)
        if ((rows_[x] & rows_[r]).none()) next.push_back(x);
      path_.push_back(r);
      search(next, covered | rows_[r]);
      path_.pop_back();
    }
  }
  std::vector<Columns> rows_;
  int columns_;
  std::vector<int> path_;
};

// The transversal problem's rows: one per cell, in cell order.
std::vector<OrderModel::Columns> cell_rows(const Square& s) {
  std::vector<OrderModel::Columns> rows(100);
  for (int i = 0; i < 100; i++) {
    int r = i / 10, c = i % 10;
    // Columns 1-10 stand for the square's rows, 11-20 for its columns, 21-30 for its symbols, 31
    // and 32 for the diagonals. Cell 36 holding 5 has r = 3 and c = 6, and so sets 4, 17, 26 and,
    // since 3 == 9 - 6, also 32.
    rows[i].set(r + 1).set(c + 11).set(s[i] + 21);
    if (r == c) rows[i].set(31);
    if (r == 9 - c) rows[i].set(32);
  }
  return rows;
}

class EngineTest : public ::testing::Test {
 protected:
  // Each test gets a fresh engine, but within a test one engine serves many searches, so state
  // left over from one square would spoil the next.
  std::unique_ptr<Exact_cover> engine = std::make_unique<Exact_cover>();
};

TEST_F(EngineTest, TransversalsAreExactlyTheBruteForceOnesInTheirOrder) {
  std::vector<Square> squares;
  for (const Known& k : fixture()) squares.push_back(k.square);
  std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  squares.insert(squares.end(), brown.begin(), brown.begin() + 40);
  squares.insert(squares.end(), random.begin(), random.begin() + 40);
  for (const Square& s : squares) {
    std::vector<Transversal> expected = all_transversals(s);
    int32_t n = engine->search_trans(s);
    ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
    std::vector<Transversal> got = transversals_found(*engine, n);
    // These checks use only the square itself, so they hold the engine to the definition even if
    // the brute force were mistaken.
    for (const Transversal& t : got) {
      uint32_t cols = 0, syms = 0;
      int on_main = 0, on_anti = 0;
      for (int r = 0; r < 10; r++) {
        cols |= 1u << t[r];
        syms |= 1u << s[10 * r + t[r]];
        on_main += t[r] == r;
        on_anti += t[r] == 9 - r;
      }
      // 1023 is ten one-bits. Ten rows set at most ten bits, so a repeated column or symbol would
      // leave a gap.
      EXPECT_EQ(cols, 1023u);
      EXPECT_EQ(syms, 1023u);
      EXPECT_EQ(on_main, 1);
      EXPECT_EQ(on_anti, 1);
    }
    // Found grouped by the column of their row-0 cell, ascending.
    for (size_t i = 1; i < got.size(); i++) EXPECT_LE(got[i - 1][0], got[i][0]);
    // Sorting has to wait until the grouping check above has seen the engine's own order. From
    // here on only the contents count, as the brute force lists them in a different order within a
    // group.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(EngineTest, TransversalsAndMatesComeInTheOrderOfTheSearchRule) {
  std::vector<Square> squares;
  for (const Known& k : fixture()) squares.push_back(k.square);
  std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  squares.insert(squares.end(), random.begin(), random.begin() + 30);
  for (const Square& s : squares) {
    OrderModel transversal_model(cell_rows(s), 32);
    std::vector<Transversal> expected;
    for (const std::vector<int>& cells : transversal_model.solutions) {
      Transversal t;
      // The cells come in the order they were branched on, not by row, so each is filed under its
      // own row: cell 47 sets t[4] = 7.
      for (int cell : cells) t[cell / 10] = static_cast<uint8_t>(cell % 10);
      expected.push_back(t);
    }
    int32_t n = engine->search_trans(s);
    ASSERT_EQ(n, static_cast<int32_t>(expected.size()));
    // Neither side is sorted, because the order itself is under test. The mate model below also
    // numbers its rows by it.
    ASSERT_EQ(transversals_found(*engine, n), expected);

    std::vector<OrderModel::Columns> rows;
    for (const Transversal& t : expected) {
      rows.emplace_back();
      // In the mate problem each transversal is a row and each cell of the square a column: row 4,
      // column 7 is column 10 * 4 + 7 + 1 = 48.
      for (int r = 0; r < 10; r++) rows.back().set(10 * r + t[r] + 1);
    }
    OrderModel mate_model(rows, 100);
    MateList want;
    for (const std::vector<int>& chosen : mate_model.solutions) {
      // The ten chosen transversals split the 100 cells between them, so every cell of m is
      // filled. The symbol is the depth at which its transversal was chosen.
      Square m;
      for (int depth = 0; depth < 10; depth++)
        for (int r = 0; r < 10; r++) m[10 * r + expected[chosen[depth]][r]] = static_cast<uint8_t>(depth);
      want.push_back(m);
    }
    MateList got;
    engine->search_mate(s, got);
    EXPECT_EQ(got, want);
  }
}

TEST_F(EngineTest, CountsMatchTheKnownFigures) {
  for (const Known& k : fixture()) {
    EXPECT_EQ(engine->search_trans(k.square), k.transversals);
  }
  // Totals over the two benchmark sets.
  for (auto [file, total] : {std::pair<const char*, long>{"random_dls_2k.txt", 203426},
                             std::pair<const char*, long>{"brown_dls_2k.txt", 633236}}) {
    long sum = 0;
    for (const Square& s : read_squares(data_path(file))) sum += engine->search_trans(s);
    EXPECT_EQ(sum, total) << file;
  }
}

TEST_F(EngineTest, ASecondSearchGivesTheSameTransversalsWhateverCameBetween) {
  std::vector<Known> known = fixture();
  const Square& a = known[1].square;
  const Square& b = known[3].square;
  int32_t n = engine->search_trans(a);
  std::vector<Transversal> first = transversals_found(*engine, n);
  MateList mates;
  // A mate search on another square comes between the two, so whatever it leaves in the engine
  // would show in the repeat.
  engine->search_mate(b, mates);
  ASSERT_EQ(engine->search_trans(a), n);
  EXPECT_EQ(transversals_found(*engine, n), first);
}

TEST_F(EngineTest, MatesAreDistinctOrthogonalDiagonalLatinSquares) {
  for (const Known& k : fixture()) {
    MateList mates;
    Square sentinel{};
    mates.push_back(sentinel);  // mates are appended after what is there
    engine->search_mate(k.square, mates);
    // The sentinel accounts for the one subtracted. The count must hold before the mates are
    // looked at one by one.
    ASSERT_EQ(static_cast<int>(mates.size()) - 1, k.mates);
    EXPECT_EQ(mates[0], sentinel);
    // The all-zero sentinel is no Latin square and would fail the checks below.
    mates.erase(mates.begin());
    std::set<Square> splits;
    for (const Square& m : mates) {
      EXPECT_TRUE(plainly_dlk(m));
      EXPECT_TRUE(orthogonal(k.square, m));
      // Renaming symbols gives the same first-appearance form, so the set ends up smaller than the
      // list if two mates differ only in their names.
      splits.insert(first_appearance(m));
    }
    EXPECT_EQ(splits.size(), mates.size()) << "two mates are relabellings of each other";
    if (mates.empty()) continue;
    // Symbol 0 stands in the first cell, in row-major order, with the fewest
    // transversals through it: the cell branched on at depth 0.
    int through[100] = {};
    for (const Transversal& t : all_transversals(k.square))
      for (int r = 0; r < 10; r++) through[10 * r + t[r]]++;
    // min_element returns the first of equal minima, which matches the search rule's choice of the
    // lowest column on a tie.
    int cell = static_cast<int>(std::min_element(through, through + 100) - through);
    for (const Square& m : mates) EXPECT_EQ(m[cell], 0);
  }
}

TEST_F(EngineTest, OeisSquaresHaveOneMateEach) {
  std::vector<Square> squares = read_squares(data_path("oeis_examples.txt"));
  ASSERT_EQ(squares.size(), 2u);
  EXPECT_EQ(engine->search_trans(squares[0]), 116);
  EXPECT_EQ(engine->search_trans(squares[1]), 115);
  MateList mates;
  engine->search_mate(squares[0], mates);
  ASSERT_EQ(mates.size(), 1u);
  // The mate of the first is its transpose, up to the names of the symbols.
  Square transpose;
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) transpose[10 * r + c] = squares[0][10 * c + r];
  // Mates name their symbols by search depth, so the two squares can be compared only after both
  // are renamed the same way.
  EXPECT_EQ(first_appearance(mates[0]), first_appearance(transpose));
}

TEST_F(EngineTest, FewerThanTenTransversalsGiveNoMateAndNoMessage) {
  // The cyclic square of order 10 has no transversal at all.
  const Square cyclic = cyclic_square();
  EXPECT_EQ(engine->search_trans(cyclic), 0);
  MateList mates;
  // Capturing starts after search_trans, so only what search_mate prints is judged.
  testing::internal::CaptureStderr();
  engine->search_mate(cyclic, mates);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(mates.empty());
}

// The links and sizes of the whole structure, as offsets, for comparison.
using Probe = Exact_cover_probe;

std::vector<long> snapshot(Exact_cover& e, int nodes) {
  std::vector<long> out;
  const Probe::data* headers = Probe::headers(e);
  auto add = [&](const Probe::data& d) {
    // Links are stored as distances from the header array, which makes two snapshots of the same
    // engine comparable number by number.
    for (auto* p : {d.left, d.right, d.up, d.down}) out.push_back(p - headers);
    out.push_back(d.info);
  };
  // Header 0 is the root of the column list. All 100 further headers are recorded, even when the
  // problem uses only 32.
  for (int c = 0; c <= 100; c++) add(headers[c]);
  for (int i = 0; i < nodes; i++) add(Probe::nodes(e)[i]);
  return out;
}

TEST_F(EngineTest, UncoverRestoresWhatCoverRemoved) {
  std::vector<Known> known = fixture();
  Probe::init_trans(*engine, known[0].square);
  // 320 nodes: 100 cells with a row, a column and a symbol each, plus one more for each of the 20
  // diagonal cells.
  std::vector<long> before = snapshot(*engine, 320);
  // Covering changes the structure; uncovering in reverse order restores it.
  int columns[] = {5, 31, 17, 24};
  for (int c : columns) Probe::cover_column(*engine, &Probe::headers(*engine)[c]);
  EXPECT_NE(snapshot(*engine, 320), before);
  // The order must be the exact reverse, since each cover worked on links already changed by the
  // ones before it.
  for (int i = 3; i >= 0; i--) Probe::uncover_column(*engine, &Probe::headers(*engine)[columns[i]]);
  EXPECT_EQ(snapshot(*engine, 320), before);

  int n = engine->search_trans(known[1].square);
  // init builds the mate problem from the n transversals just found, so search_trans has to come
  // first. Each has ten cells, hence the 10 * n nodes in the snapshot.
  Probe::init(*engine, n);
  before = snapshot(*engine, 10 * n);
  Probe::cover_column(*engine, &Probe::headers(*engine)[42]);
  Probe::cover_column(*engine, &Probe::headers(*engine)[7]);
  Probe::uncover_column(*engine, &Probe::headers(*engine)[7]);
  Probe::uncover_column(*engine, &Probe::headers(*engine)[42]);
  EXPECT_EQ(snapshot(*engine, 10 * n), before);
}

TEST_F(EngineTest, ChooseColumnTakesTheFirstSmallest) {
  Probe::init_trans(*engine, fixture()[0].square);
  Probe::data* h = Probe::headers(*engine);
  EXPECT_EQ(Probe::choose_column(*engine), &h[1]);  // all 32 columns hold 10
  // Only the sizes are altered, not the links. Header 9 is written before 5, yet 5 must win the
  // tie: position decides.
  h[9].info = 3;
  h[5].info = 3;
  h[20].info = 4;
  EXPECT_EQ(Probe::choose_column(*engine), &h[5]);
  // Two empty columns check that a size of 0 also goes to the first one, 7, and not to 12.
  h[12].info = 0;
  h[7].info = 0;
  EXPECT_EQ(Probe::choose_column(*engine), &h[7]);
  // With every column covered the root is linked to itself, and the sizes altered above no longer
  // matter.
  for (int c = 1; c <= 32; c++) Probe::cover_column(*engine, &h[c]);
  EXPECT_EQ(h[0].right, &h[0]);
  EXPECT_EQ(Probe::choose_column(*engine), &h[0]);  // no column left
}

}  // namespace
