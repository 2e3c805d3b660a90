// The census engine's inner loops, each on up to three paths that give the
// same results: portable (plain code that every processor runs), AVX2 and
// AVX-512 (in x86-64 builds, run only where cpu_features() says the
// processor has them).  Bit_cover picks a path once; the kernel test runs
// every path the machine has against the portable one.
//
// A transversal is packed in one word, four bits a row (row r's column at
// bit 4r), its index in the search's list above index_shift.  Every array,
// input and output, has room for a whole vector (16 words) past its last
// entry: the vector paths read and store whole vectors and advance by the
// lanes that count.
#pragma once

#include <cstdint>

#include "cpu_features.h"
#include "kvio.h"

namespace cover_kernels {

// The low bit and the high bit of every row's nibble.
constexpr uint64_t nibble_ones = 0x1111111111ull;
constexpr uint64_t nibble_highs = 0x8888888888ull;
constexpr int index_shift = 48;

// True when the packed transversals a and b share a cell, that is a row
// whose nibbles are equal: the classic test for a zero field in a ^ b,
// exact as to whether there is one.  The indices above bit 40 do not take
// part: a borrow only runs upwards.
inline bool share_a_cell(uint64_t a, uint64_t b) {
  const uint64_t x = a ^ b;
  return ((x - nibble_ones) & ~x & nibble_highs) != 0;
}

inline int column_in_row(uint64_t packed, int row) { return static_cast<int>(packed >> (4 * row)) & 15; }

// A count for each cell, padded to whole vectors.
constexpr int size_slots = 128;

// The smallest byte of v[0 .. 31] (16-byte aligned) and the first index
// holding it: SSE2 where the build has it, and its portable twin.
int first_smallest_byte(const uint8_t* v, uint8_t& smallest);
int first_smallest_byte_portable(const uint8_t* v, uint8_t& smallest);
// The same over the size_slots values of v (16-byte aligned), each at
// most 0x7FFF.
int first_smallest_u16(const uint16_t* v, uint16_t& smallest);
int first_smallest_u16_portable(const uint16_t* v, uint16_t& smallest);

// Each path has these six kernels.
//
// extend: each of the n halves in (mask_in, columns_in) extended by every
// cell of one row that fits it (cell_mask, cell_column: the row's cells in
// 16 lanes, lanes 10-15 ~0 and 0, which never fit), into (mask_out,
// columns_out); returns their number.  The portable and AVX-512 paths go
// half by half, the AVX2 path cell by cell over blocks of eight halves:
// the order is free (transversals are counted, and put into the
// reference's order where it matters).
//
// filter: the n entries of in that share no cell with u go to kept, in
// order, and those that do to lost; returns the number kept.  filter_kept
// writes kept alone.
//
// count: delta (1 or -1) added to sizes at the ten cells of each of the n
// entries of list; bytes[index] holds each entry's ten columns, a byte a
// row (the vector paths read them; the portable one unpacks the entry).
//
// next_through: the first entry of list[from .. n - 1] whose row's column
// is column, or n.
//
// choose: the first cell with the smallest of sizes[x] | covered[x] over
// the size_slots cells (64-byte aligned), and that value.

int extend_portable(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                    const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out);
int filter_portable(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost);
int filter_kept_portable(const uint64_t* in, int n, uint64_t u, uint64_t* kept);
void count_portable(const uint64_t* list, int n, const uint8_t (*bytes)[16], uint16_t* sizes, int delta);
int next_through_portable(const uint64_t* list, int n, int from, int row, int column);
int choose_portable(const uint16_t* sizes, const uint16_t* covered, uint16_t& smallest);

#ifdef DRAVEX_X86_PATHS
int extend_avx2(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out);
int filter_avx2(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost);
int filter_kept_avx2(const uint64_t* in, int n, uint64_t u, uint64_t* kept);
void count_avx2(const uint64_t* list, int n, const uint8_t (*bytes)[16], uint16_t* sizes, int delta);
int next_through_avx2(const uint64_t* list, int n, int from, int row, int column);
// AVX2's choose is choose_portable, whose minimum is SSE2's already.

int extend_avx512(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                  const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out);
int filter_avx512(const uint64_t* in, int n, uint64_t u, uint64_t* kept, uint64_t* lost);
int filter_kept_avx512(const uint64_t* in, int n, uint64_t u, uint64_t* kept);
void count_avx512(const uint64_t* list, int n, const uint8_t (*bytes)[16], uint16_t* sizes, int delta);
int next_through_avx512(const uint64_t* list, int n, int from, int row, int column);
int choose_avx512(const uint16_t* sizes, const uint16_t* covered, uint16_t& smallest);
#endif

}  // namespace cover_kernels
