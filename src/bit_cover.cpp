#include "bit_cover.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Columns of the transversal problem, numbered from 0 here (Exact_cover's
// column n is byte n - 1): 0-9 rows, 10-19 columns, 20-29 symbols, 30 the
// main diagonal, 31 the anti-diagonal.
constexpr int trans_columns = 32;

inline uint8_t min_byte(uint8_t a, uint8_t b) { return a < b ? a : b; }

}  // namespace

Bit_cover::Bit_cover(int32_t limit) : trans_limit(limit < max_trans ? limit : max_trans) {}

int Bit_cover::first_smallest_byte_plain(const uint8_t* v, uint8_t& smallest) {
  uint8_t m = v[0];
  int at = 0;
  for (int j = 1; j < 32; j++) {
    bool smaller = v[j] < m;
    at = smaller ? j : at;
    m = smaller ? v[j] : m;
  }
  smallest = m;
  return at;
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

// ---------------------------------------------------------------------------
// Diagonal transversals.

// The cells of each column, each cell's conflict set (every cell sharing a
// column with it, itself included) and its column bytes.
void Bit_cover::build_trans(const Square& square) {
  std::memset(column_cells, 0, sizeof column_cells);
  for (int i = 0; i < raz; i++) {
    int r = i / por, c = i % por;
    int cols[4] = {r, c + 10, square[i] + 20, -1};
    if (r == c) cols[3] = 30;
    if (r == por - 1 - c) cols[3] = 31;
    std::memset(&incidence[i], 0, sizeof incidence[i]);
    for (int col : cols) {
      if (col < 0) continue;
      column_cells[col].w[i >> 6] |= uint64_t{1} << (i & 63);
      incidence[i].b[col] = 1;
    }
  }
  for (int i = 0; i < raz; i++) {
    Cells& x = conflict[i];
    x.w[0] = x.w[1] = 0;
    for (int col = 0; col < trans_columns; col++)
      if (incidence[i].b[col]) x.w[0] |= column_cells[col].w[0], x.w[1] |= column_cells[col].w[1];
  }
}

// One node of the search at depth: the live cells, the sizes before the
// parent's choice took away the removed cells, and the covered columns as
// 0xFF bytes.  The sizes are brought up to date here rather than by the
// parent, so that the leaves, which never choose a column, never pay for it.
template <class Record>
void Bit_cover::trans_node(int depth, const Cells& active, const Bytes32& parent_sizes,
                           const Cells& removed, const Bytes32& covered, Record& record) {
  if (depth == por) {
    record();
    return;
  }
  // Each removed cell takes one from each of its columns' sizes.
  Bytes32 sizes = parent_sizes;
  for (int w = 0; w < 2; w++)
    for (uint64_t bits = removed.w[w]; bits != 0; bits &= bits - 1) {
      const Bytes32& inc = incidence[64 * w + __builtin_ctzll(bits)];
      for (int j = 0; j < trans_columns; j++) sizes.b[j] = static_cast<uint8_t>(sizes.b[j] - inc.b[j]);
    }
  // A covered column reads 0xFF: it is never the smallest, and all of them
  // covered (never before depth 10 in this problem) ends the branch as the
  // empty header list does.  Sizes never exceed 10.
  Bytes32 masked;
  for (int j = 0; j < trans_columns; j++) masked.b[j] = sizes.b[j] | covered.b[j];
  uint8_t smallest;
  const int col = first_smallest_byte(masked.b, smallest);
  if (smallest == 0 || smallest == 0xFF) return;
  const Cells rows = {{active.w[0] & column_cells[col].w[0], active.w[1] & column_cells[col].w[1]}};
  for (int w = 0; w < 2; w++)
    for (uint64_t bits = rows.w[w]; bits != 0; bits &= bits - 1) {
      const int r = 64 * w + __builtin_ctzll(bits);
      const Cells& x = conflict[r];
      const Cells child = {{active.w[0] & ~x.w[0], active.w[1] & ~x.w[1]}};
      const Cells gone = {{active.w[0] & x.w[0], active.w[1] & x.w[1]}};
      Bytes32 child_covered;
      for (int j = 0; j < trans_columns; j++)
        child_covered.b[j] = static_cast<uint8_t>(covered.b[j] | -incidence[r].b[j]);
      cell_path[depth] = static_cast<uint8_t>(r);
      trans_node(depth + 1, child, sizes, gone, child_covered, record);
    }
}

int32_t Bit_cover::search_trans(const Square& square) {
  build_trans(square);
  Bytes32 sizes = {}, covered = {};
  for (int i = 0; i < raz; i++)
    for (int j = 0; j < trans_columns; j++) sizes.b[j] = static_cast<uint8_t>(sizes.b[j] + incidence[i].b[j]);
  const Cells all = {{~uint64_t{0}, (uint64_t{1} << (raz - 64)) - 1}};
  const Cells none = {{0, 0}};
  int32_t count = 0;
  auto record = [&] {
    if (count < trans_limit) {
      Transversal& t = transversals[count];
      for (int d = 0; d < por; d++) t[cell_path[d] / por] = static_cast<uint8_t>(cell_path[d] % por);
    }
    count++;
  };
  trans_node(0, all, sizes, none, covered, record);
  return count;
}

// ---------------------------------------------------------------------------
// Orthogonal mates.

void Bit_cover::build_mates(int32_t count) {
  words_used = (count + 63) / 64;
  const size_t row_bytes = sizeof(uint64_t) * static_cast<size_t>(words_used);
  for (int x = 0; x < raz; x++) std::memset(cell_rows[x], 0, row_bytes);
  for (int32_t j = 0; j < count; j++)
    for (int k = 0; k < por; k++) {
      const int x = por * k + transversals[j][k];
      trans_cells[j][k] = static_cast<uint8_t>(x);
      cell_rows[x][j >> 6] |= uint64_t{1} << (j & 63);
    }
  std::memset(active[0], 0, row_bytes);
  for (int32_t j = 0; j < count; j++) active[0][j >> 6] |= uint64_t{1} << (j & 63);
  std::memset(removed[0], 0, row_bytes);
  for (int x = 0; x < size_slots; x++) covered_cells[x] = x < raz ? 0 : 0xFFFF;
}

// One node at depth: active[depth] are the live transversals, removed[depth]
// the ones the parent's choice took away from parent_sizes.
template <class Record>
void Bit_cover::mate_node(int depth, const Sizes16& parent_sizes, Record& record) {
  if (depth == por) {
    record();
    return;
  }
  const int n = words_used;
  Sizes16 sizes = parent_sizes;
  for (int w = 0; w < n; w++)
    for (uint64_t bits = removed[depth][w]; bits != 0; bits &= bits - 1) {
      const uint8_t* cells = trans_cells[64 * w + __builtin_ctzll(bits)];
      for (int k = 0; k < por; k++) sizes.s[cells[k]]--;
    }
  // The first uncovered cell with the fewest live transversals; a covered
  // cell reads 0xFFFF, above any size.
  int cell = 0;
  uint32_t smallest = 0xFFFF;
  for (int x = 0; x < raz; x++) {
    uint32_t v = sizes.s[x] | covered_cells[x];
    bool smaller = v < smallest;
    cell = smaller ? x : cell;
    smallest = smaller ? v : smallest;
  }
  if (smallest == 0 || smallest == 0xFFFF) return;
  const uint64_t* live = active[depth];
  const uint64_t* through = cell_rows[cell];
  uint64_t* child = active[depth + 1];
  uint64_t* gone = removed[depth + 1];
  for (int w = 0; w < n; w++)
    for (uint64_t bits = live[w] & through[w]; bits != 0; bits &= bits - 1) {
      const int32_t j = 64 * w + __builtin_ctzll(bits);
      const uint8_t* cells = trans_cells[j];
      // The transversals that share a cell with j: one OR a cell.
      for (int v = 0; v < n; v++) {
        uint64_t hit = 0;
        for (int k = 0; k < por; k++) hit |= cell_rows[cells[k]][v];
        child[v] = live[v] & ~hit;
        gone[v] = live[v] & hit;
      }
      for (int k = 0; k < por; k++) covered_cells[cells[k]] = 0xFFFF;
      mate_path[depth] = j;
      mate_node(depth + 1, sizes, record);
      for (int k = 0; k < por; k++) covered_cells[cells[k]] = 0;
    }
}

void Bit_cover::save_mate(MateList& mates) const {
  Square mate;
  for (int i = 0; i < por; i++) {
    const uint8_t* cells = trans_cells[mate_path[i]];
    for (int k = 0; k < por; k++) mate[cells[k]] = static_cast<uint8_t>(i);
  }
  mates.push_back(mate);
}

int32_t Bit_cover::search_mate(const Square& square, MateList& mates) {
  const int32_t n = search_trans(square);
  if (n < por || n > trans_limit) return n;
  build_mates(n);
  Sizes16 sizes = {};
  for (int32_t j = 0; j < n; j++)
    for (int k = 0; k < por; k++) sizes.s[trans_cells[j][k]]++;
  auto record = [&] { save_mate(mates); };
  mate_node(0, sizes, record);
  return n;
}
