#include "kanon.h"

#include <algorithm>
#include <cstring>

#include "cpu_features.h"

#ifdef DRAVEX_X86_PATHS
#include <immintrin.h>
#endif

namespace {
using Kz = Kanonizator_lk;

// The cycles of line[t]: each runs over consecutive points, shortest first,
// so a cycle is its first point and its length.
struct Cycles {
  int count = 0;
  int start[10] = {};
  int len[10] = {};
};

constexpr Cycles cycles_of(int t) {
  Cycles c;
  for (int x = 0; x < por;) {
    int n = 1;
    while (Kz::line[t][x + n - 1] != x) n++;
    c.start[c.count] = x;
    c.len[c.count] = n;
    c.count++;
    x += n;
  }
  return c;
}

// Shift i = j*k + r of type t (k the length of the cycle of 0, B(0..m-1) the
// cycles of that length): B(j) from its element r, then B(j+1) .. B(m-1),
// B(0) .. B(j-1) from their first points, then the longer cycles as they are.
// It commutes with line[t] and maps 0 to i.
constexpr std::array<Kz::Perm, 63> make_sdvig() {
  std::array<Kz::Perm, 63> rows{};
  for (int t = 0; t < 12; t++) {
    Cycles c = cycles_of(t);
    int k = c.len[0], m = 0;
    while (m < c.count && c.len[m] == k) m++;
    for (int i = 0; i < Kz::ch_sdv[t]; i++) {
      Kz::Perm& row = rows[static_cast<size_t>(Kz::ind_sdv[t] + i)];
      int j = i / k, r = i % k, x = 0;
      for (int e = 0; e < k; e++) row[static_cast<size_t>(x++)] = c.start[j] + (r + e) % k;
      for (int b = 1; b < m; b++)
        for (int e = 0; e < k; e++) row[static_cast<size_t>(x++)] = c.start[(j + b) % m] + e;
      for (; x < por; x++) row[static_cast<size_t>(x)] = x;
    }
  }
  return rows;
}

// The block of type t holds every permutation that fixes 0 and commutes with
// line[t]: each cycle but the first goes onto a cycle of its length, turned
// by any number of steps.  Entries are pi(0..9) followed by its inverse, the
// identity first.
constexpr std::array<std::array<int32_t, 2 * por>, 550> make_trans() {
  std::array<std::array<int32_t, 20>, 550> table{};
  for (int t = 0; t < 12; t++) {
    Cycles c = cycles_of(t);
    // Cycle i >= 1 may go onto any cycle j >= 1 of its length, turned by
    // 0 .. len - 1 steps: one mixed-radix digit per cycle, the assignments
    // that are not one-to-one skipped.
    int targets[10][10] = {}, choices[10] = {};
    long combos = 1;
    for (int i = 1; i < c.count; i++) {
      int n = 0;
      targets[i][n++] = i;  // itself first, so that code 0 is the identity
      for (int j = 1; j < c.count; j++)
        if (j != i && c.len[j] == c.len[i]) targets[i][n++] = j;
      choices[i] = n * c.len[i];
      combos *= choices[i];
    }
    int e = Kz::ukaz[t][0];
    for (long code = 0; code < combos; code++) {
      int target[10] = {}, turn[10] = {};
      int used = 0;
      bool ok = true;
      long rest = code;
      for (int i = 1; i < c.count; i++) {
        int d = static_cast<int>(rest % choices[i]);
        rest /= choices[i];
        target[i] = targets[i][d / c.len[i]];
        turn[i] = d % c.len[i];
        ok = ok && !(used >> target[i] & 1);
        used |= 1 << target[i];
      }
      if (!ok) continue;
      std::array<int32_t, 20>& entry = table[static_cast<size_t>(e++)];
      for (int x = 0; x < c.len[0]; x++) entry[static_cast<size_t>(x)] = x;
      for (int i = 1; i < c.count; i++)
        for (int x = 0; x < c.len[i]; x++)
          entry[static_cast<size_t>(c.start[i] + x)] = c.start[target[i]] + (x + turn[i]) % c.len[i];
      for (int x = 0; x < por; x++) entry[static_cast<size_t>(10 + entry[static_cast<size_t>(x)])] = x;
    }
  }
  return table;
}

// Evaluated by the compiler: the tables are in the binary, not computed at
// start-up.
constexpr std::array<Kz::Perm, 63> sdvig_table = make_sdvig();
constexpr std::array<std::array<int32_t, 2 * por>, 550> trans_table = make_trans();

// The per-type tables beside line, against what line says of them: ves the
// size of the centraliser, prod over lengths k of k^m * m! (m cycles of
// length k); ch_sdv the points of the cycles as short as the cycle of 0,
// each a shift; ukaz[t][1] the rest of the centraliser, the part that fixes
// 0; ind_sdv and ukaz[t][0] where each type's rows begin.
constexpr bool type_tables_agree_with_line() {
  int shift_row = 0, entry = 0;
  for (int t = 0; t < 12; t++) {
    Cycles c = cycles_of(t);
    int centraliser = 1, shortest = 0;
    for (int i = 0; i < c.count; i++) {
      int same_before = 0;
      for (int j = 0; j < i; j++) same_before += c.len[j] == c.len[i];
      centraliser *= c.len[i] * (same_before + 1);
      shortest += c.len[i] == c.len[0] ? c.len[i] : 0;
    }
    if (Kz::ves[t] != centraliser || Kz::ch_sdv[t] != shortest) return false;
    if (Kz::ukaz[t][1] * Kz::ch_sdv[t] != Kz::ves[t]) return false;
    if (Kz::ind_sdv[t] != shift_row || Kz::ukaz[t][0] != entry) return false;
    shift_row += Kz::ch_sdv[t];
    entry += Kz::ukaz[t][1];
  }
  return shift_row == static_cast<int>(sdvig_table.size()) && entry == static_cast<int>(trans_table.size());
}
static_assert(type_tables_agree_with_line(), "ves, ch_sdv, ind_sdv or ukaz disagree with line");

// Where get_cikly lays out a cycle of the row-pair permutation: the cycles
// of length k go, in the order found, onto the blocks of length k of line[t],
// which are consecutive; first_block[t][k] is where the first of them starts.
struct CycleBlocks {
  uint8_t first_block[12][por + 1] = {};
};

constexpr CycleBlocks make_cycle_blocks() {
  CycleBlocks b;
  for (int t = 0; t < 12; t++) {
    Cycles c = cycles_of(t);
    for (int i = c.count - 1; i >= 0; i--) b.first_block[t][c.len[i]] = static_cast<uint8_t>(c.start[i]);
  }
  return b;
}

constexpr CycleBlocks cycle_blocks = make_cycle_blocks();
}  // namespace

