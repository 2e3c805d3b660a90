// The census engine: the diagonal transversals of a square and its
// orthogonal diagonal mates, the same mates in the same order and with the
// same labelling as the dancing-links engine (Exact_cover), found faster.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvio.h"
#include "transversal.h"

// Transversals meet in the middle.  A half is a partial transversal of rows
// 0-4 (a top) or 5-9 (a bottom), kept as the mask of what it uses (10
// column bits, 10 symbol bits, a bit for each diagonal) and its columns,
// four bits a row.  Every top joins every bottom whose mask is exactly its
// complement, and each join is one transversal.  The halves are built row
// by row, breadth-first, so that the inner step has no branch that depends
// on the square.  Transversals come out in no particular order; only their
// number is part of a census.
//
// Mates are sought by Algorithm X with the reference's choice rule (the
// first uncovered cell, by index, with the fewest live transversals), on
// flat lists: the live transversals of each depth, each packed in one word
// (four bits a row, its index above), filtered for disjointness with the
// chosen one several at a time.  Below the first levels a child's live
// transversals are counted as bit planes of their cells, which say at once
// whether some cell has none (most children die so) and, when none does,
// the cell the child takes: only those children become nodes.  Near the
// root the counts are kept per cell, from the parent's less what the
// choice removed or afresh.  The choice rule alone fixes each mate's
// labelling (symbol i on the transversal chosen at depth i); the order the
// mates are found in follows the transversals' order, and is put back into
// the reference's order afterwards (reference_key).
//
// All storage is inside the object (about 2.2 MB): building and searching
// allocate nothing but the mates appended to the caller's list and, kept
// between squares, the room for ordering a square's mates.  Create it
// on the heap and reuse it for any number of squares; not for sharing
// between threads.
class Bit_cover {
 public:
  static constexpr int32_t max_trans = ::max_trans;

  // The searches run through one of three implementations that give the
  // same results: AVX-512, AVX2, or the portable one that every processor
  // runs; fastest is the best this build and processor have.
  enum class Paths { fastest, avx512, avx2, portable };

  // trans_limit, at most max_trans, is the number of transversals kept;
  // tests lower it to reach the limit with real squares.  A path this build
  // or processor lacks falls back to the portable one.
  explicit Bit_cover(int32_t trans_limit = max_trans, Paths paths = Paths::fastest);
  // Whether this build and processor can run path.
  static bool has_path(Paths path);
  // The path this engine runs (never fastest).
  Paths path() const { return path_; }

  // As Exact_cover::search_mate: appends the mates of square to mates in
  // the reference's order, symbol i on the transversal chosen at depth i,
  // and returns the number of diagonal transversals.  No mate is sought
  // with fewer than por transversals or more than trans_limit.
  int32_t search_mate(const Square& square, MateList& mates);

  // Counts the diagonal transversals of square and keeps trans_limit of
  // them (all when there are no more), in no particular order, as
  // transversal(0 ..).
  int32_t search_trans(const Square& square);
  // Puts the kept transversals of the last search_trans into the order in
  // which Exact_cover lists them.  Meaningful when all were kept and every
  // symbol appears ten times in the square (so in every Latin square, and
  // in every square that has two mates to order).
  void order_transversals();

  Transversal transversal(int32_t j) const;

  // Deterministic counts of the work done since construction, for the
  // benchmarks: they change only when the algorithm does.
  struct Work {
    uint64_t halves = 0;      // partial transversals of five rows built
    uint64_t mate_nodes = 0;  // nodes of the mate search
    uint64_t filtered = 0;    // live transversals tested against a chosen one
  };
  const Work& work() const { return work_; }

  // A count for each cell of the mate problem, padded to whole vectors.
  static constexpr int size_slots = 128;

