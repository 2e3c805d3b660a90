#include "bit_cover.h"

#include <algorithm>
#include <cstring>

#include "cpu_features.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && !defined(DRAVEX_PORTABLE)
#define BIT_COVER_HAVE_X86_PATHS 1
#include <immintrin.h>
#define TARGET_AVX2 __attribute__((target("avx2,popcnt")))
#define TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,popcnt")))
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 takes the deliberately undefined vectors inside its own AVX-512
// intrinsics for uninitialized ones when they are inlined into a function
// with a target attribute; nothing of this file's is concerned.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#endif

namespace {

// Columns of the reference's transversal problem, numbered from 0 here
// (Exact_cover's column n is n - 1): 0-9 rows, 10-19 columns, 20-29
// symbols, 30 the main diagonal, 31 the anti-diagonal.
constexpr int trans_columns = 32;

using Lanes8 = uint16_t __attribute__((vector_size(16)));

// A half's mask: bit c for column c, bit 10 + s for symbol s, bit 20 for a
// cell of the main diagonal, bit 21 for one of the anti-diagonal.  A whole
// transversal uses every bit once.
constexpr uint32_t whole_mask = (1u << 22) - 1;

// A packed transversal, four bits a row: the low bit and the high bit of
// every row's nibble.
constexpr uint64_t nibble_ones = 0x1111111111ull;
constexpr uint64_t nibble_highs = 0x8888888888ull;
constexpr int index_shift = 48;

// The depth from which a child is asked first whether its transversals
// still cover every cell, and is counted afresh when they do: from there
// the lists are short, and most children die (measured: from depth 1, 2
// or 3 within 2 % of one another on rich squares; from 4 on, 12 % slower).
constexpr int union_from_depth = 2;

// True when the packed transversals a and b share a cell, that is a row
// whose nibbles are equal: the classic test for a zero field in a ^ b,
// exact as to whether there is one.  The indices above bit 40 do not take
// part: a borrow only runs upwards.
inline bool share_a_cell(uint64_t a, uint64_t b) {
  const uint64_t x = a ^ b;
  return ((x - nibble_ones) & ~x & nibble_highs) != 0;
}

inline int column_in_row(uint64_t packed, int row) { return static_cast<int>(packed >> (4 * row)) & 15; }

}  // namespace

bool Bit_cover::has_path(Paths path) {
  switch (path) {
    case Paths::fastest:
    case Paths::portable: return true;
#ifdef BIT_COVER_HAVE_X86_PATHS
    case Paths::avx512: return cpu_features().avx512;
    case Paths::avx2: return cpu_features().avx2;
#else
    default: return false;
#endif
  }
  return false;
}

namespace {
Bit_cover::Paths path_to_run(Bit_cover::Paths asked) {
  using P = Bit_cover::Paths;
  if (asked == P::fastest) {
    for (P p : {P::avx512, P::avx2})
      if (Bit_cover::has_path(p)) return p;
    return P::portable;
  }
  return Bit_cover::has_path(asked) ? asked : P::portable;
}
}  // namespace

namespace {
// The first smallest of v[0 .. n - 1], kept with conditional moves: which
// entry is smaller is data the branch predictor cannot learn.
template <int n, class T>
int first_smallest(const T* v, T& smallest) {
  T m = v[0];
  int at = 0;
  for (int j = 1; j < n; j++) {
    bool smaller = v[j] < m;
    at = smaller ? j : at;
    m = smaller ? v[j] : m;
  }
  smallest = m;
  return at;
}
}  // namespace

int Bit_cover::first_smallest_byte_plain(const uint8_t* v, uint8_t& smallest) {
  return first_smallest<32>(v, smallest);
}

#if defined(__SSE2__)
// The minimum of 32 bytes in five byte-wise minima of halving spans, then
// its first place from one compare a half.
int Bit_cover::first_smallest_byte(const uint8_t* v, uint8_t& smallest) {
  const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(v));
  const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(v + 16));
  __m128i m = _mm_min_epu8(a, b);
  m = _mm_min_epu8(m, _mm_srli_si128(m, 8));
  m = _mm_min_epu8(m, _mm_srli_si128(m, 4));
  m = _mm_min_epu8(m, _mm_srli_si128(m, 2));
  m = _mm_min_epu8(m, _mm_srli_si128(m, 1));
  smallest = static_cast<uint8_t>(_mm_cvtsi128_si32(m));
  const __m128i all = _mm_set1_epi8(static_cast<char>(smallest));
  uint32_t at = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, all))) |
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, all))) << 16;
  return __builtin_ctz(at);
}
#else
int Bit_cover::first_smallest_byte(const uint8_t* v, uint8_t& smallest) {
  return first_smallest_byte_plain(v, smallest);
}
#endif

int Bit_cover::first_smallest_u16_plain(const uint16_t* v, uint16_t& smallest) {
  return first_smallest<size_slots>(v, smallest);
}