const std::array<Kz::Perm, 63> Kanonizator_lk::sdvig = sdvig_table;
const std::array<std::array<int32_t, 2 * por>, 550> Kanonizator_lk::trans = trans_table;

namespace {

// Bit scans and single-bit updates on 32-bit words, for the cycle walks of
// get_type and get_cikly.  A scan of 0 returns 0 and leaves *index alone.
int psnip_intrin_BitScanForward(uint32_t* index, uint32_t mask) {
  if (mask == 0) return 0;
  *index = static_cast<uint32_t>(__builtin_ctz(mask));
  return 1;
}

int psnip_intrin_BitScanReverse(uint32_t* index, uint32_t mask) {
  if (mask == 0) return 0;
  *index = static_cast<uint32_t>(31 - __builtin_clz(mask));
  return 1;
}

void bit_set(uint32_t* word, int bit) { *word |= 1u << (bit & 31); }
void bit_reset(uint32_t* word, int bit) { *word &= ~(1u << (bit & 31)); }

// The cycle type of a fixed-point-free permutation.  Cycle lengths are kept
// as bits; a second 4-cycle is told apart as bit 5 (a 4-cycle never meets a
// 5-cycle in ten points), which is all the twelve types need.
int row_pair_type(const uint8_t (&p)[10]) {
  uint32_t unvisited = 1023, lengths = 0, start = 0;
  do {
    bit_reset(&unvisited, static_cast<int>(start));
    int n = 1;
    for (uint32_t x = p[start]; x != start; x = p[x]) {
      bit_reset(&unvisited, static_cast<int>(x));
      n++;
    }
    if (n == 4 && (lengths & 16))
      bit_set(&lengths, 5);
    else
      bit_set(&lengths, n);
  } while (psnip_intrin_BitScanForward(&start, unvisited));
  uint32_t h = 0, low = 0;
  psnip_intrin_BitScanReverse(&h, lengths);
  bit_reset(&lengths, static_cast<int>(h));
  switch (h) {
    case 2: return 0;
    case 3: return 2;
    case 4: psnip_intrin_BitScanForward(&low, lengths); return low == 2 ? 1 : 7;
    case 5:
      if (lengths == 0) return 10;
      psnip_intrin_BitScanReverse(&low, lengths);
      return low == 3 ? 4 : 5;
    case 6: psnip_intrin_BitScanForward(&low, lengths); return low == 2 ? 3 : 9;
    case 7: return 8;
    case 8: return 6;
    default: return 11;
  }
}

}  // namespace

