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
#include "bit_cover_kernels.h"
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
// are common: the vector path and its portable twin must name the same entry.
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

TEST(BitCoverSmallest, VectorPathAgreesWithPortableTwin) {
  expect_paths_agree<uint8_t, 32>(cover_kernels::first_smallest_byte,
                                  cover_kernels::first_smallest_byte_portable, 0xFF, 11);
  expect_paths_agree<uint16_t, cover_kernels::size_slots>(
      cover_kernels::first_smallest_u16, cover_kernels::first_smallest_u16_portable, 0x7FFF, 10007);
}

}  // namespace

namespace {

// Every kernel of every path the build has, with whether this machine can
// run it: the table the kernel tests go through.
struct Kernel_path {
  const char* name;
  bool runs;
  int (*extend)(const uint32_t*, const uint32_t*, int, const uint32_t*, const uint32_t*, uint32_t*,
                uint32_t*);
  int (*filter)(const uint64_t*, int, uint64_t, uint64_t*, uint64_t*);
  int (*filter_kept)(const uint64_t*, int, uint64_t, uint64_t*);
  void (*count)(const uint64_t*, int, const uint8_t (*)[16], uint16_t*, int);
  int (*next_through)(const uint64_t*, int, int, int, int);
  int (*choose)(const uint16_t*, const uint16_t*, uint16_t&);
};

std::vector<Kernel_path> kernel_paths() {
  using namespace cover_kernels;
  std::vector<Kernel_path> paths = {{"portable", true, extend_portable, filter_portable, filter_kept_portable,
                                     count_portable, next_through_portable, choose_portable}};
#ifdef DRAVEX_X86_PATHS
  paths.push_back({"AVX2", cpu_features().avx2, extend_avx2, filter_avx2, filter_kept_avx2, count_avx2,
                   next_through_avx2, choose_portable});
  paths.push_back({"AVX-512", cpu_features().avx512, extend_avx512, filter_avx512, filter_kept_avx512,
                   count_avx512, next_through_avx512, choose_avx512});
#endif
  return paths;
}

// The lengths of list that reach every tail of a vector, and the 255 at
// which the counts are widened.
std::vector<int> kernel_lengths() {
  std::vector<int> lengths;
  for (int n = 0; n <= 20; n++) lengths.push_back(n);
  for (int n = 250; n <= 260; n++) lengths.push_back(n);
  return lengths;
}

// A random packed transversal (any column in each row) with index.
uint64_t random_entry(std::mt19937& rng, uint64_t index) {
  uint64_t e = index << cover_kernels::index_shift;
  for (int r = 0; r < 10; r++) e |= static_cast<uint64_t>(rng() % 10) << (4 * r);
  return e;
}

}  // namespace