#if defined(__SSE2__)
// Values up to 0x7FFF, so the signed minimum of SSE2 serves: the minimum of
// the 16 vectors lane-wise, across the lanes in three steps, then the first
// vector and lane that hold it.
int Bit_cover::first_smallest_u16(const uint16_t* v, uint16_t& smallest) {
  const __m128i* p = reinterpret_cast<const __m128i*>(v);
  __m128i m = _mm_load_si128(p);
  for (int k = 1; k < size_slots / 8; k++) m = _mm_min_epi16(m, _mm_load_si128(p + k));
  m = _mm_min_epi16(m, _mm_srli_si128(m, 8));
  m = _mm_min_epi16(m, _mm_srli_si128(m, 4));
  m = _mm_min_epi16(m, _mm_srli_si128(m, 2));
  smallest = static_cast<uint16_t>(_mm_cvtsi128_si32(m));
  const __m128i all = _mm_set1_epi16(static_cast<short>(smallest));
  for (int k = 0;; k++) {
    const uint32_t at = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_load_si128(p + k), all)));
    if (at != 0) return 8 * k + __builtin_ctz(at) / 2;
  }
}
#else
int Bit_cover::first_smallest_u16(const uint16_t* v, uint16_t& smallest) {
  return first_smallest_u16_plain(v, smallest);
}
#endif

// ---------------------------------------------------------------------------
// The kernels of each path.  Every output array has room for a whole
// vector past its last entry: the vector paths store whole vectors and
// advance by the lanes that count.

namespace {

// Extends each of the n halves in (mask_in, columns_in) by every cell of
// one row that fits it (cell_mask, cell_column: the row's ten cells), into
// (mask_out, columns_out) in half-then-cell order; returns their number.
// The portable twin stores every candidate and advances over the ones that
// fit: no branch on the square.
int extend_portable(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                    const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out) {
  int out = 0;
  for (int i = 0; i < n; i++) {
    const uint32_t m = mask_in[i], p = columns_in[i];
    for (int c = 0; c < por; c++) {
      mask_out[out] = m | cell_mask[c];
      columns_out[out] = p | cell_column[c];
      out += (m & cell_mask[c]) == 0;
    }
  }
  return out;
}

// Removes from the n entries of in every one that shares a cell with u:
// the others go to kept, in order, and those removed to lost.  Returns the
// number kept.
template <bool Lost>
int filter_portable(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  int k = 0, g = 0;
  for (int i = 0; i < n; i++) {
    const uint64_t e = in[i];
    const bool hit = share_a_cell(e, u);
    kept[k] = e;
    k += !hit;
    if constexpr (Lost) {
      lost[g] = e;
      g += hit;
    }
  }
  return k;
}

// Adds delta to sizes at the ten cells of each of the n entries of list.
void count_portable(const uint64_t* list, int n, uint16_t* sizes, int delta) {
  for (int i = 0; i < n; i++) {
    const uint64_t e = list[i];
    for (int r = 0; r < por; r++) {
      uint16_t& s = sizes[por * r + column_in_row(e, r)];
      s = static_cast<uint16_t>(s + delta);
    }
  }
}

#ifdef BIT_COVER_HAVE_X86_PATHS

// For AVX2's compress, the lanes of every 8-bit mask in order, one byte
// each: entry m lists the set bits of m from the lowest, then zeros.
struct Lane_lists {
  uint64_t of[256];
  constexpr Lane_lists() : of() {
    for (int m = 0; m < 256; m++) {
      int k = 0;
      for (int b = 0; b < 8; b++)
        if (m >> b & 1) of[m] |= static_cast<uint64_t>(b) << (8 * k++);
    }
  }
};
constexpr Lane_lists lane_lists;

// Moves the lanes of v that fit to its front, in order.
TARGET_AVX2 inline __m256i compress_avx2(__m256i v, int fit) {
  const __m256i order = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(lane_lists.of[fit])));
  return _mm256_permutevar8x32_epi32(v, order);
}

// extend_portable on AVX2: the ten cells in two vectors (cells 0-7 and 8,
// 9), tested at once, the fitting lanes moved to the front by a permute.
TARGET_AVX2 int extend_avx2(const uint32_t* mask_in, const uint32_t* columns_in, int n,
                            const uint32_t* cell_mask, const uint32_t* cell_column, uint32_t* mask_out,
                            uint32_t* columns_out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i m0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(cell_mask));
  const __m256i m1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(cell_mask + 8));
  const __m256i c0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(cell_column));
  const __m256i c1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(cell_column + 8));
  int out = 0;
  for (int i = 0; i < n; i++) {
    const __m256i m = _mm256_set1_epi32(static_cast<int>(mask_in[i]));
    const __m256i p = _mm256_set1_epi32(static_cast<int>(columns_in[i]));
    const int fit0 =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(m, m0), zero)));
    const int fit1 =
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(m, m1), zero))) & 3;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask_out + out),
                        compress_avx2(_mm256_or_si256(m, m0), fit0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(columns_out + out),
                        compress_avx2(_mm256_or_si256(p, c0), fit0));
    out += _mm_popcnt_u32(static_cast<unsigned>(fit0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask_out + out),
                        compress_avx2(_mm256_or_si256(m, m1), fit1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(columns_out + out),
                        compress_avx2(_mm256_or_si256(p, c1), fit1));
    out += _mm_popcnt_u32(static_cast<unsigned>(fit1));
  }
  return out;
}