int Kanonizator_lk::get_type(const uint8_t (&p)[10]) { return row_pair_type(p); }

namespace {

// Row-pair types of one view: types[i][j] for every i != j.
using PairTypes = uint8_t[10][10];

// The same types without a cycle walk.  The numbers of points fixed by p^2,
// p^3, p^4 and p^5 tell the twelve cycle types apart, and on x86 the powers
// of p are four byte shuffles: no branch that the cycle lengths could
// mispredict, which is what the walk pays for in the canonizer's hottest loop.
// A power signature packs those four counts into 10 bits.
constexpr int power_signature(int f2, int f3, int f4, int f5) {
  return (f2 >> 1) | (f3 >> 1) << 3 | (f4 >> 1) << 5 | (f5 >> 2) << 8;
}

struct SignatureTable {
  uint8_t type[1024] = {};
};

constexpr SignatureTable make_signature_table() {
  SignatureTable table;
  for (int t = 0; t < 12; t++) {
    int p[10] = {}, q[10] = {}, fixed[6] = {};
    for (int x = 0; x < por; x++) p[x] = q[x] = Kz::line[t][x];
    for (int k = 2; k <= 5; k++) {
      for (int x = 0; x < por; x++) q[x] = p[q[x]];  // q = p^k
      for (int x = 0; x < por; x++) fixed[k] += q[x] == x;
    }
    table.type[power_signature(fixed[2], fixed[3], fixed[4], fixed[5])] = static_cast<uint8_t>(t);
  }
  return table;
}

constexpr SignatureTable signature_table = make_signature_table();

// Sorts n distinct keys ascending by counting, for each, the keys below it:
// no data-dependent branch, and n is at most 10.
template <class Key, int n>
void rank_sort(const Key (&in)[n], Key (&out)[n]) {
  for (int a = 0; a < n; a++) {
    int rank = 0;
    for (int b = 0; b < n; b++) rank += in[b] < in[a];
    out[rank] = in[a];
  }
}

// For every row i of one view, the keys type * 16 + j of its nine partner
// rows j, ascending: by type, then by partner.
using RowPairs = uint8_t[10][9];

void row_pairs_portable(const Square& v, RowPairs& sorted) {
  // The pair (i, j) carries the inverse permutation of (j, i), of the same
  // cycle type, so each unordered pair is typed once.
  PairTypes types;
  for (int i = 0; i < por; i++) {
    uint8_t q[10];
    for (int x = 0; x < por; x++) q[v[por * i + x]] = static_cast<uint8_t>(x);
    for (int j = i + 1; j < por; j++) {
      uint8_t p[10];
      for (int x = 0; x < por; x++) p[x] = q[v[por * j + x]];
      types[i][j] = types[j][i] = static_cast<uint8_t>(row_pair_type(p));
    }
  }
  for (int i = 0; i < por; i++) {
    uint8_t keys[9];
    for (int j = 0, n = 0; j < por; j++)
      if (j != i) keys[n++] = static_cast<uint8_t>(types[i][j] * 16 + j);
    rank_sort(keys, sorted[i]);
  }
}

#ifdef DRAVEX_X86_PATHS
// All ten rows at once: the key of partner j for row i sits in lane i of
// vector j (types are symmetric), the lane of the row itself holds 0xFF,
// and a sorting network of byte minima and maxima orders every lane.
__attribute__((target("ssse3,popcnt"))) void row_pairs_ssse3(const Square& v, RowPairs& sorted) {
  alignas(16) uint8_t rows[10][16] = {}, inverse[10][16] = {}, types[10][16] = {};
  for (int i = 0; i < por; i++)
    for (int x = 0; x < por; x++) {
      rows[i][x] = v[por * i + x];
      inverse[i][v[por * i + x]] = static_cast<uint8_t>(x);
    }
  const __m128i id = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  auto fixed = [&](__m128i power) {
    return __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(power, id))) & 1023u);
  };
  for (int i = 0; i < por; i++) {
    __m128i q = _mm_load_si128(reinterpret_cast<const __m128i*>(inverse[i]));
    for (int j = i + 1; j < por; j++) {
      // Lanes 10..15 hold values 0..9 after the first shuffle, so they never
      // count as fixed and never lead lanes 0..9 astray.
      __m128i p = _mm_shuffle_epi8(q, _mm_load_si128(reinterpret_cast<const __m128i*>(rows[j])));
      __m128i p2 = _mm_shuffle_epi8(p, p);
      __m128i p3 = _mm_shuffle_epi8(p, p2);
      __m128i p4 = _mm_shuffle_epi8(p2, p2);
      __m128i p5 = _mm_shuffle_epi8(p, p4);
      int sig = power_signature(fixed(p2), fixed(p3), fixed(p4), fixed(p5));
      types[i][j] = types[j][i] = signature_table.type[sig];
    }
  }
  __m128i keys[10];
  for (int j = 0; j < por; j++) {
    __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(types[j]));
    __m128i key = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(t, 4), _mm_set1_epi8(static_cast<char>(0xF0))),
                               _mm_set1_epi8(static_cast<char>(j)));
    keys[j] = _mm_or_si128(key, _mm_cmpeq_epi8(id, _mm_set1_epi8(static_cast<char>(j))));
  }
  // Odd-even transposition: ten rounds of neighbour exchanges sort ten.
  for (int round = 0; round < por; round++)
    for (int a = round & 1; a + 1 < por; a += 2) {
      __m128i lo = _mm_min_epu8(keys[a], keys[a + 1]);
      keys[a + 1] = _mm_max_epu8(keys[a], keys[a + 1]);
      keys[a] = lo;
    }
  alignas(16) uint8_t by_rank[9][16];
  for (int m = 0; m < 9; m++) _mm_store_si128(reinterpret_cast<__m128i*>(by_rank[m]), keys[m]);
  for (int i = 0; i < por; i++)
    for (int m = 0; m < 9; m++) sorted[i][m] = by_rank[m][i];
}
#endif

