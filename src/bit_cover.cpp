#include "bit_cover.h"

#include <algorithm>
#include <cstring>

#include "bit_cover_kernels.h"
#include "cpu_features.h"

using namespace cover_kernels;

static_assert(Bit_cover::size_slots == cover_kernels::size_slots, "the sizes are what the kernels take");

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

// The depth from which a child's live transversals are counted as bit
// planes, which also say whether some cell has none and choose the
// child's cell: from there the lists are short, and most children die.
constexpr int planes_from_depth = 2;

// An entry whose cells are none: the blank row of the cell sets.
constexpr uint64_t blank_entry = static_cast<uint64_t>(max_trans) << index_shift;

}  // namespace

bool Bit_cover::has_path(Paths path) {
  switch (path) {
    case Paths::fastest:
    case Paths::portable: return true;
#ifdef DRAVEX_X86_PATHS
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

using Cell_bits = uint64_t __attribute__((vector_size(16)));

// A child's choice from its live transversals alone: the number of them
// through every cell, kept as bit planes (bit x of plane p is bit p of
// cell x's count), added eight transversals at a time by a tree of
// carry-save adders, the carries of eights rippled into the planes above.
// Then the first uncovered cell with the fewest: from the top plane down,
// the candidates keep those whose bit is clear wherever some candidate's
// is.  One 128-bit load and about five vector operations a transversal
// give the counts, the union test (a count of 0) and the choice at once.
// Returns the count, 0 when some uncovered cell has no live transversal,
// and the cell in cell.  list's entries index cells; the list is padded
// to whole eights by the caller with entries whose cells are none.
inline Cell_bits cells_of_entry(const uint64_t (*cells)[2], uint64_t entry) {
  Cell_bits c;
  std::memcpy(&c, cells[entry >> index_shift], sizeof c);
  return c;
}
inline void carry_save(Cell_bits& high, Cell_bits& low, Cell_bits a, Cell_bits b, Cell_bits c) {
  const Cell_bits u = a ^ b;
  high = (a & b) | (u & c);
  low = u ^ c;
}
int choose_by_planes(const uint64_t* list, int n, const uint64_t (*cells)[2], const uint64_t* covered,
                     int& cell) {
  // Counts of eights up to max_trans / 8: 11 planes.
  constexpr int most_planes = 12;
  Cell_bits ones = {0, 0}, twos = {0, 0}, fours = {0, 0};
  Cell_bits high[most_planes];
  int planes = 0;
  for (int i = 0, eights_so_far = 1; i < n; i += 8, eights_so_far++) {
    Cell_bits d[8];
    for (int k = 0; k < 8; k++) d[k] = cells_of_entry(cells, list[i + k]);
    Cell_bits twos_a, twos_b, fours_a, fours_b, eights;
    carry_save(twos_a, ones, ones, d[0], d[1]);
    carry_save(twos_b, ones, ones, d[2], d[3]);
    carry_save(fours_a, twos, twos, twos_a, twos_b);
    carry_save(twos_a, ones, ones, d[4], d[5]);
    carry_save(twos_b, ones, ones, d[6], d[7]);
    carry_save(fours_b, twos, twos, twos_a, twos_b);
    carry_save(eights, fours, fours, fours_a, fours_b);
    // The count of eights so far is below 2^planes: the carry rippled
    // through every plane is none, but where the count reaches a power of
    // two, and there it opens the next plane.
    for (int p = 0; p < planes; p++) {
      const Cell_bits carry = high[p] & eights;
      high[p] ^= eights;
      eights = carry;
    }
    if ((eights_so_far & (eights_so_far - 1)) == 0) high[planes++] = eights;
  }
  // From the top plane down, without a branch on the counts (which way
  // each step goes is what a predictor cannot learn): a plane's weight
  // counts where every candidate has its bit, else the candidates keep
  // those without it.
  constexpr uint64_t high_cells = (uint64_t{1} << (raz - 64)) - 1;
  uint64_t low = ~covered[0], top = ~covered[1] & high_cells;
  int count = 0;
  auto step = [&](Cell_bits plane, int weight) {
    const uint64_t clear_low = low & ~plane[0], clear_top = top & ~plane[1];
    const bool kept = (clear_low | clear_top) != 0;
    low = kept ? clear_low : low;
    top = kept ? clear_top : top;
    count += kept ? 0 : weight;
  };
  for (int p = planes - 1; p >= 0; p--) step(high[p], 8 << p);
  step(fours, 4);
  step(twos, 2);
  step(ones, 1);
  cell = low != 0 ? __builtin_ctzll(low) : 64 + __builtin_ctzll(top);
  return count;
}

// The kernels of one path, chosen at compile time in the mate search.
template <Bit_cover::Paths path>
struct Kernels {
  static int extend(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                    const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out) {
#ifdef DRAVEX_X86_PATHS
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
#ifdef DRAVEX_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512)
      return Lost ? filter_avx512(in, n, u, kept, lost) : filter_kept_avx512(in, n, u, kept);
    if constexpr (path == Bit_cover::Paths::avx2)
      return Lost ? filter_avx2(in, n, u, kept, lost) : filter_kept_avx2(in, n, u, kept);
#endif
    return Lost ? filter_portable(in, n, u, kept, lost) : filter_kept_portable(in, n, u, kept);
  }
  static int next_through(const uint64_t* list, int n, int from, int row, int column) {
#ifdef DRAVEX_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512) return next_through_avx512(list, n, from, row, column);
    if constexpr (path == Bit_cover::Paths::avx2) return next_through_avx2(list, n, from, row, column);
#endif
    return next_through_portable(list, n, from, row, column);
  }
  static int choose(const uint16_t* sizes, const uint16_t* covered, uint16_t& smallest) {
#ifdef DRAVEX_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512) return choose_avx512(sizes, covered, smallest);
#endif
    return choose_portable(sizes, covered, smallest);
  }
  static void count(const uint64_t* list, int n, const uint8_t (*bytes)[16], uint16_t* sizes, int delta) {
#ifdef DRAVEX_X86_PATHS
    if constexpr (path == Bit_cover::Paths::avx512) return count_avx512(list, n, bytes, sizes, delta);
    if constexpr (path == Bit_cover::Paths::avx2) return count_avx2(list, n, bytes, sizes, delta);
#endif
    return count_portable(list, n, bytes, sizes, delta);
  }
};

}  // namespace

// The path's kernels are chosen here, once: the transversal search calls
// its extension through a pointer, the mate search is its instance.
Bit_cover::Bit_cover(int32_t limit, Paths paths)
    : trans_limit(limit < max_trans ? limit : max_trans), path_(path_to_run(paths)) {
  // The blank row that pads the planes' last eight: no transversal is kept
  // at index max_trans, so it stays empty.
  trans_cells[max_trans][0] = trans_cells[max_trans][1] = 0;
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
  // filter, 32 KB, says so without a walk of a chain: about one top in
  // forty walks one for nothing (half the filter, one in twenty, took 3 %
  // more of a random square's census).
  std::memset(bucket_head, 0xFF, sizeof bucket_head);
  std::memset(bottom_filter, 0, sizeof bottom_filter);
  for (int b = 0; b < bottoms; b++) {
    const uint32_t h = hash_of(bottom_mask[b]);
    const uint32_t bucket = h >> (32 - join_bits), bit = h >> (32 - filter_bits);
    bottom_filter[bit >> 6] |= uint64_t{1} << (bit & 63);
    bucket_next[b] = bucket_head[bucket];
    bucket_head[bucket] = static_cast<int16_t>(b);
  }
  // The tops that pass the filter are listed first, without a branch on
  // the filter (which of them pass is what a predictor cannot learn), in
  // the spare halves' room, free by now; then their chains are walked.
  uint32_t* const passing = spare_mask;
  int passed = 0;
  for (int t = 0; t < tops; t++) {
    const uint32_t bit = hash_of(whole_mask ^ top_mask[t]) >> (32 - filter_bits);
    passing[passed] = static_cast<uint32_t>(t);
    passed += static_cast<int>(bottom_filter[bit >> 6] >> (bit & 63) & 1);
  }
  int32_t count = 0;
  for (int k = 0; k < passed; k++) {
    const uint32_t t = passing[k];
    const uint32_t want = whole_mask ^ top_mask[t];
    for (int b = bucket_head[hash_of(want) >> (32 - join_bits)]; b >= 0; b = bucket_next[b]) {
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
  // The first uncovered cell with the fewest live transversals: chosen by
  // the parent from bit planes deep in the search; near the root from the
  // sizes, where a covered cell and the padding read 0x7FFF, above any.
  uint16_t smallest;
  int cell;
  if (depth >= planes_from_depth) {
    cell = node_cell[depth];
    smallest = node_count[depth];
  } else {
    cell = K::choose(sizes[depth].s, covered, smallest);
    if (smallest == 0 || smallest == 0x7FFF) return;
  }
  const int row = cell / por;
  const int column = cell % por;
  const uint64_t* list = live[depth];
  const int n = live_count[depth];
  uint64_t* child = live[depth + 1];
  // Each child still needs por - depth - 1 disjoint transversals.
  const int needed = por - depth - 1;
  const uint64_t had[2] = {covered_cells[0], covered_cells[1]};
  // The cell's transversals are the choices; there are smallest of them,
  // so the scan for them ends at the last.
  for (int branch = 0, i = -1; branch < smallest; branch++) {
    i = K::next_through(list, n, i + 1, row, column);
    if (i >= n) break;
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
    if (depth + 1 >= planes_from_depth) {
      // Deep in the search most children leave some cell that no live
      // transversal passes through: their counts as bit planes say so,
      // and choose the cell of those that live.
      kept_here = K::template filter<false>(list, n, u, child, nullptr);
      if (kept_here < needed) continue;
      int next_cell;
      // The list's room past its end (the filter's vectors overrun it)
      // takes the blank entries that make whole eights.
      for (int k = 0; k < 7; k++) child[kept_here + k] = blank_entry;
      const int next_count = choose_by_planes(child, kept_here, trans_cells, with, next_cell);
      if (next_count == 0) continue;
      node_cell[depth + 1] = static_cast<int16_t>(next_cell);
      node_count[depth + 1] = static_cast<uint16_t>(next_count);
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
    // The sizes' covered cells serve the choice near the root alone.
    const bool sized = depth + 1 < planes_from_depth;
    if (sized)
      for (int r = 0; r < por; r++) covered[por * r + column_in_row(u, r)] = 0x7FFF;
    covered_cells[0] = with[0];
    covered_cells[1] = with[1];
    mate_node<path>(depth + 1);
    if (sized)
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