// The same for 64-bit lanes: each bit of the 4-bit mask fit doubled, so
// that a 64-bit lane moves as its two 32-bit halves.
TARGET_AVX2 inline __m256i compress_pairs_avx2(__m256i v, int fit) {
  int both = (fit | fit << 2) & 0x33;
  both = (both | both << 1) & 0x55;
  return compress_avx2(v, both | both << 1);
}

// filter_portable on AVX2, four entries a step.
template <bool Lost>
TARGET_AVX2 int filter_avx2(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  const __m256i uu = _mm256_set1_epi64x(static_cast<long long>(u));
  const __m256i ones = _mm256_set1_epi64x(static_cast<long long>(nibble_ones));
  const __m256i highs = _mm256_set1_epi64x(static_cast<long long>(nibble_highs));
  const __m256i zero = _mm256_setzero_si256();
  int k = 0, g = 0, i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i x = _mm256_xor_si256(e, uu);
    const __m256i t = _mm256_and_si256(_mm256_sub_epi64(x, ones), _mm256_andnot_si256(x, highs));
    const int ok = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(t, zero)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + k), compress_pairs_avx2(e, ok));
    k += _mm_popcnt_u32(static_cast<unsigned>(ok));
    if constexpr (Lost) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lost + g), compress_pairs_avx2(e, ok ^ 15));
      g += 4 - _mm_popcnt_u32(static_cast<unsigned>(ok));
    }
  }
  return k + filter_portable<Lost>(in + i, n - i, u, kept + k, lost + g);
}

// The shuffles that spread a transversal's ten column bytes over the
// cells, a byte a cell: byte x of the table stands for cell x, and takes
// the byte of its row (0x80, a zero, for the padding), to be compared with
// the column the cell stands for (0xFF for the padding, which no byte
// equals).
struct Cell_spread8 {
  uint8_t row[size_t{2} * 64];
  uint8_t column[size_t{2} * 64];
  constexpr Cell_spread8() : row(), column() {
    for (int x = 0; x < 128; x++) {
      row[x] = x < raz ? static_cast<uint8_t>(x / por) : 0x80;
      column[x] = x < raz ? static_cast<uint8_t>(x % por) : 0xFF;
    }
  }
};
constexpr Cell_spread8 cell_spread8;

// count_portable on AVX-512.  Each transversal's bytes, broadcast to every
// 128-bit lane, are spread over the cells by a shuffle and compared with
// each lane's column: two registers of byte counts take up to 255
// transversals, then are widened into the 16-bit sizes.
TARGET_AVX512 void count_avx512(const uint64_t* list, int n, const uint8_t (*bytes)[16], uint16_t* sizes,
                                int delta) {
  const __m512i row0 = _mm512_loadu_si512(cell_spread8.row), row1 = _mm512_loadu_si512(cell_spread8.row + 64);
  const __m512i col0 = _mm512_loadu_si512(cell_spread8.column);
  const __m512i col1 = _mm512_loadu_si512(cell_spread8.column + 64);
  const __m512i one = _mm512_set1_epi8(1);
  __m512i s[4];
  for (int z = 0; z < 4; z++) s[z] = _mm512_load_si512(sizes + 32 * z);
  for (int from = 0; from < n; from += 255) {
    const int to = n - from > 255 ? from + 255 : n;
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    for (int i = from; i < to; i++) {
      const __m512i t = _mm512_broadcast_i32x4(
          _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[list[i] >> index_shift])));
      a0 = _mm512_mask_add_epi8(a0, _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(t, row0), col0), a0, one);
      a1 = _mm512_mask_add_epi8(a1, _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(t, row1), col1), a1, one);
    }
    const __m512i w[4] = {_mm512_cvtepu8_epi16(_mm512_castsi512_si256(a0)),
                          _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(a0, 1)),
                          _mm512_cvtepu8_epi16(_mm512_castsi512_si256(a1)),
                          _mm512_cvtepu8_epi16(_mm512_extracti64x4_epi64(a1, 1))};
    for (int z = 0; z < 4; z++)
      s[z] = delta > 0 ? _mm512_add_epi16(s[z], w[z]) : _mm512_sub_epi16(s[z], w[z]);
  }
  for (int z = 0; z < 4; z++) _mm512_store_si512(sizes + 32 * z, s[z]);
}

// The first entry of list[from .. n - 1] whose row's column is column, or
// n: eight entries a step.
TARGET_AVX512 int next_through_avx512(const uint64_t* list, int n, int from, int row, int column) {
  const __m512i want = _mm512_set1_epi64(column);
  const __m512i fifteen = _mm512_set1_epi64(15);
  for (int i = from; i < n; i += 8) {
    const __mmask8 lanes = n - i >= 8 ? 0xFF : static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m512i e = _mm512_maskz_loadu_epi64(lanes, list + i);
    const __mmask8 at = _mm512_mask_cmpeq_epi64_mask(
        lanes, _mm512_and_si512(_mm512_srli_epi64(e, static_cast<unsigned>(4 * row)), fifteen), want);
    if (at != 0) return i + __builtin_ctz(at);
  }
  return n;
}