// Row m of a form is row pos[m] of v, its columns in the given order and
// its symbols renamed by ren.
void form_rows_portable(const Square& v, const uint8_t (&order)[10], const uint8_t (&pos)[10],
                        const uint8_t (&ren)[10], Square& f) {
  for (int m = 0; m < por; m++) {
    const uint8_t* row = &v[por * pos[m]];
    for (int n = 0; n < por; n++) f[por * m + n] = ren[row[order[n]]];
  }
}

#ifdef DRAVEX_X86_PATHS
// Two shuffles a row.  Loads and stores of 16 bytes must stay inside the
// 100 bytes: row 9 is loaded from byte 84 with the column indices moved on
// by 6, and stored in 8 + 2 bytes; the other rows' 16-byte stores spill
// into the next row, which is written after them.
__attribute__((target("ssse3"))) void form_rows_ssse3(const Square& v, const uint8_t (&order)[10],
                                                      const uint8_t (&pos)[10], const uint8_t (&ren)[10],
                                                      Square& f) {
  alignas(16) uint8_t order16[16] = {}, ren16[16] = {};
  std::memcpy(order16, order, 10);
  std::memcpy(ren16, ren, 10);
  const __m128i columns = _mm_load_si128(reinterpret_cast<const __m128i*>(order16));
  const __m128i last_columns = _mm_add_epi8(columns, _mm_set1_epi8(6));
  const __m128i names = _mm_load_si128(reinterpret_cast<const __m128i*>(ren16));
  for (int m = 0; m < por; m++) {
    int at = por * pos[m];
    __m128i row =
        at == 90 ? _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&v[84])), last_columns)
                 : _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&v[at])), columns);
    row = _mm_shuffle_epi8(names, row);
    if (m < por - 1) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(&f[por * m]), row);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&f[90]), row);
      uint16_t tail = static_cast<uint16_t>(_mm_extract_epi16(row, 4));
      std::memcpy(&f[98], &tail, 2);
    }
  }
}
#endif

}  // namespace

