// The census engine against the dancing-links engine, its reference, on
// every path this processor has: the same transversal count, the same
// transversals once put in the reference's order, the same mates in the
// same order and labelling, on every square of the test sets, on
// transformed copies that reorder the search's events, and on squares that
// are not DLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "bit_cover.h"
#include "exact_cover.h"
#include "helpers.h"
#include "internals.h"

using namespace testing_helpers;

namespace {

// Transformations that keep a square diagonal Latin but move its cells, and
// so the columns and rows the search meets first.
Square transpose(const Square& s) { return conjugate(s, 1); }

Square rotate_180(const Square& s) {
  Square out;
  for (int i = 0; i < 100; i++) out[i] = s[99 - i];
  return out;
}

Square mirror(const Square& s) {
  Square out;
  for (int r = 0; r < 10; r++)
    for (int c = 0; c < 10; c++) out[10 * r + c] = s[10 * r + 9 - c];
  return out;
}

Square relabel(const Square& s, std::mt19937& rng) {
  Perm p = random_perm(rng);
  Square out;
  for (int i = 0; i < 100; i++) out[i] = static_cast<uint8_t>(p[s[i]]);
  return out;
}

// The reference's order of transversals is put back for squares whose
// symbols each appear ten times (every Latin square, and every square that
// may have a mate); for the others only the set is compared.
bool every_symbol_ten_times(const Square& s) {
  int times[10] = {};
  for (uint8_t x : s) times[x % 10]++;
  return std::all_of(times, times + 10, [](int t) { return t == 10; });
}

const char* path_name(Bit_cover::Paths p) {
  switch (p) {
    case Bit_cover::Paths::avx512: return "AVX-512 path";
    case Bit_cover::Paths::avx2: return "AVX2 path";
    default: return "portable path";
  }
}

class BitCoverTest : public ::testing::Test {
 protected:
  std::unique_ptr<Exact_cover> reference = std::make_unique<Exact_cover>();
  // One engine for each path this build and processor have.
  std::vector<std::unique_ptr<Bit_cover>> engines;
  Bit_cover* fast = nullptr;

  void SetUp() override { set_limit(Bit_cover::max_trans); }

  void set_limit(int32_t limit) {
    reference = std::make_unique<Exact_cover>(limit);
    engines.clear();
    for (Bit_cover::Paths p : {Bit_cover::Paths::avx512, Bit_cover::Paths::avx2, Bit_cover::Paths::portable})
      if (Bit_cover::has_path(p)) engines.push_back(std::make_unique<Bit_cover>(limit, p));
    fast = engines.front().get();
  }