// Each kernel on each path this machine has, against the portable one, on
// random inputs of every length that matters; says which paths it ran.
TEST(CoverKernels, EveryPathAgreesWithThePortableOne) {
  using namespace cover_kernels;
  const std::vector<Kernel_path> paths = kernel_paths();
  const Kernel_path& portable = paths.front();
  std::string ran, lacked;
  for (const Kernel_path& p : paths)
    (p.runs ? ran : lacked) += std::string(ran.empty() || !p.runs ? "" : ", ") + p.name;
  std::cout << "[ paths    ] ran: " << ran << (lacked.empty() ? "" : "; not on this machine: " + lacked)
            << "\n";
  RecordProperty("paths_ran", ran);
  std::mt19937 rng(29);
  constexpr int room = 16;
  for (const int n : kernel_lengths()) {
    SCOPED_TRACE("length " + std::to_string(n));
    std::vector<uint64_t> list(static_cast<size_t>(n) + room);
    struct alignas(16) Bytes {
      uint8_t b[16];
    };
    // The counts' list passes one cell every time, so that past 255 its
    // byte count would wrap but for the widening.
    std::vector<uint64_t> through_one(static_cast<size_t>(n) + room);
    std::vector<Bytes> bytes(static_cast<size_t>(n) + 1);
    for (int i = 0; i < n; i++) {
      list[static_cast<size_t>(i)] = random_entry(rng, static_cast<uint64_t>(i));
      uint64_t& e = through_one[static_cast<size_t>(i)];
      e = (list[static_cast<size_t>(i)] & ~uint64_t{15}) | 3;
      for (int r = 0; r < 16; r++)
        bytes[static_cast<size_t>(i)].b[r] = static_cast<uint8_t>(r < 10 ? column_in_row(e, r) : 0);
    }
    const uint64_t u = random_entry(rng, 0);
    const auto* byte_rows = reinterpret_cast<const uint8_t(*)[16]>(bytes.data());
    // Halves to extend, and a row of cells as the transversal search makes them.
    alignas(64) uint32_t cell_mask[16], cell_column[16];
    const int row = static_cast<int>(rng() % 10);
    for (int c = 0; c < 16; c++) {
      const int symbol = static_cast<int>(rng() % 10);
      cell_mask[c] =
          c < 10 ? 1u << c | 1u << (10 + symbol) | (row == c ? 1u << 20 : 0) | (row == 9 - c ? 1u << 21 : 0)
                 : ~0u;
      cell_column[c] = c < 10 ? static_cast<uint32_t>(c) << (4 * (row % 5)) : 0;
    }
    std::vector<uint32_t> mask_in(static_cast<size_t>(n) + 1), columns_in(static_cast<size_t>(n) + 1);
    for (int i = 0; i < n; i++) {
      mask_in[static_cast<size_t>(i)] =
          static_cast<uint32_t>(rng()) & 0x3FFFFF & static_cast<uint32_t>(rng());
      columns_in[static_cast<size_t>(i)] = static_cast<uint32_t>(rng()) & 0xFFFFF;
    }

    // What the portable path gives.
    const size_t out_room = static_cast<size_t>(n) * 10 + room;
    std::vector<uint32_t> want_mask(out_room), want_columns(out_room);
    const int want_extended = portable.extend(mask_in.data(), columns_in.data(), n, cell_mask, cell_column,
                                              want_mask.data(), want_columns.data());
    std::vector<uint64_t> want_kept(list.size()), want_lost(list.size());
    const int want_k = portable.filter(list.data(), n, u, want_kept.data(), want_lost.data());
    alignas(64) uint16_t start[size_slots], want_add[size_slots], want_take[size_slots];
    for (int x = 0; x < size_slots; x++) start[x] = static_cast<uint16_t>(300 + rng() % 1000);
    std::copy(start, start + size_slots, want_add);
    std::copy(start, start + size_slots, want_take);
    portable.count(through_one.data(), n, byte_rows, want_add, 1);
    portable.count(through_one.data(), n, byte_rows, want_take, -1);
    EXPECT_EQ(want_add[3], start[3] + n) << "the portable count is the count";
    const int column = static_cast<int>(rng() % 10);
    for (const Kernel_path& p : paths) {
      if (!p.runs || &p == &portable) continue;
      SCOPED_TRACE(p.name);
      std::vector<uint32_t> mask(out_room), columns(out_room);
      const int extended =
          p.extend(mask_in.data(), columns_in.data(), n, cell_mask, cell_column, mask.data(), columns.data());
      ASSERT_EQ(extended, want_extended);
      // The halves' order is free: the same halves, in any order.
      auto halves = [](const std::vector<uint32_t>& m, const std::vector<uint32_t>& c, int count) {
        std::vector<std::pair<uint32_t, uint32_t>> h;
        for (int i = 0; i < count; i++) h.push_back({m[static_cast<size_t>(i)], c[static_cast<size_t>(i)]});
        std::sort(h.begin(), h.end());
        return h;
      };
      EXPECT_EQ(halves(mask, columns, extended), halves(want_mask, want_columns, want_extended));

      std::vector<uint64_t> kept(list.size()), lost(list.size()), kept_alone(list.size());
      ASSERT_EQ(p.filter(list.data(), n, u, kept.data(), lost.data()), want_k);
      EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + want_k, want_kept.begin()));
      EXPECT_TRUE(std::equal(lost.begin(), lost.begin() + (n - want_k), want_lost.begin()));
      ASSERT_EQ(p.filter_kept(list.data(), n, u, kept_alone.data()), want_k);
      EXPECT_TRUE(std::equal(kept_alone.begin(), kept_alone.begin() + want_k, want_kept.begin()));

      alignas(64) uint16_t added[size_slots], taken[size_slots];
      std::copy(start, start + size_slots, added);
      std::copy(start, start + size_slots, taken);
      p.count(through_one.data(), n, byte_rows, added, 1);
      p.count(through_one.data(), n, byte_rows, taken, -1);
      EXPECT_TRUE(std::equal(added, added + size_slots, want_add));
      EXPECT_TRUE(std::equal(taken, taken + size_slots, want_take));

      for (const int from : {0, n / 3, n})
        EXPECT_EQ(p.next_through(list.data(), n, from, row, column),
                  portable.next_through(list.data(), n, from, row, column))
            << "from " << from;
    }
  }

  // The choice over sizes with covered cells and padding marked, ties
  // frequent.
  alignas(64) uint16_t sizes[size_slots], covered[size_slots];
  for (int round = 0; round < 2000; round++) {
    for (int x = 0; x < size_slots; x++) {
      sizes[x] = static_cast<uint16_t>(round % 2 ? rng() % 8 : rng() % 700);
      covered[x] = x >= 100 || rng() % 5 == 0 ? 0x7FFF : 0;
    }
    uint16_t want;
    const int at = portable.choose(sizes, covered, want);
    for (const Kernel_path& p : paths) {
      if (!p.runs || &p == &portable) continue;
      uint16_t smallest;
      ASSERT_EQ(p.choose(sizes, covered, smallest), at) << p.name << ", round " << round;
      ASSERT_EQ(smallest, want) << p.name;
    }
  }
}