// One implementation of each of the two hot steps.
struct Hot_paths {
  void (*row_pairs)(const Square&, RowPairs&);
  void (*form_rows)(const Square&, const uint8_t (&)[10], const uint8_t (&)[10], const uint8_t (&)[10],
                    Square&);
};

namespace {
const Hot_paths portable_paths = {row_pairs_portable, form_rows_portable};

// The fastest paths that this processor can run, chosen once.
const Hot_paths* choose_fastest_paths() {
#ifdef DRAVEX_X86_PATHS
  static const Hot_paths ssse3_paths = {row_pairs_ssse3, form_rows_ssse3};
  if (cpu_features().ssse3_popcnt) return &ssse3_paths;
#endif
  return &portable_paths;
}

const Hot_paths* const fastest_paths = choose_fastest_paths();
}  // namespace

Kanonizator_lk::Kanonizator_lk(Paths paths)
    : hot(paths == Paths::portable ? &portable_paths : fastest_paths) {}

bool Kanonizator_lk::has_fast_paths() { return fastest_paths != &portable_paths; }

// A row invariant is packed into one integer, nine 4-bit types from the
// first, followed by the row index in the low 4 bits: integer order is
// then the order of (row invariant, row index), and one compare replaces a
// byte-wise one.
void Kanonizator_lk::get_invar(const Square* const (&views)[3], Invariants& inv, Correspondence& corr) {
  uint64_t sorted_rows[3][10];
  for (int v = 0; v < 3; v++) {
    RowPairs pairs;
    hot->row_pairs(*views[v], pairs);
    uint64_t row_keys[10];
    for (int i = 0; i < por; i++) {
      uint64_t packed = 0;
      for (int m = 0; m < 9; m++) {
        packed = packed << 4 | pairs[i][m] >> 4;
        corr.pairs[v][i][m] = pairs[i][m] & 15;
      }
      row_keys[i] = packed << 4 | static_cast<uint64_t>(i);
    }
    rank_sort(row_keys, sorted_rows[v]);
    for (int r = 0; r < por; r++) corr.rows[v][r] = sorted_rows[v][r] & 15;
  }
  // Views by (view invariant, view index): the invariant is the sequence of
  // packed row invariants without their indices.
  auto view_less = [&](int a, int b) {
    for (int r = 0; r < por; r++) {
      uint64_t x = sorted_rows[a][r] >> 4, y = sorted_rows[b][r] >> 4;
      if (x != y) return x < y;
    }
    return a < b;
  };
  int order[3] = {0, 1, 2};
  if (view_less(order[1], order[0])) std::swap(order[0], order[1]);
  if (view_less(order[2], order[1])) std::swap(order[1], order[2]);
  if (view_less(order[1], order[0])) std::swap(order[0], order[1]);
  for (int w = 0; w < 3; w++) {
    corr.views[w] = order[w];
    for (int r = 0; r < por; r++) {
      uint64_t packed = sorted_rows[order[w]][r] >> 4;
      for (int m = 8; m >= 0; m--, packed >>= 4) inv[w][r][m] = packed & 15;
    }
  }
}