// The first uncovered cell with the fewest live transversals, and their
// number: first_smallest_u16 on the sizes or'ed with covered, in four
// registers.
TARGET_AVX512 int choose_avx512(const uint16_t* sizes, const uint16_t* covered, uint16_t& smallest) {
  __m512i v[4];
  for (int z = 0; z < 4; z++)
    v[z] = _mm512_or_si512(_mm512_load_si512(sizes + 32 * z), _mm512_load_si512(covered + 32 * z));
  const __m512i m = _mm512_min_epu16(_mm512_min_epu16(v[0], v[1]), _mm512_min_epu16(v[2], v[3]));
  const __m256i h = _mm256_min_epu16(_mm512_castsi512_si256(m), _mm512_extracti64x4_epi64(m, 1));
  const __m128i q =
      _mm_minpos_epu16(_mm_min_epu16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1)));
  smallest = static_cast<uint16_t>(_mm_cvtsi128_si32(q));
  const __m512i all = _mm512_set1_epi16(static_cast<short>(smallest));
  for (int z = 0;; z++) {
    const __mmask32 at = _mm512_cmpeq_epi16_mask(v[z], all);
    if (at != 0) return 32 * z + __builtin_ctz(at);
  }
}

// count_portable on AVX2, as on AVX-512 (above) in four registers of 32
// byte counts, which take up to 255 transversals before they are widened.
TARGET_AVX2 void count_avx2(const uint64_t* list, int n, const uint8_t (*bytes)[16], uint16_t* sizes,
                            int delta) {
  __m256i row[4], column[4];
  for (int z = 0; z < 4; z++) {
    row[z] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cell_spread8.row + 32 * z));
    column[z] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cell_spread8.column + 32 * z));
  }
  for (int from = 0; from < n; from += 255) {
    const int to = n - from > 255 ? from + 255 : n;
    __m256i a[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
    for (int i = from; i < to; i++) {
      const __m256i t = _mm256_broadcastsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[list[i] >> index_shift])));
      // The compare gives -1 where the transversal passes: subtracting it counts one.
      for (int z = 0; z < 4; z++)
        a[z] = _mm256_sub_epi8(a[z], _mm256_cmpeq_epi8(_mm256_shuffle_epi8(t, row[z]), column[z]));
    }
    for (int z = 0; z < 4; z++)
      for (int half = 0; half < 2; half++) {
        __m256i* at = reinterpret_cast<__m256i*>(sizes + 32 * z + 16 * half);
        const __m256i w = _mm256_cvtepu8_epi16(half == 0 ? _mm256_castsi256_si128(a[z])
                                                         : _mm256_extracti128_si256(a[z], 1));
        const __m256i s = _mm256_load_si256(at);
        _mm256_store_si256(at, delta > 0 ? _mm256_add_epi16(s, w) : _mm256_sub_epi16(s, w));
      }
  }
}

// The first entry of list[from .. n - 1] whose row's column is column, or
// n: four entries a step.
TARGET_AVX2 int next_through_avx2(const uint64_t* list, int n, int from, int row, int column) {
  const __m256i want = _mm256_set1_epi64x(column);
  const __m256i fifteen = _mm256_set1_epi64x(15);
  const __m128i shift = _mm_cvtsi32_si128(4 * row);
  int i = from;
  for (; i + 4 <= n; i += 4) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(list + i));
    const int at = _mm256_movemask_pd(
        _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_and_si256(_mm256_srl_epi64(e, shift), fifteen), want)));
    if (at != 0) return i + __builtin_ctz(static_cast<unsigned>(at));
  }
  while (i < n && column_in_row(list[i], row) != column) i++;
  return i;
}

// extend_portable on AVX-512: one test for the ten cells, the fitting ones
// compressed in the register and stored whole.
TARGET_AVX512 int extend_avx512(const uint32_t* mask_in, const uint32_t* columns_in, int n,
                                const uint32_t* cell_mask, const uint32_t* cell_column, uint32_t* mask_out,
                                uint32_t* columns_out) {
  const __m512i cm = _mm512_load_si512(cell_mask);
  const __m512i cc = _mm512_load_si512(cell_column);
  int out = 0;
  for (int i = 0; i < n; i++) {
    const __m512i m = _mm512_set1_epi32(static_cast<int>(mask_in[i]));
    const __mmask16 fit = _mm512_mask_testn_epi32_mask(0x3FF, m, cm);
    _mm512_storeu_si512(mask_out + out, _mm512_maskz_compress_epi32(fit, _mm512_or_si512(m, cm)));
    _mm512_storeu_si512(columns_out + out,
                        _mm512_maskz_compress_epi32(
                            fit, _mm512_or_si512(_mm512_set1_epi32(static_cast<int>(columns_in[i])), cc)));
    out += _mm_popcnt_u32(fit);
  }
  return out;
}

