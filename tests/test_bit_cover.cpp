// The bit-set engine against the dancing-links engine, its reference: the
// same transversal count, the same stored transversals in the same order,
// the same mates in the same order and labelling, on every square of the
// test sets and on transformed copies that reorder the search's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "bit_cover.h"
#include "exact_cover.h"
#include "helpers.h"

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

class BitCoverTest : public ::testing::Test {
 protected:
  std::unique_ptr<Exact_cover> reference = std::make_unique<Exact_cover>();
  std::unique_ptr<Bit_cover> fast, portable;

  void SetUp() override { set_limit(Bit_cover::max_trans); }

  void set_limit(int32_t limit) {
    reference->trans_limit = limit;
    fast = std::make_unique<Bit_cover>(limit, Bit_cover::Paths::fastest);
    portable = std::make_unique<Bit_cover>(limit, Bit_cover::Paths::portable);
  }

  // The reference and both paths of the bit-set engine on s, compared in
  // full; returns the number of mates.
  size_t expect_same(const Square& s, const char* what) {
    MateList want;
    int32_t n = reference->search_mate(s, want);
    int32_t stored = std::min(n, reference->trans_limit);
    for (Bit_cover* engine : {fast.get(), portable.get()}) {
      const char* path = engine == fast.get() ? "fastest path" : "portable path";
      MateList got;
      EXPECT_EQ(engine->search_mate(s, got), n) << what << ", " << path << ": " << digits_of(s);
      for (int32_t j = 0; j < stored; j++)
        if (reference->transversals[j] != engine->transversal(j)) {
          ADD_FAILURE() << what << ", " << path << ": transversal " << j << " differs in " << digits_of(s);
          break;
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

TEST_F(BitCoverTest, AboveTheTransversalLimitCountsAllKeepsTheFirstAndSeeksNoMate) {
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
  expect_paths_agree<uint16_t, 104>(Bit_cover::first_smallest_u16, Bit_cover::first_smallest_u16_plain,
                                    0x7FFF, 10007);
}

}  // namespace