namespace {

// Codes the runs of a sorted list of n values as start * 16 + count, closed
// by a 0 unless the list is full.  same[x] tells whether entry x equals
// entry x - 1, which in a sorted list is whether it equals the first entry
// of its run.  The current run's code is stored at every step, so that the
// loop has no branch on the data.
template <class Code, int n>
void code_runs(const bool (&same)[n], Code* out) {
  int g = 0;
  int code = 1;
  for (int x = 1; x < n; x++) {
    out[g] = static_cast<Code>(code);
    g += !same[x];
    code = same[x] ? code + 1 : x * 16 + 1;
  }
  out[g] = static_cast<Code>(code);
  if (++g < n) out[g] = 0;
}

}  // namespace

void Kanonizator_lk::kratn(const Invariants& inv, Group_codes& mult) {
  bool same_view[3] = {false, std::memcmp(inv[0], inv[1], 90) == 0, std::memcmp(inv[1], inv[2], 90) == 0};
  code_runs(same_view, mult.views);
  for (int w = 0; w < 3; w++) {
    bool same_row[10] = {};
    for (int r = 1; r < 10; r++) same_row[r] = std::memcmp(inv[w][r - 1], inv[w][r], 9) == 0;
    code_runs(same_row, mult.rows[w]);
    for (int r = 0; r < 10; r++) {
      // Bit m of starts marks an entry that differs from the one before it,
      // found for eight neighbours at once: types are below 16, so a byte
      // of the difference is not 0 exactly when adding 0x7F sets its top bit.
      uint64_t here, before;
      std::memcpy(&here, &inv[w][r][1], 8);
      std::memcpy(&before, &inv[w][r][0], 8);
      uint64_t differ = ((here ^ before) + 0x7F7F7F7F7F7F7F7Full) & 0x8080808080808080ull;
      uint32_t starts = 1u | static_cast<uint32_t>(((differ >> 7) * 0x0102040810204080ull) >> 56) << 1;
      uint8_t* out = mult.pairs[w][r];
      int g = 0;
      while (starts != 0) {
        int x = __builtin_ctz(starts);
        starts &= starts - 1;
        int end = starts != 0 ? __builtin_ctz(starts) : 9;
        out[g++] = static_cast<uint8_t>(x * 16 + (end - x));
      }
      if (g < 9) out[g] = 0;
    }
  }
}