// filter_portable on AVX-512, eight entries a step, the tail masked.
template <bool Lost>
TARGET_AVX512 int filter_avx512(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  const __m512i uu = _mm512_set1_epi64(static_cast<long long>(u));
  const __m512i ones = _mm512_set1_epi64(static_cast<long long>(nibble_ones));
  const __m512i highs = _mm512_set1_epi64(static_cast<long long>(nibble_highs));
  int k = 0, g = 0;
  for (int i = 0; i < n; i += 8) {
    const __mmask8 lanes = n - i >= 8 ? 0xFF : static_cast<__mmask8>((1u << (n - i)) - 1);
    const __m512i e = _mm512_maskz_loadu_epi64(lanes, in + i);
    const __m512i x = _mm512_xor_si512(e, uu);
    const __m512i t = _mm512_and_si512(_mm512_sub_epi64(x, ones), _mm512_andnot_si512(x, highs));
    const __mmask8 ok = _mm512_mask_testn_epi64_mask(lanes, t, t);
    const __mmask8 hit = lanes & static_cast<__mmask8>(~ok);
    _mm512_storeu_si512(kept + k, _mm512_maskz_compress_epi64(ok, e));
    k += _mm_popcnt_u32(ok);
    if constexpr (Lost) {
      _mm512_storeu_si512(lost + g, _mm512_maskz_compress_epi64(hit, e));
      g += _mm_popcnt_u32(hit);
    }
  }
  return k;
}

#endif  // BIT_COVER_HAVE_X86_PATHS

// Whether the cells of the n transversals of list, with the cells in
// covered, are every cell of the square.
inline bool covers_every_cell(const uint64_t* list, int n, const uint64_t (*cells)[2],
                              const uint64_t* covered) {
  constexpr uint64_t low = ~uint64_t{0}, high = (uint64_t{1} << (raz - 64)) - 1;
  uint64_t a = covered[0], b = covered[1];
  for (int i = 0; i < n; i++) {
    const uint64_t* c = cells[list[i] >> index_shift];
    a |= c[0];
    b |= c[1];
  }
  return a == low && b == high;
}

// The kernels of one path, chosen at compile time in the mate search.
template <Bit_cover::Paths path>
struct Kernels {
  static int extend(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                    const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out) {
#ifdef BIT_COVER_HAVE_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512)
      return extend_avx512(mask_in, columns_in, n, cell_mask, cell_column, mask_out, columns_out);
    if constexpr (path == Bit_cover::Paths::avx2)
      return extend_avx2(mask_in, columns_in, n, cell_mask, cell_column, mask_out, columns_out);
#endif
    return extend_portable(mask_in, columns_in, n, cell_mask, cell_column, mask_out, columns_out);
  }
  // With Lost, what the filter removes goes to lost; without, lost is
  // not written.
  template <bool Lost>
  static int filter(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
#ifdef BIT_COVER_HAVE_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512) return filter_avx512<Lost>(in, n, u, kept, lost);
    if constexpr (path == Bit_cover::Paths::avx2) return filter_avx2<Lost>(in, n, u, kept, lost);
#endif
    return filter_portable<Lost>(in, n, u, kept, lost);
  }
  static int next_through(const uint64_t* list, int n, int from, int row, int column) {
#ifdef BIT_COVER_HAVE_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512) return next_through_avx512(list, n, from, row, column);
    if constexpr (path == Bit_cover::Paths::avx2) return next_through_avx2(list, n, from, row, column);
#endif
    while (from < n && column_in_row(list[from], row) != column) from++;
    return from;
  }
  static int choose(const uint16_t* sizes, const uint16_t* covered, uint16_t& smallest) {
#ifdef BIT_COVER_HAVE_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512) return choose_avx512(sizes, covered, smallest);
#endif
    alignas(64) uint16_t masked[Bit_cover::size_slots];
    for (int x = 0; x < Bit_cover::size_slots; x++) masked[x] = sizes[x] | covered[x];
    return Bit_cover::first_smallest_u16(masked, smallest);
  }
  static void count(const uint64_t* list, int n, const uint8_t (*bytes)[16], uint16_t* sizes, int delta) {
#ifdef BIT_COVER_HAVE_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512) return count_avx512(list, n, bytes, sizes, delta);
    if constexpr (path == Bit_cover::Paths::avx2) return count_avx2(list, n, bytes, sizes, delta);
#endif
    (void)bytes;
    count_portable(list, n, sizes, delta);
  }
};

}  // namespace

// The path's kernels are chosen here, once: the transversal search calls
// its extension through a pointer, the mate search is its instance.
Bit_cover::Bit_cover(int32_t limit, Paths paths)
    : trans_limit(limit < max_trans ? limit : max_trans), path_(path_to_run(paths)) {
  switch (path_) {
    case Paths::avx512:
      extend_ = Kernels<Paths::avx512>::extend;
      mate_search_ = &Bit_cover::mate_node<Paths::avx512>;
      break;
    case Paths::avx2:
      extend_ = Kernels<Paths::avx2>::extend;
      mate_search_ = &Bit_cover::mate_node<Paths::avx2>;
      break;
    default:
      extend_ = Kernels<Paths::portable>::extend;
      mate_search_ = &Bit_cover::mate_node<Paths::portable>;
      break;
  }
}

