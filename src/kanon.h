// Canonical form of a Latin square of order 10 under paratopy: permutations
// of rows, columns and symbols and the exchange of their roles.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvio.h"

// One object per thread; it keeps its vectors from call to call.
class Kanonizator_lk {
 public:
  // The two hot steps run through one of two implementations that give the
  // same results: the fastest that this processor has, or the portable one
  // that every processor runs.
  enum class Paths { fastest, portable };
  explicit Kanonizator_lk(Paths paths = Paths::fastest);
  // True when this build and processor have a path faster than the
  // portable one.
  static bool has_fast_paths();

  // Writes the canonical form of the Latin square in into out (they may be
  // the same square).
  void kanon(const Square& in, Square& out);

  using Perm = std::array<int32_t, por>;
  // Per row-pair type t: the representative permutation (row 1 of every
  // canonical form of type t; its cycles run over consecutive points,
  // shortest first), the number of permutations commuting with it, its
  // shifts (count and first row in sdvig), and its block of trans (start,
  // count).  All but line follow from line; kanon.cpp checks them at
  // compile time.
  static constexpr int32_t line[12][por] = {
      {1, 0, 3, 2, 5, 4, 7, 6, 9, 8}, {1, 0, 3, 2, 5, 4, 7, 8, 9, 6}, {1, 0, 3, 2, 5, 6, 4, 8, 9, 7},
      {1, 0, 3, 2, 5, 6, 7, 8, 9, 4}, {1, 0, 3, 4, 2, 6, 7, 8, 9, 5}, {1, 0, 3, 4, 5, 2, 7, 8, 9, 6},
      {1, 0, 3, 4, 5, 6, 7, 8, 9, 2}, {1, 2, 0, 4, 5, 3, 7, 8, 9, 6}, {1, 2, 0, 4, 5, 6, 7, 8, 9, 3},
      {1, 2, 3, 0, 5, 6, 7, 8, 9, 4}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}};
  static constexpr int32_t ves[12] = {3840, 192, 144, 48, 30, 64, 16, 72, 21, 24, 50, 10};
  static constexpr int32_t ch_sdv[12] = {10, 6, 4, 4, 2, 2, 2, 6, 3, 4, 10, 10};
  static constexpr int32_t ind_sdv[12] = {0, 10, 16, 20, 24, 26, 28, 30, 36, 39, 43, 53};
  static constexpr int32_t ukaz[12][2] = {{0, 384}, {384, 32}, {416, 36}, {452, 12}, {464, 15}, {479, 32},
                                          {511, 8}, {519, 12}, {531, 7},  {538, 6},  {544, 5},  {549, 1}};
  static const std::array<Perm, 63> sdvig;
  static const std::array<std::array<int32_t, 2 * por>, 550> trans;

 private:
  // Tests check the tables and step through a canonization
  // (tests/internals.h).
  friend struct Kanonizator_probe;

  // Row-pair types sorted per row, rows sorted per view, views sorted:
  // [view position][row position][m].
  using Invariants = uint8_t[3][por][por - 1];

  // One record, two uses.
  //
  // As the correspondence (get_invar fills it, get_formy reads it), it maps
  // sorted positions back to the square: views[w] is the view at sorted
  // position w, rows[v][r] the row of view v at sorted position r, and
  // pairs[v][i][m] the partner row of row i at sorted position m.  rows and
  // pairs are indexed by view, not by sorted view position.
  //
  // As the group codes (kratn fills it, analiz reads it), it lists the runs
  // of equal invariants, each coded start * 16 + count and closed by a 0
  // unless the list is full: views[] the runs of equal views, rows[w] the
  // runs of equal row invariants in sorted view w, pairs[w][r] the runs of
  // equal types in sorted row r of sorted view w.
  struct sootv {
    uint8_t pairs[3][por][por - 1];
    uint8_t rows[3][por];
    int32_t views[3];
  };
  // The two meanings, named where each is meant.
  using Correspondence = sootv;
  using Group_codes = sootv;

  // The type selection that analiz returns packed in one word, unpacked:
  // the lightest (view group, row group, pair group) as group codes, and its
  // row-pair type.  Bits 31-24 view group, 23-16 row group, 15-8 pair group,
  // 7-0 type.
  struct Selection {
    int view_start, view_count, row_start, row_count, pair_start, pair_count, type;
    static Selection unpack(int32_t word) {
      return {word >> 28 & 15, word >> 24 & 15, word >> 20 & 15, word >> 16 & 15,
              word >> 12 & 15, word >> 8 & 15,  word & 255};
    }
  };

  // Builds the candidate forms of in and returns their row-pair type.
  int32_t init(const Square& in);
  // The second and third views of in (the first is in): its transpose, and
  // the square whose row s holds, in column j, the row of symbol s in
  // column j of in.
  static void make_views(const Square& in, Square& v1, Square& v2);

  int get_type(const uint8_t (&p)[por]);
  void get_invar(const Square* const (&views)[3], Invariants& inv, Correspondence& corr);
  void kratn(const Invariants& inv, Group_codes& mult);
  int32_t analiz(const Invariants& inv);
  void get_formy(const Square* const (&views)[3], const Correspondence& corr, int32_t sel);
  void postr_sdvigi(const Square& v, int a, int b, int t, int& counter);
  void get_cikly(const Square& v, int a, int b, int t, uint8_t (&layout)[por]);
  void postr_formu(const Square& v, const uint8_t (&order)[por], int a, int& counter);
  void obrabotka(const int32_t* entry, Square& out);

  std::vector<Square> forms;
  std::vector<int32_t> survivors[2];
  int32_t form_count = 0;

  const struct Hot_paths* hot;
};