// The (view group, row group, pair group) of least weight
// count * count * count * ves[type]; the earliest wins a tie.  Each level
// keeps its best as one integer, weight above the choice: the codes grow
// along their lists, so the smallest integer is the lightest choice that
// comes first, and the minimum needs no branch.
int32_t Kanonizator_lk::analiz(const Invariants& inv) {
  Group_codes mult;
  kratn(inv, mult);
  int64_t best = int64_t{0xFFFFF} << 32;
  for (int x = 0; x < 3 && mult.views[x] != 0; x++) {
    int gv = mult.views[x], vs = gv >> 4, vc = gv & 15;
    int64_t bestv = int64_t{0xFFFFF} << 24;
    for (int y = 0; y < 10 && mult.rows[vs][y] != 0; y++) {
      int gr = mult.rows[vs][y], rs = gr >> 4, rc = gr & 15;
      int64_t bestr = int64_t{0xFFFF} << 16;
      for (int z = 0; z < 9 && mult.pairs[vs][rs][z] != 0; z++) {
        int gp = mult.pairs[vs][rs][z], ps = gp >> 4, pc = gp & 15;
        int t = inv[vs][rs][ps];
        bestr = std::min(bestr, int64_t{ves[t] * pc} << 16 | gp << 8 | t);
      }
      bestv = std::min(bestv, (bestr >> 16) * rc << 24 | int64_t{gr} << 16 | (bestr & 0xFFFF));
    }
    best = std::min(best, (bestv >> 24) * vc << 32 | int64_t{gv} << 24 | (bestv & 0xFFFFFF));
  }
  return static_cast<int32_t>(best & 0xFFFFFFFF);
}

void Kanonizator_lk::get_formy(const Square* const (&views)[3], const Correspondence& corr, int32_t sel) {
  const Selection s = Selection::unpack(sel);
  const int vs = s.view_start, vc = s.view_count, rs = s.row_start, rc = s.row_count;
  const int ps = s.pair_start, pc = s.pair_count, t = s.type;
  form_count = vc * rc * pc * ch_sdv[t] * 2;
  forms.resize(static_cast<size_t>(form_count));
  survivors[0].resize(static_cast<size_t>(form_count));
  survivors[1].resize(static_cast<size_t>(form_count));
  int counter = 0;
  for (int m = 0; m < vc; m++) {
    int v = corr.views[vs + m];
    const Square& V = *views[v];
    // The second orientation keeps the rows and exchanges columns and symbols.
    Square X;
    for (int r = 0; r < por; r++)
      for (int k = 0; k < por; k++) X[por * r + V[por * r + k]] = static_cast<uint8_t>(k);
    for (int n = 0; n < rc; n++) {
      int a = corr.rows[v][rs + n];
      for (int e = 0; e < pc; e++) {
        int b = corr.pairs[v][a][ps + e];
        postr_sdvigi(V, a, b, t, counter);
        postr_sdvigi(X, a, b, t, counter);
      }
    }
  }
}

void Kanonizator_lk::postr_sdvigi(const Square& v, int a, int b, int t, int& counter) {
  uint8_t layout[10], order[10];
  get_cikly(v, a, b, t, layout);
  for (int i = 0; i < ch_sdv[t]; i++) {
    const Perm& shift = sdvig[static_cast<size_t>(ind_sdv[t] + i)];
    for (int j = 0; j < por; j++) order[j] = layout[shift[static_cast<size_t>(j)]];
    postr_formu(v, order, a, counter);
  }
}

// Lays the cycles of the row-pair permutation of (a, b) out on the blocks of
// line[t], each from its smallest point and in the permutation's order.
void Kanonizator_lk::get_cikly(const Square& v, int a, int b, int t, uint8_t (&layout)[10]) {
  uint8_t q[10], p[10];
  for (int i = 0; i < por; i++) q[v[por * a + i]] = static_cast<uint8_t>(i);
  for (int j = 0; j < por; j++) p[j] = q[v[por * b + j]];
  uint8_t next_block[por + 1];
  std::memcpy(next_block, cycle_blocks.first_block[t], sizeof next_block);
  uint32_t unvisited = 1023, start = 0;
  do {
    uint8_t cycle[10];
    int n = 0;
    bit_reset(&unvisited, static_cast<int>(start));
    cycle[n++] = static_cast<uint8_t>(start);
    for (uint32_t d = p[start]; d != start; d = p[d]) {
      bit_reset(&unvisited, static_cast<int>(d));
      cycle[n++] = static_cast<uint8_t>(d);
    }
    int o = next_block[n];
    next_block[n] = static_cast<uint8_t>(o + n);
    for (int i = 0; i < n; i++) layout[o + i] = cycle[i];
  } while (psnip_intrin_BitScanForward(&start, unvisited));
}

