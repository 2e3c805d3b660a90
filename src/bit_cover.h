// The census engine on bit sets: the diagonal transversals of a square and
// its orthogonal diagonal mates, found by the same search tree as the
// dancing-links engine (Exact_cover), in the same order and with the same
// labelling, but with the search state held as bit sets and column sizes.
#pragma once

#include <cstdint>

#include "kvio.h"
#include "transversal.h"

// Algorithm X walks one tree whatever holds its state, provided it makes the
// same choice at every node: the first column, by index, among the uncovered
// ones with the fewest live rows, whose rows are tried in the order they
// were built.  Here the live rows are a bit set, ascending bits being build
// order, and choosing row r clears the rows that share a column with r in
// one AND with r's conflict set.  The column sizes are counted down from the
// parent's by the rows that the choice removed.
//
// All storage is inside the object (about 370 KB): building and searching
// allocate nothing but the mates appended to the caller's list.  Create it
// on the heap and reuse it for any number of squares; not for sharing
// between threads.
class Bit_cover {
 public:
  static constexpr int32_t max_trans = ::max_trans;

  // The transversal search runs through one of two implementations that
  // give the same results: the fastest this processor has (AVX2 where it
  // has it), or the portable one that every processor runs.
  enum class Paths { fastest, portable };

  // trans_limit, at most max_trans, is the number of transversals kept;
  // tests lower it to reach the limit with real squares.
  explicit Bit_cover(int32_t trans_limit = max_trans, Paths paths = Paths::fastest);
  // True when this build and processor have a path faster than the portable one.
  static bool has_fast_paths();

  // As Exact_cover::search_mate: appends the mates of square to mates in the
  // order found, symbol i on the transversal chosen at depth i, and returns
  // the number of diagonal transversals.  No mate is sought with fewer than
  // por transversals or more than trans_limit.
  int32_t search_mate(const Square& square, MateList& mates);

  // As Exact_cover::search_trans: lists the diagonal transversals of square
  // into transversal(0 ..) (the first trans_limit of them) and returns their
  // number.
  int32_t search_trans(const Square& square);

  const Transversal& transversal(int32_t j) const { return transversals[j]; }

  // The smallest byte of v[0 .. 31] and the first index holding it: the
  // vector path where the processor has one, and its plain twin.
  static int first_smallest_byte(const uint8_t* v, uint8_t& smallest);
  static int first_smallest_byte_plain(const uint8_t* v, uint8_t& smallest);
  // The same over the 104 slots of v, each at most 0x7FFF.
  static int first_smallest_u16(const uint16_t* v, uint16_t& smallest);
  static int first_smallest_u16_plain(const uint16_t* v, uint16_t& smallest);

 private:
  // The transversal problem's state, column by column: lane j holds one bit
  // for each cell of column j (numbered from 0: 0-9 rows, 10-19 columns,
  // 20-29 symbols, 30 and 31 the diagonals), bit k for its k-th cell in
  // cell order, set while that cell is live.  A column's size is then the
  // popcount of its lane, all 32 at once.
  using Lanes8 = uint16_t __attribute__((vector_size(16)));
  struct alignas(32) Lanes {
    Lanes8 v[4];
  };
  // Transversals as bits, ascending by index.
  static constexpr int words = (max_trans + 63) / 64;
  using Rows = uint64_t[words];
  // One 16-bit size per cell of the mate problem, padded to whole vectors.
  static constexpr int size_slots = 104;
  struct alignas(16) Sizes16 {
    uint16_t s[size_slots];
  };

  void build_trans(const Square& square);
  template <class Record>
  void trans_node(int depth, const Lanes& live, Record& record);
  template <class Record>
  void trans_node_avx2(int depth, const Lanes& live, Record& record);
  template <class Record>
  void record_last_depth(int col, uint32_t bits, Record& record);

  void build_mates(int32_t count);
  template <class Record>
  void mate_node(int depth, const Sizes16& parent_sizes, Record& record);
  void save_mate(MateList& mates) const;

  int32_t trans_limit;
  bool avx2;  // the transversal search takes its AVX2 path

  // The transversal problem.
  uint8_t column_cell[32][16];  // the k-th cell of each column
  Lanes all_cells;              // every cell of every column
  Lanes kill[raz];              // the bits of every cell that shares a column with each cell
  Lanes cover[raz];             // bit 15 in the lanes of each cell's columns
  uint8_t cell_path[por];       // the cell chosen at each depth

  // The mate problem: row j is transversal j, columns are the cells.
  Transversal transversals[max_trans];
  uint8_t trans_cells[max_trans][por];  // cell 10k + t[k] of transversal j, k = 0..9
  int words_used = 0;                   // (count + 63) / 64
  Rows cell_rows[raz];                  // the transversals through each cell
  Rows active[por + 1];                 // live transversals at each depth
  Rows removed[por + 1];                // the live ones the choice at depth d - 1 removed
  int32_t live_count[por + 1];          // the number of each
  int32_t removed_count[por + 1];
  uint16_t covered_cells[size_slots];  // 0x7FFF for each covered cell or padding slot
  int32_t mate_path[por];              // the transversal chosen at each depth
};
