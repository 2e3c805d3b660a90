#include "bit_cover_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef DRAVEX_X86_PATHS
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

namespace cover_kernels {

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

int first_smallest_byte_portable(const uint8_t* v, uint8_t& smallest) {
  return first_smallest<32>(v, smallest);
}

#if defined(__SSE2__)
// The minimum of 32 bytes in five byte-wise minima of halving spans, then
// its first place from one compare a half.
int first_smallest_byte(const uint8_t* v, uint8_t& smallest) {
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
int first_smallest_byte(const uint8_t* v, uint8_t& smallest) {
  return first_smallest_byte_portable(v, smallest);
}
#endif

int first_smallest_u16_portable(const uint16_t* v, uint16_t& smallest) {
  return first_smallest<size_slots>(v, smallest);
}

#if defined(__SSE2__)
// Values up to 0x7FFF, so the signed minimum of SSE2 serves: the minimum of
// the 16 vectors lane-wise, across the lanes in three steps, then the first
// vector and lane that hold it.
int first_smallest_u16(const uint16_t* v, uint16_t& smallest) {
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
int first_smallest_u16(const uint16_t* v, uint16_t& smallest) {
  return first_smallest_u16_portable(v, smallest);
}
#endif

// ---------------------------------------------------------------------------
// The portable path.  Every output array has room for a whole vector past
// its last entry: the vector paths store whole vectors and advance by the
// lanes that count, and the portable one stores every candidate.

// Extends each of the n halves in (mask_in, columns_in) by every cell of
// one row that fits it (cell_mask, cell_column: the row's ten cells), into
// (mask_out, columns_out) in half-then-cell order; returns their number.
// The portable twin stores every candidate and advances over the ones that
// fit: no branch on the square.  (Cell by cell over blocks of halves, the
// AVX2 order, was 14 % slower here.)
// The row's cells are copied first and the output written through
// restrict pointers, so that each cell's mask is read once a try rather
// than again after every store; the output's place is a size_t, so that no
// sign extension comes between it and the store.  9 instructions a tried
// cell, against 11.
int extend_portable(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                    const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out) {
  uint32_t cm[por], cc[por];
  for (int c = 0; c < por; c++) cm[c] = cell_mask[c], cc[c] = cell_column[c];
  uint32_t* __restrict__ const masks = mask_out;
  uint32_t* __restrict__ const columns = columns_out;
  size_t out = 0;
  for (int i = 0; i < n; i++) {
    const uint32_t m = mask_in[i], p = columns_in[i];
    for (int c = 0; c < por; c++) {
      masks[out] = m | cm[c];
      columns[out] = p | cc[c];
      out += (m & cm[c]) == 0;
    }
  }
  return static_cast<int>(out);
}

// Removes from the n entries of in every one that shares a cell with u:
// the others go to kept, in order, and those removed to lost.  Returns the
// number kept.
template <bool Lost>
int filter_lists_portable(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  // Places as size_t, so that no sign extension comes before each store.
  size_t k = 0, g = 0;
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
  return static_cast<int>(k);
}

// Adds delta to sizes at the ten cells of each of the n entries of list
// (the vector paths read the cells from bytes, the entries' columns).
void count_portable(const uint64_t* list, int n, const uint8_t (*)[16], uint16_t* sizes, int delta) {
  for (int i = 0; i < n; i++) {
    const uint64_t e = list[i];
    for (int r = 0; r < por; r++) {
      uint16_t& s = sizes[por * r + column_in_row(e, r)];
      s = static_cast<uint16_t>(s + delta);
    }
  }
}

// The first entry of list[from .. n - 1] whose row's column is column, or
// n.
int next_through_portable(const uint64_t* list, int n, int from, int row, int column) {
  while (from < n && column_in_row(list[from], row) != column) from++;
  return from;
}

// The first uncovered cell with the fewest live transversals, and their
// number: the first smallest of the sizes or'ed with covered.
int choose_portable(const uint16_t* sizes, const uint16_t* covered, uint16_t& smallest) {
  alignas(64) uint16_t masked[size_slots];
  for (int x = 0; x < size_slots; x++) masked[x] = sizes[x] | covered[x];
  return first_smallest_u16(masked, smallest);
}

int filter_portable(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  return filter_lists_portable<true>(in, n, u, kept, lost);
}
int filter_kept_portable(const uint64_t* in, int n, uint64_t u, uint64_t* kept) {
  return filter_lists_portable<false>(in, n, u, kept, nullptr);
}

#ifdef DRAVEX_X86_PATHS

// ---------------------------------------------------------------------------
// The AVX2 path.

// The lanes that fit (an 8-bit mask), from the lowest, as a permute's
// order: the places of the mask's set bits, a byte each.
TARGET_AVX2 inline __m256i lanes_in_order(int fit) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bits_of_byte.place[fit])));
}

// Moves the lanes of v that fit to its front, in order.
TARGET_AVX2 inline __m256i compress_avx2(__m256i v, int fit) {
  const __m256i order = lanes_in_order(fit);
  return _mm256_permutevar8x32_epi32(v, order);
}