// The form of v with columns in the given order, symbols renamed so that row
// a reads 0..9, and rows sorted by their first cell.  Composed in one pass:
// F(m, n) = ren[v(pos[m], order[n])].
void Kanonizator_lk::postr_formu(const Square& v, const uint8_t (&order)[10], int a, int& counter) {
  uint8_t ren[10], pos[10];
  for (int j = 0; j < por; j++) ren[v[por * a + order[j]]] = static_cast<uint8_t>(j);
  const uint8_t first = order[0];
  for (int l = 0; l < por; l++) pos[ren[v[por * l + first]]] = static_cast<uint8_t>(l);
  hot->form_rows(v, order, pos, ren, forms[static_cast<size_t>(counter++)]);
}

// Relabels every form by the entry's permutation pi (rows, columns and
// symbols alike) and keeps the smallest image in out.  Only rows 2..8,
// columns 1..8 decide the order of such Latin squares, so only they are
// compared; the list of forms still in the running shrinks cell by cell.
void Kanonizator_lk::obrabotka(const int32_t* entry, Square& out) {
  const int32_t* pi = entry;
  const int32_t* inv = entry + 10;
  int32_t* list = survivors[0].data();
  int32_t* next = survivors[1].data();
  int n = form_count;
  for (int i = 0; i < n; i++) list[i] = i;
  const Square* f = forms.data();
  for (int i = 2; i <= 8; i++) {
    for (int j = 1; j <= 8; j++) {
      const int x = por * pi[i] + pi[j];
      int m = inv[f[list[0]][x]];
      next[0] = list[0];
      int kept = 1;
      for (int k = 1; k < n; k++) {
        int value = inv[f[list[k]][x]];
        if (value < m) {
          m = value;
          next[0] = list[k];
          kept = 1;
        } else if (value == m) {
          next[kept++] = list[k];
        }
      }
      int o = out[por * i + j];
      if (o < m) return;
      std::swap(list, next);
      n = kept;
      if (o > m) {
        const Square& g = f[list[--n]];
        for (int r = 2; r < por; r++)
          for (int c = 1; c < por; c++) out[por * r + c] = static_cast<uint8_t>(inv[g[por * pi[r] + pi[c]]]);
        if (n == 0) return;
      }
    }
  }
}

void Kanonizator_lk::make_views(const Square& in, Square& v1, Square& v2) {
  for (int i = 0; i < por; i++)
    for (int j = 0; j < por; j++) {
      v1[por * i + j] = in[por * j + i];
      v2[por * in[por * i + j] + j] = static_cast<uint8_t>(i);
    }
}

int32_t Kanonizator_lk::init(const Square& in) {
  Square v1, v2;
  make_views(in, v1, v2);
  const Square* const views[3] = {&in, &v1, &v2};
  Invariants inv;
  Correspondence corr;
  get_invar(views, inv, corr);
  int32_t sel = analiz(inv);
  get_formy(views, corr, sel);
  return sel & 255;
}

void Kanonizator_lk::kanon(const Square& in, Square& out) {
  int t = init(in);
  for (int i = 0; i < por; i++) {
    out[i] = static_cast<uint8_t>(i);
    out[por + i] = static_cast<uint8_t>(line[t][i]);
    out[por * i] = static_cast<uint8_t>(i);
  }
  out[por * 2 + 1] = 10;
  for (int e = ukaz[t][0]; e < ukaz[t][0] + ukaz[t][1]; e++)
    obrabotka(trans[static_cast<size_t>(e)].data(), out);
}