  // The reference and every path of the engine on s, compared in full: the
  // count, the transversals (put into the reference's order) when all are
  // kept, the mates in order; returns the number of mates.
  size_t expect_same(const Square& s, const char* what) {
    MateList want;
    int32_t n = reference->search_mate(s, want);
    for (auto& engine : engines) {
      const char* path = path_name(engine->path());
      MateList got;
      EXPECT_EQ(engine->search_mate(s, got), n) << what << ", " << path << ": " << digits_of(s);
      if (n <= reference->trans_limit()) {
        std::vector<Transversal> want_t = transversals_found(*reference, n), got_t;
        if (every_symbol_ten_times(s)) engine->order_transversals();
        for (int32_t j = 0; j < n; j++) got_t.push_back(engine->transversal(j));
        if (!every_symbol_ten_times(s)) {
          std::sort(want_t.begin(), want_t.end());
          std::sort(got_t.begin(), got_t.end());
        }
        for (int32_t j = 0; j < n; j++)
          if (want_t[j] != got_t[j]) {
            ADD_FAILURE() << what << ", " << path << ": transversal " << j << " differs in " << digits_of(s);
            break;
          }
      }
      EXPECT_EQ(got, want) << what << ", " << path << ": " << digits_of(s);
    }
    return want.size();
  }
};

TEST_F(BitCoverTest, SameTransversalsAndMatesAsTheReferenceOnEverySquare) {
  size_t mates = 0;
  for (const char* file : {"odls_fixture.txt", "oeis_examples.txt", "random_dls_2k.txt", "brown_dls_2k.txt"})
    for (const Square& s : read_squares(data_path(file))) mates += expect_same(s, file);
  EXPECT_EQ(mates, 164u + 2u + 0u + 52u);
}

TEST_F(BitCoverTest, SameOnTransformedCopies) {
  // Every square with mates, and a share of the others, under each
  // transformation; the mates themselves must stay mates.
  std::vector<Square> squares;
  for (const char* file : {"odls_fixture.txt", "oeis_examples.txt"})
    for (const Square& s : read_squares(data_path(file))) squares.push_back(s);
  std::vector<Square> brown = read_squares(data_path("brown_dls_2k.txt"));
  std::vector<Square> random = read_squares(data_path("random_dls_2k.txt"));
  for (size_t i = 0; i < brown.size(); i++) {
    MateList m;
    fast->search_mate(brown[i], m);  // only picks the squares; both engines run on them below
    if (!m.empty() || i % 20 == 0) squares.push_back(brown[i]);
  }
  for (size_t i = 0; i < random.size(); i += 20) squares.push_back(random[i]);
  std::mt19937 rng(2026);
  size_t mates = 0;
  for (const Square& s : squares) {
    for (const Square& t : {transpose(s), rotate_180(s), mirror(s), relabel(s, rng)}) {
      ASSERT_TRUE(plainly_dlk(t));
      mates += expect_same(t, "transformed");
    }
  }
  EXPECT_GT(mates, 0u);
}

TEST_F(BitCoverTest, AboveTheTransversalLimitCountsAllAndSeeksNoMate) {
  // No square of order 10 comes near 10,000 diagonal transversals, so the
  // limit is lowered on both engines to meet the fixture's counts: set to
  // the count of a square with mates, that square is searched (the limit
  // itself is allowed); one lower, it is not.
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::ifstream counts(data_path("odls_fixture.counts"));
  int index, trans, mates;
  std::vector<std::array<int, 3>> known;
  while (counts >> index >> trans >> mates) known.push_back({index, trans, mates});
  auto with_mates = std::find_if(known.begin(), known.end(), [](auto& k) { return k[2] > 0; });
  ASSERT_NE(with_mates, known.end());
  const int32_t at = (*with_mates)[1];
  for (int32_t limit : {at, at - 1}) {
    set_limit(limit);
    int above = 0;
    for (const auto& k : known) {
      size_t found = expect_same(squares.at(k[0]), "limited");
      above += k[1] > limit;
      EXPECT_EQ(found, k[1] > limit ? 0u : static_cast<size_t>(k[2])) << "limit " << limit;
    }
    EXPECT_GT(above, 0);
  }
}

TEST_F(BitCoverTest, SameOnSquaresThatAreNotDiagonalLatin) {
  // The engines take any square of digits.  Rows of a DLS exchanged keep it
  // Latin but break its diagonals; a changed cell breaks a row and a
  // column; a square of one symbol has no transversal.
  std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  int nonzero = 0;
  for (size_t k = 0; k < squares.size() && k < 40; k++) {
    Square rows = squares[k];
    const int other = static_cast<int>(k % 9) + 1;
    for (int c = 0; c < 10; c++) std::swap(rows[c], rows[10 * other + c]);
    Square cell = squares[k];
    cell[37 + static_cast<int>(k)] = static_cast<uint8_t>((cell[37 + k] + 1 + k % 8) % 10);
    for (const Square& t : {rows, cell}) {
      ASSERT_FALSE(plainly_dlk(t));
      expect_same(t, "not a DLS");
      nonzero += reference->search_trans(t) > 0;
    }
  }
  EXPECT_GT(nonzero, 0);
  expect_same(Square{}, "one symbol");
}

TEST_F(BitCoverTest, FewerThanTenTransversalsGiveNoMate) {
  // The cyclic square of order 10 has no transversal at all.
  MateList mates;
  EXPECT_EQ(fast->search_mate(cyclic_square(), mates), 0);
  EXPECT_TRUE(mates.empty());
  // With the limit at 9 every fixture square is above it, and one with ten
  // transversals kept would be searched: the two bounds do not overlap.
  set_limit(9);
  const Square s = read_squares(data_path("odls_fixture.txt")).at(0);
  EXPECT_GT(fast->search_mate(s, mates), 9);
  EXPECT_TRUE(mates.empty());
}

TEST_F(BitCoverTest, MatesAreAppendedAfterWhatIsThere) {
  std::vector<Square> oeis = read_squares(data_path("oeis_examples.txt"));
  MateList mates(1, Square{});
  fast->search_mate(oeis[0], mates);
  ASSERT_EQ(mates.size(), 2u);
  EXPECT_EQ(mates[0], Square{});
  EXPECT_TRUE(orthogonal(oeis[0], mates[1]));
}

// Random vectors of few distinct values, so that ties and the covered mark
// are common: the vector path and its plain twin must name the same entry.
template <class T, int n>
void expect_paths_agree(int (*fast)(const T*, T&), int (*plain)(const T*, T&), T mark, int modulus) {
  std::mt19937 rng(5);
  alignas(16) T v[n];
  for (int trial = 0; trial < 20000; trial++) {
    int spread = 1 + trial % 9;
    for (T& x : v) {
      int r = static_cast<int>(rng() % static_cast<unsigned>(spread + 1));
      x = r == spread ? mark : static_cast<T>(r * 3001 % modulus);
    }
    T a, b;
    ASSERT_EQ(fast(v, a), plain(v, b));
    ASSERT_EQ(a, b);
  }
}

TEST(BitCoverSmallest, VectorPathAgreesWithPlainTwin) {
  expect_paths_agree<uint8_t, 32>(Bit_cover::first_smallest_byte, Bit_cover::first_smallest_byte_plain, 0xFF,
                                  11);
  expect_paths_agree<uint16_t, Bit_cover::size_slots>(Bit_cover::first_smallest_u16,
                                                      Bit_cover::first_smallest_u16_plain, 0x7FFF, 10007);
}

}  // namespace