// extend_portable on AVX2, in another order: a block of eight halves
// against one cell at a time, the lanes that fit moved to the front by one
// permute for the masks and the columns alike (half by half, two vectors
// of cells against one half, took 5 % more of a census); the last block's
// missing lanes are neither read nor kept.
TARGET_AVX2 int extend_avx2(const uint32_t* mask_in, const uint32_t* columns_in, int n,
                            const uint32_t* cell_mask, const uint32_t* cell_column, uint32_t* mask_out,
                            uint32_t* columns_out) {
  constexpr int extend_block = 8;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int out = 0;
  for (int block = 0; block < n; block += extend_block) {
    const int lanes = n - block < extend_block ? n - block : extend_block;
    const __m256i present = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), lane);
    const __m256i m = _mm256_maskload_epi32(reinterpret_cast<const int*>(mask_in + block), present);
    const __m256i p = _mm256_maskload_epi32(reinterpret_cast<const int*>(columns_in + block), present);
    const int all = (1 << lanes) - 1;
    for (int c = 0; c < por; c++) {
      const __m256i cm = _mm256_set1_epi32(static_cast<int>(cell_mask[c]));
      const int fit =
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(m, cm), zero))) & all;
      const __m256i order = lanes_in_order(fit);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(mask_out + out),
                          _mm256_permutevar8x32_epi32(_mm256_or_si256(m, cm), order));
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(columns_out + out),
          _mm256_permutevar8x32_epi32(_mm256_or_si256(p, _mm256_set1_epi32(static_cast<int>(cell_column[c]))),
                                      order));
      out += _mm_popcnt_u32(static_cast<unsigned>(fit));
    }
  }
  return out;
}

// Each bit of a 4-bit mask doubled: a 64-bit lane moves as its two 32-bit
// halves.  A table, as the shifts and masks that make it took 6 of a
// filter step's 22 instructions.
struct Doubled_bits {
  uint8_t of[16];
  constexpr Doubled_bits() : of() {
    for (int m = 0; m < 16; m++)
      for (int b = 0; b < 4; b++)
        if (m >> b & 1) of[m] = static_cast<uint8_t>(of[m] | 3 << (2 * b));
  }
};
constexpr Doubled_bits doubled_bits;

// The same for 64-bit lanes, fit a 4-bit mask.
TARGET_AVX2 inline __m256i compress_pairs_avx2(__m256i v, int fit) {
  return compress_avx2(v, doubled_bits.of[fit]);
}

// Which of four entries share no cell with u (a 4-bit mask).
TARGET_AVX2 inline int fits_avx2(__m256i e, __m256i uu, __m256i ones, __m256i highs) {
  const __m256i x = _mm256_xor_si256(e, uu);
  const __m256i t = _mm256_and_si256(_mm256_sub_epi64(x, ones), _mm256_andnot_si256(x, highs));
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(t, _mm256_setzero_si256())));
}

// The four entries of e that fit to kept at k, the others (with Lost) to
// lost at g.
template <bool Lost>
TARGET_AVX2 inline void put_avx2(__m256i e, int ok, uint64_t* kept, size_t& k, uint64_t* lost, size_t& g) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(kept + k), compress_pairs_avx2(e, ok));
  k += _mm_popcnt_u32(static_cast<unsigned>(ok));
  if constexpr (Lost) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lost + g), compress_pairs_avx2(e, ok ^ 15));
    g += 4 - _mm_popcnt_u32(static_cast<unsigned>(ok));
  }
}

// filter_portable on AVX2, eight entries a step.
template <bool Lost>
TARGET_AVX2 int filter_lists_avx2(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  const __m256i uu = _mm256_set1_epi64x(static_cast<long long>(u));
  const __m256i ones = _mm256_set1_epi64x(static_cast<long long>(nibble_ones));
  const __m256i highs = _mm256_set1_epi64x(static_cast<long long>(nibble_highs));
  size_t k = 0, g = 0;
  int i = 0;
  // Eight entries a step, then four: half the loop's own instructions.
  for (; i + 8 <= n; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 4));
    const int ok_a = fits_avx2(a, uu, ones, highs), ok_b = fits_avx2(b, uu, ones, highs);
    put_avx2<Lost>(a, ok_a, kept, k, lost, g);
    put_avx2<Lost>(b, ok_b, kept, k, lost, g);
  }
  if (i + 4 <= n) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    put_avx2<Lost>(a, fits_avx2(a, uu, ones, highs), kept, k, lost, g);
    i += 4;
  }
  return static_cast<int>(k) + filter_lists_portable<Lost>(in + i, n - i, u, kept + k, lost + g);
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

TARGET_AVX2 int filter_avx2(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  return filter_lists_avx2<true>(in, n, u, kept, lost);
}
TARGET_AVX2 int filter_kept_avx2(const uint64_t* in, int n, uint64_t u, uint64_t* kept) {
  return filter_lists_avx2<false>(in, n, u, kept, nullptr);
}

// ---------------------------------------------------------------------------
// The AVX-512 path.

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
TARGET_AVX512 int filter_lists_avx512(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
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

TARGET_AVX512 int filter_avx512(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost) {
  return filter_lists_avx512<true>(in, n, u, kept, lost);
}
TARGET_AVX512 int filter_kept_avx512(const uint64_t* in, int n, uint64_t u, uint64_t* kept) {
  return filter_lists_avx512<false>(in, n, u, kept, nullptr);
}

#endif  // DRAVEX_X86_PATHS

}  // namespace cover_kernels