// ---------------------------------------------------------------------------
// Diagonal transversals, met in the middle.

// The halves of rows first_row .. first_row + 4 into (mask, columns);
// returns their number.  Five rounds of extension, the last one into the
// arrays given, the ones before alternately into the spare arrays and them.
int Bit_cover::build_halves(int first_row, uint32_t* mask, uint32_t* columns) {
  uint32_t* const into_mask[2] = {mask, spare_mask};
  uint32_t* const into_columns[2] = {columns, spare_columns};
  const uint32_t seed_mask = 0, seed_columns = 0;
  const uint32_t* from_mask = &seed_mask;
  const uint32_t* from_columns = &seed_columns;
  int n = 1;
  for (int k = 0; k < 5; k++) {
    const int to = (4 - k) & 1;  // the last round, k = 4, writes into mask
    const int r = first_row + k;
    n = extend_(from_mask, from_columns, n, cell_mask[r], cell_column[r], into_mask[to], into_columns[to]);
    from_mask = into_mask[to];
    from_columns = into_columns[to];
  }
  work_.halves += static_cast<uint64_t>(n);
  return n;
}

namespace {
// A mask's hash: its product with the golden ratio, whose upper bits
// spread masks that differ in a few low bits.  Its top join_bits bits name
// its bucket, its top filter_bits bits (a refinement) its bit in the
// filter.
inline uint32_t hash_of(uint32_t mask) { return mask * 0x9E3779B1u; }
}  // namespace

int32_t Bit_cover::search_trans(const Square& square) {
  square_ = square;
  trans_built = false;
  for (int r = 0; r < por; r++) {
    for (int c = 0; c < 16; c++) {
      cell_mask[r][c] = ~0u;
      cell_column[r][c] = 0;
    }
    for (int c = 0; c < por; c++) {
      const int symbol = square[por * r + c];
      cell_mask[r][c] =
          1u << c | 1u << (10 + (symbol & 15)) | (r == c ? 1u << 20 : 0) | (r == por - 1 - c ? 1u << 21 : 0);
      cell_column[r][c] = static_cast<uint32_t>(c) << (4 * (r % 5));
    }
  }
  const int tops = build_halves(0, top_mask, top_columns);
  const int bottoms = build_halves(5, bottom_mask, bottom_columns);

  // The bottoms chained by bucket and marked in the filter; then every top
  // looks for the complement of its mask.  Most tops have none, and the
  // filter, small enough for the first-level cache, says so without a walk
  // of a chain: about one top in twenty walks one for nothing.
  std::memset(bucket_head, 0xFF, sizeof bucket_head);
  std::memset(bottom_filter, 0, sizeof bottom_filter);
  for (int b = 0; b < bottoms; b++) {
    const uint32_t h = hash_of(bottom_mask[b]);
    const uint32_t bucket = h >> (32 - join_bits), bit = h >> (32 - filter_bits);
    bottom_filter[bit >> 6] |= uint64_t{1} << (bit & 63);
    bucket_next[b] = bucket_head[bucket];
    bucket_head[bucket] = static_cast<int16_t>(b);
  }
  int32_t count = 0;
  for (int t = 0; t < tops; t++) {
    const uint32_t want = whole_mask ^ top_mask[t];
    const uint32_t h = hash_of(want), bit = h >> (32 - filter_bits);
    if ((bottom_filter[bit >> 6] >> (bit & 63) & 1) == 0) continue;
    for (int b = bucket_head[h >> (32 - join_bits)]; b >= 0; b = bucket_next[b]) {
      if (bottom_mask[b] != want) continue;
      if (count < trans_limit)
        packed[count] = top_columns[t] | static_cast<uint64_t>(bottom_columns[b]) << 20;
      count++;
    }
  }
  kept = std::min(count, trans_limit);
  return count;
}

Transversal Bit_cover::transversal(int32_t j) const {
  Transversal t;
  for (int r = 0; r < por; r++) t[r] = static_cast<uint8_t>(column_in_row(packed[j], r));
  return t;
}

// ---------------------------------------------------------------------------
// The reference's order.

namespace {
// The number of set bits of every 16-bit lane, by the usual halving sums.
inline Lanes8 popcount_lanes(Lanes8 x) {
  x = x - ((x >> 1) & 0x5555);
  x = (x & 0x3333) + ((x >> 2) & 0x3333);
  x = (x + (x >> 4)) & 0x0F0F;
  return (x + (x >> 8)) & 0x1F;
}
}  // namespace

