// Canonical form of a Latin square of order 10 under paratopy: permutations
// of rows, columns and symbols and the exchange of their roles.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvio.h"

// Bit scans and single-bit updates on 32-bit words.  A scan of 0 returns 0
// and leaves *index alone.
int psnip_intrin_BitScanForward(uint32_t* index, uint32_t mask);
int psnip_intrin_BitScanReverse(uint32_t* index, uint32_t mask);
void bit_set(uint32_t* word, int bit);
void bit_reset(uint32_t* word, int bit);

// One object per thread; it keeps its vectors from call to call.
class Kanonizator_lk {
 public:
  // Row-pair types sorted per row, rows sorted per view, views sorted:
  // [view position][row position][m].
  using Invariants = uint8_t[3][por][por - 1];
  using Perm = std::array<int32_t, por>;

  // Filled as the correspondence from sorted positions back to view, row and
  // partner row, or as the runs of equal invariants (group codes).
  struct sootv {
    uint8_t pairs[3][por][por - 1];
    uint8_t rows[3][por];
    int32_t views[3];
  };

  // Writes the canonical form of the Latin square in into out (they may be
  // the same square).
  void kanon(const Square& in, Square& out);
  // Builds the candidate forms of in and returns their row-pair type.
  int32_t init(const Square& in);

  int get_type(const uint8_t (&p)[por]);
  void get_invar(const Square* const (&views)[3], Invariants& inv, sootv& corr);
  void kratn(const Invariants& inv, sootv& mult);
  int32_t analiz(const Invariants& inv);
  void get_formy(const Square* const (&views)[3], const sootv& corr, int32_t sel);
  void postr_sdvigi(const Square& v, int a, int b, int t, int& counter);
  void get_cikly(const Square& v, int a, int b, int t, uint8_t (&layout)[por]);
  void postr_formu(const Square& v, const uint8_t (&order)[por], int a, int& counter);
  void obrabotka(const int32_t* entry, Square& out);

  static int ind_1(int k, int& state);
  static int ind_2(int k, int& state);
  static int ind_3(int k, int& state);
  static int ind_5(int k, int& state);
  static int ind_6(int k, int& state);
  static int ind_7(int k, int& state);
  static int ind_8(int k, int& state);
  static int ind_9(int k, int& state);
  static int ind_10(int k, int& state);
  static int ind_11(int k, int& state);
  static int ind_12(int k, int& state);

  // Per row-pair type t: the representative permutation (row 1 of every
  // canonical form of type t), the number of permutations commuting with it,
  // its shifts (count and first row in sdvig), the start state of the cycle
  // placement, and its block of trans (start, count).
  static constexpr int32_t line[12][por] = {
      {1, 0, 3, 2, 5, 4, 7, 6, 9, 8}, {1, 0, 3, 2, 5, 4, 7, 8, 9, 6},
      {1, 0, 3, 2, 5, 6, 4, 8, 9, 7}, {1, 0, 3, 2, 5, 6, 7, 8, 9, 4},
      {1, 0, 3, 4, 2, 6, 7, 8, 9, 5}, {1, 0, 3, 4, 5, 2, 7, 8, 9, 6},
      {1, 0, 3, 4, 5, 6, 7, 8, 9, 2}, {1, 2, 0, 4, 5, 3, 7, 8, 9, 6},
      {1, 2, 0, 4, 5, 6, 7, 8, 9, 3}, {1, 2, 3, 0, 5, 6, 7, 8, 9, 4},
      {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}};
  static constexpr int32_t ves[12] = {3840, 192, 144, 48, 30, 64, 16, 72, 21, 24, 50, 10};
  static constexpr int32_t ch_sdv[12] = {10, 6, 4, 4, 2, 2, 2, 6, 3, 4, 10, 10};
  static constexpr int32_t ind_sdv[12] = {0, 10, 16, 20, 24, 26, 28, 30, 36, 39, 43, 53};
  static constexpr int32_t ckl[12] = {0, 96, 64, 64, 1312, 32, 32, 96, 48, 64, 0, 0};
  static constexpr int32_t ukaz[12][2] = {{0, 384},   {384, 32}, {416, 36}, {452, 12},
                                          {464, 15},  {479, 32}, {511, 8},  {519, 12},
                                          {531, 7},   {538, 6},  {544, 5},  {549, 1}};
  static int (*const ind[12])(int, int&);
  static const std::array<Perm, 63> sdvig;
  static const std::array<std::array<int32_t, 2 * por>, 550> trans;

  std::vector<Square> forms;
  std::vector<int32_t> survivors[2];
  int32_t form_count = 0;
};