 private:
  // The transversal problem of the reference, kept to replay its choices:
  // lane j holds one bit for each cell of column j (0-9 rows, 10-19
  // columns, 20-29 symbols, 30 and 31 the diagonals), bit k for its k-th
  // cell in cell order, set while that cell is live.
  using Lanes8 = uint16_t __attribute__((vector_size(16)));
  struct alignas(32) Lanes {
    Lanes8 v[4];
  };
  // One 16-bit count per cell of the mate problem, padded to whole vectors.
  struct alignas(64) Sizes {
    uint16_t s[size_slots];
  };
  // Partial transversals of five rows have distinct columns: at most
  // 10 * 9 * 8 * 7 * 6 of them, and room for a vector's overrun.
  static constexpr int max_halves = 30240;
  static constexpr int half_room = max_halves + 16;
  static constexpr int join_bits = 13;
  static constexpr int filter_bits = 18;
  static_assert(max_halves < 32768, "bottoms are numbered in 16 bits");
  static constexpr int list_room = max_trans + 8;

  int build_halves(int first_row, uint32_t* mask, uint32_t* columns);
  void build_mates(int32_t count);
  template <Paths path>
  void mate_node(int depth);
  void build_trans(const Square& square);
  uint64_t reference_key(uint64_t packed) const;
  void emit_mates(MateList& mates);

  int32_t trans_limit;
  Paths path_;
  // The path's extension of halves by one row, and its mate search.
  int (*extend_)(const uint32_t* mask_in, const uint32_t* columns_in, int n, const uint32_t* cell_mask,
                 const uint32_t* cell_column, uint32_t* mask_out, uint32_t* columns_out);
  void (Bit_cover::*mate_search_)(int depth);
  Work work_;
  Square square_;  // the square of the last search

  // The halves: row r's cells as masks and as their column shifted to the
  // row's place in a half; lanes 10-15 never fit.
  alignas(64) uint32_t cell_mask[por][16];
  alignas(64) uint32_t cell_column[por][16];
  alignas(64) uint32_t top_mask[half_room], top_columns[half_room];
  alignas(64) uint32_t bottom_mask[half_room], bottom_columns[half_room];
  alignas(64) uint32_t spare_mask[half_room], spare_columns[half_room];
  int16_t bucket_head[1 << join_bits];  // the last bottom of each bucket, -1 for none
  int16_t bucket_next[half_room];       // the bottom before it in its bucket
  uint64_t bottom_filter[(1 << filter_bits) / 64];

  // The transversals: four bits a row, row r at bit 4r.
  int32_t kept = 0;
  uint64_t packed[max_trans];

  // The mate problem.
  alignas(16) uint8_t trans_bytes[max_trans][16];  // the columns of each kept transversal, one a byte
  alignas(16) uint64_t
      trans_cells[max_trans + 1][2];   // its cells as bits (cell x at bit x of the pair), a blank last
  uint64_t covered_cells[2] = {0, 0};  // the cells of the transversals chosen, as bits
  alignas(64) uint64_t live[por + 1][list_room];  // packed | index << 48, in kept order
  alignas(64) uint64_t lost[list_room];           // what the last choice removed
  int32_t live_count[por + 1];
  Sizes sizes[por + 1];                         // live transversals through each cell, at each depth
  alignas(64) uint16_t covered[size_slots];     // 0x7FFF for each covered cell and padding slot
  int16_t mate_path[por];                       // the transversal chosen at each depth
  int16_t node_cell[por + 1];                   // deep in the search, each node's cell, chosen by its parent
  uint16_t node_count[por + 1];                 // and its live transversals
  std::vector<std::array<int16_t, por>> found;  // the mates of this square, as paths, in the order found
  std::vector<uint32_t> found_order;
  std::vector<std::array<uint64_t, por>> found_keys;  // their transversals' reference keys, depth by depth

  // The reference's transversal problem, for reference_key.
  uint8_t column_cell[32][16];   // the k-th cell of each column
  uint8_t cell_columns[raz][4];  // the columns of each cell (a cell off the diagonals repeats its row)
  uint8_t cell_place[raz][4];    // its place in each of them
  Lanes all_cells;
  Lanes kill[raz];   // the bits of every cell that shares a column with each cell
  Lanes cover[raz];  // bit 15 in the lanes of each cell's columns
  bool trans_built = false;
};