// The reference's transversal problem on bits: every column lists its cells
// in cell order, as the dancing-links build appends them; kill[r] clears,
// in every lane, the cells that share a column with r (r included), and
// cover[r] marks r's columns covered (bit 15 of their lanes; cells take
// bits 0-9).
void Bit_cover::build_trans(const Square& square) {
  uint8_t filled[trans_columns] = {};
  for (int i = 0; i < raz; i++) {
    const int r = i / por, c = i % por;
    const int n = r == c || r == por - 1 - c ? 4 : 3;
    const int cols[4] = {r, c + 10, square[i] + 20, r == c ? 30 : 31};
    for (int k = 0; k < 4; k++) {
      const int col = k < n ? cols[k] : cols[0];
      cell_columns[i][k] = static_cast<uint8_t>(col);
      if (k < n) {
        cell_place[i][k] = filled[col];
        column_cell[col][filled[col]++ & 15] = static_cast<uint8_t>(i);
      } else {
        cell_place[i][k] = cell_place[i][0];
      }
    }
  }
  // by_column[c]: in every lane, the bits of the cells of column c.
  Lanes by_column[trans_columns] = {};
  for (int i = 0; i < raz; i++)
    for (int a = 0; a < 4; a++)
      for (int b = 0; b < 4; b++) {
        const int lane = cell_columns[i][b];
        by_column[cell_columns[i][a]].v[lane >> 3][lane & 7] |=
            static_cast<uint16_t>(1u << (cell_place[i][b] & 15));
      }
  for (int col = 0; col < trans_columns; col++)
    all_cells.v[col >> 3][col & 7] = static_cast<uint16_t>((1u << (filled[col] & 15)) - 1);
  for (int i = 0; i < raz; i++) {
    Lanes& k = kill[i];
    Lanes& m = cover[i];
    k = m = Lanes{};
    for (int a = 0; a < 4; a++) {
      const int col = cell_columns[i][a];
      for (int w = 0; w < 4; w++) k.v[w] |= by_column[col].v[w];
      m.v[col >> 3][col & 7] = 0x8000;
    }
  }
  trans_built = true;
}

// Where the reference lists a transversal among all of them.  Its search
// chooses at each node the first column with the fewest live cells and
// tries that column's cells in cell order, so two transversals part at the
// first node where they take different cells of the chosen column, and
// the one with the earlier cell comes first.  Replaying the choices along
// one transversal and writing down its cell's place in each chosen column,
// four bits a depth, gives a key whose order is the reference's.
//
// A covered column's lane has lost all its cells and holds the mark bit 15
// instead: its size reads 16, more than any column holds.
uint64_t Bit_cover::reference_key(uint64_t t) const {
  uint8_t cell_in[trans_columns];  // the transversal's cell in each column
  for (int r = 0; r < por; r++) {
    const int cell = por * r + column_in_row(t, r);
    for (int k = 0; k < 4; k++) cell_in[cell_columns[cell][k]] = static_cast<uint8_t>(cell);
  }
  Lanes live = all_cells;
  uint64_t key = 0;
  for (int depth = 0; depth < por; depth++) {
    alignas(16) uint8_t column_sizes[trans_columns];
    for (int w = 0; w < 4; w++) {
      const Lanes8 x = live.v[w];
      const Lanes8 n = popcount_lanes(x & 0x3FF) | ((x >> 11) & 0x10);
      for (int j = 0; j < 8; j++) column_sizes[8 * w + j] = static_cast<uint8_t>(n[j]);
    }
    uint8_t smallest;
    const int col = first_smallest_byte(column_sizes, smallest);
    const int cell = cell_in[col];
    int place = 0;
    for (int k = 0; k < 4; k++)
      if (cell_columns[cell][k] == col) place = cell_place[cell][k];
    key = key << 4 | static_cast<uint64_t>(place);
    for (int w = 0; w < 4; w++) live.v[w] = (live.v[w] & ~kill[cell].v[w]) | cover[cell].v[w];
  }
  return key;
}

void Bit_cover::order_transversals() {
  if (!trans_built) build_trans(square_);
  std::vector<std::pair<uint64_t, uint64_t>> keyed(static_cast<size_t>(kept));
  for (int32_t j = 0; j < kept; j++) keyed[static_cast<size_t>(j)] = {reference_key(packed[j]), packed[j]};
  std::sort(keyed.begin(), keyed.end());
  for (int32_t j = 0; j < kept; j++) packed[j] = keyed[static_cast<size_t>(j)].second;
}

// ---------------------------------------------------------------------------
// Orthogonal mates.

void Bit_cover::build_mates(int32_t count) {
  Sizes& root = sizes[0];
  std::memset(&root, 0, sizeof root);
  for (int32_t j = 0; j < count; j++) {
    const uint64_t t = packed[j];
    for (int r = 0; r < por; r++) {
      const int c = column_in_row(t, r);
      trans_bytes[j][r] = static_cast<uint8_t>(c);
      root.s[por * r + c]++;
    }
    for (int r = por; r < 16; r++) trans_bytes[j][r] = 0;
    trans_cells[j][0] = trans_cells[j][1] = 0;
    for (int r = 0; r < por; r++) {
      const int x = por * r + column_in_row(t, r);
      trans_cells[j][x >> 6] |= uint64_t{1} << (x & 63);
    }
    live[0][j] = t | static_cast<uint64_t>(j) << index_shift;
  }
  live_count[0] = count;
  for (int x = 0; x < size_slots; x++) covered[x] = x < raz ? 0 : 0x7FFF;
  covered_cells[0] = covered_cells[1] = 0;
  found.clear();
}

// One node at depth: live[depth] are the live transversals, sizes[depth]
// their number through each cell.  Each child's sizes are the parent's
// less what its choice removed, or a fresh count of what it kept: the
// same numbers, at ten steps a transversal either way, so the shorter
// list is counted.
template <Bit_cover::Paths path>
void Bit_cover::mate_node(int depth) {
  using K = Kernels<path>;
  work_.mate_nodes++;
  // The first uncovered cell with the fewest live transversals; a covered
  // cell and the padding read 0x7FFF, above any size.
  uint16_t smallest;
  const int cell = K::choose(sizes[depth].s, covered, smallest);
  if (smallest == 0 || smallest == 0x7FFF) return;
  const int row = cell / por;
  const int column = cell % por;
  const uint64_t* list = live[depth];
  const int n = live_count[depth];
  uint64_t* child = live[depth + 1];
  // Each child still needs por - depth - 1 disjoint transversals.
  const int needed = por - depth - 1;
  const uint64_t had[2] = {covered_cells[0], covered_cells[1]};
  for (int i = K::next_through(list, n, 0, row, column); i < n;
       i = K::next_through(list, n, i + 1, row, column)) {
    const uint64_t u = list[i];
    mate_path[depth] = static_cast<int16_t>(u >> index_shift);
    if (needed == 0) {
      // u covers the last ten cells: a mate.
      found.push_back({});
      std::copy(mate_path, mate_path + por, found.back().begin());
      continue;
    }
    work_.filtered += static_cast<uint64_t>(n);
    const uint64_t* mine = trans_cells[u >> index_shift];
    const uint64_t with[2] = {had[0] | mine[0], had[1] | mine[1]};
    Sizes& next = sizes[depth + 1];
    int kept_here;
    if (depth + 1 >= union_from_depth) {
      // Deep in the search most children leave some cell that no live
      // transversal passes through: the union of their cells, a load and
      // an or a transversal, says so before any counting, and the few
      // children that live are counted afresh.
      kept_here = K::template filter<false>(list, n, u, child, nullptr);
      if (kept_here < needed || !covers_every_cell(child, kept_here, trans_cells, with)) continue;
      std::memset(&next, 0, sizeof next);
      K::count(child, kept_here, trans_bytes, next.s, 1);
    } else {
      kept_here = K::template filter<true>(list, n, u, child, lost);
      if (kept_here < needed) continue;
      const int gone = n - kept_here;
      if (kept_here < gone) {
        std::memset(&next, 0, sizeof next);
        K::count(child, kept_here, trans_bytes, next.s, 1);
      } else {
        next = sizes[depth];
        K::count(lost, gone, trans_bytes, next.s, -1);
      }
    }
    live_count[depth + 1] = kept_here;
    for (int r = 0; r < por; r++) covered[por * r + column_in_row(u, r)] = 0x7FFF;
    covered_cells[0] = with[0];
    covered_cells[1] = with[1];
    mate_node<path>(depth + 1);
    for (int r = 0; r < por; r++) covered[por * r + column_in_row(u, r)] = 0;
  }
  covered_cells[0] = had[0];
  covered_cells[1] = had[1];
}

// Appends the mates found, as squares, in the reference's order.  Two mates
// part at the first depth where they chose different transversals; up to
// there they walked the same nodes, so both transversals pass through the
// cell chosen there, and the reference tried them in its transversal
// order: the mates' order is that of their paths' reference keys, compared
// depth by depth.
void Bit_cover::emit_mates(MateList& mates) {
  const size_t n = found.size();
  found_order.resize(n);
  for (size_t m = 0; m < n; m++) found_order[m] = static_cast<uint32_t>(m);
  if (n > 1) {
    if (!trans_built) build_trans(square_);
    found_keys.resize(n);
    for (size_t m = 0; m < n; m++)
      for (int d = 0; d < por; d++) found_keys[m][d] = reference_key(packed[found[m][d]]);
    std::sort(found_order.begin(), found_order.end(),
              [&](uint32_t a, uint32_t b) { return found_keys[a] < found_keys[b]; });
  }
  for (uint32_t m : found_order) {
    Square mate;
    for (int i = 0; i < por; i++) {
      const uint64_t t = packed[found[m][i]];
      for (int r = 0; r < por; r++) mate[por * r + column_in_row(t, r)] = static_cast<uint8_t>(i);
    }
    mates.push_back(mate);
  }
}

int32_t Bit_cover::search_mate(const Square& square, MateList& mates) {
  const int32_t n = search_trans(square);
  if (n < por || n > trans_limit) return n;
  build_mates(n);
  (this->*mate_search_)(0);
  emit_mates(mates);
  return n;
}
