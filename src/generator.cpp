#include "generator.h"

#include <algorithm>

namespace {

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The symbols of mask (bits 0..9) in a random order, into order; returns
// their number.
int shuffled(uint32_t mask, Random_bits& bits, uint8_t (&order)[por]) {
  int n = 0;
  for (int x = 0; x < por; x++)
    if (mask & (1u << x)) order[n++] = static_cast<uint8_t>(x);
  for (int i = n - 1; i > 0; i--) std::swap(order[i], order[bits.below(static_cast<uint32_t>(i + 1))]);
  return n;
}

// A search that has tried this many symbols gives up, and the square is
// begun afresh: a random fill that went astray early rarely recovers.
constexpr int tries_before_restart = 20000;

}  // namespace

Random_bits::Random_bits(uint64_t seed) {
  for (uint64_t& word : s_) {
    seed += 0x9e3779b97f4a7c15ull;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    word = z ^ (z >> 31);
  }
}

uint64_t Random_bits::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint32_t Random_bits::below(uint32_t n) {
  // Rejection of the top of the range that n does not divide.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x;
  do x = next();
  while (x >= limit);
  return static_cast<uint32_t>(x % n);
}

Square_generator::Square_generator(uint64_t seed, bool brown) : bits_(seed), brown_(brown) {}

Square Square_generator::next() {
  Square s;
  while (!(brown_ ? fill_brown(s) : fill_dls(s))) {
  }
  return s;
}

namespace {

// The search state of fill_dls: the symbols each row, column and diagonal
// holds, as bits.
struct Dls_fill {
  Square* s;
  Random_bits* bits;
  uint32_t row[por] = {}, col[por] = {}, diag = 0, anti = 0;
  bool empty[raz];
  int tries = 0;

  uint32_t free_at(int cell) const {
    const int r = cell / por, c = cell % por;
    const uint32_t used = row[r] | col[c] | (r == c ? diag : 0) | (r + c == por - 1 ? anti : 0);
    return ~used & 0x3ff;
  }
  void flip(int cell, uint8_t x) {
    const int r = cell / por, c = cell % por;
    const uint32_t bit = 1u << x;
    row[r] ^= bit;
    col[c] ^= bit;
    if (r == c) diag ^= bit;
    if (r + c == por - 1) anti ^= bit;
  }
  // Fills the empty cells left, the one with the fewest symbols left first
  // (the first of those, by index), its symbols in a random order.
  bool fill(int left) {
    if (left == 0) return true;
    int best = -1, fewest = por + 1;
    uint32_t best_free = 0;
    for (int cell = 0; cell < raz; cell++) {
      if (!empty[cell]) continue;
      const uint32_t f = free_at(cell);
      const int n = __builtin_popcount(f);
      if (n < fewest) {
        fewest = n, best = cell, best_free = f;
        if (n == 0) return false;
      }
    }
    uint8_t order[por];
    const int n = shuffled(best_free, *bits, order);
    empty[best] = false;
    for (int k = 0; k < n; k++) {
      if (++tries > tries_before_restart) break;
      (*s)[best] = order[k];
      flip(best, order[k]);
      if (fill(left - 1)) return true;
      flip(best, order[k]);
    }
    empty[best] = true;
    return false;
  }
};

}  // namespace

// Cells in the order of the fewest symbols left, each a random symbol among
// those its row, column and diagonals leave, backtracking where none is.
bool Square_generator::fill_dls(Square& s) {
  Dls_fill f;
  f.s = &s;
  f.bits = &bits_;
  for (bool& e : f.empty) e = true;
  return f.fill(raz);
}

// A Brown square: L(i, 9 - j) = 9 - L(i, j), and L(q(i), 9 - j) = L(i, j)
// for an involution q without fixed points with q(i) != 9 - i.  So the
// partner row q(i) is row i with every symbol x as 9 - x, and row i is
// fixed by its first five cells, which take one symbol of each pair
// {x, 9 - x}.  Its columns are Latin when the five row pairs put different
// symbol pairs in each column; the diagonals are checked cell by cell.
bool Square_generator::fill_brown(Square& s) {
  // q: rows paired at random, never i with 9 - i.
  int q[por];
  for (;;) {
    int rows[por];
    for (int i = 0; i < por; i++) rows[i] = i;
    for (int i = por - 1; i > 0; i--) std::swap(rows[i], rows[bits_.below(static_cast<uint32_t>(i + 1))]);
    bool fine = true;
    for (int k = 0; k < por; k += 2) {
      q[rows[k]] = rows[k + 1];
      q[rows[k + 1]] = rows[k];
      fine = fine && rows[k] + rows[k + 1] != por - 1;
    }
    if (fine) break;
  }
  int first_rows[5], n = 0;
  for (int i = 0; i < por; i++)
    if (i < q[i]) first_rows[n++] = i;
  // Cells (k, j): row first_rows[k], column j < 5.
  uint32_t row_pairs[5] = {}, col_pairs[5] = {}, diag = 0, anti = 0;
  uint8_t order[25][por];
  int count[25], next[25];
  int tries = 0, cell = 0;
  count[0] = -1;
  auto symbols_at = [&](int k, int j, uint8_t x, int(&rr)[4], int(&cc)[4], uint8_t(&xx)[4]) {
    const int i = first_rows[k], p = q[i];
    rr[0] = i, cc[0] = j, xx[0] = x;
    rr[1] = i, cc[1] = por - 1 - j, xx[1] = static_cast<uint8_t>(por - 1 - x);
    rr[2] = p, cc[2] = j, xx[2] = static_cast<uint8_t>(por - 1 - x);
    rr[3] = p, cc[3] = por - 1 - j, xx[3] = x;
  };
  auto toggle_diagonals = [&](int k, int j, uint8_t x) {
    int rr[4], cc[4];
    uint8_t xx[4];
    symbols_at(k, j, x, rr, cc, xx);
    for (int m = 0; m < 4; m++) {
      if (rr[m] == cc[m]) diag ^= 1u << xx[m];
      if (rr[m] + cc[m] == por - 1) anti ^= 1u << xx[m];
    }
  };
  auto diagonals_free = [&](int k, int j, uint8_t x) {
    int rr[4], cc[4];
    uint8_t xx[4];
    symbols_at(k, j, x, rr, cc, xx);
    uint32_t d = diag, a = anti;
    for (int m = 0; m < 4; m++) {
      const uint32_t bit = 1u << xx[m];
      if (rr[m] == cc[m]) {
        if (d & bit) return false;
        d |= bit;
      }
      if (rr[m] + cc[m] == por - 1) {
        if (a & bit) return false;
        a |= bit;
      }
    }
    return true;
  };
  while (cell < 25) {
    const int k = cell / 5, j = cell % 5;
    if (count[cell] < 0) {
      // Symbols whose pair is new to the row's half and to the column.
      uint32_t used = 0;
      for (int pair = 0; pair < 5; pair++)
        if ((row_pairs[k] | col_pairs[j]) & (1u << pair)) used |= (1u << pair) | (1u << (por - 1 - pair));
      count[cell] = shuffled(~used & 0x3ff, bits_, order[cell]);
      next[cell] = 0;
    } else {
      const uint8_t x = s[por * first_rows[k] + j];
      const uint32_t pair = 1u << std::min<int>(x, por - 1 - x);
      row_pairs[k] ^= pair;
      col_pairs[j] ^= pair;
      toggle_diagonals(k, j, x);
    }
    bool placed = false;
    while (next[cell] < count[cell]) {
      const uint8_t x = order[cell][next[cell]++];
      if (!diagonals_free(k, j, x)) continue;
      int rr[4], cc[4];
      uint8_t xx[4];
      symbols_at(k, j, x, rr, cc, xx);
      for (int m = 0; m < 4; m++) s[por * rr[m] + cc[m]] = xx[m];
      const uint32_t pair = 1u << std::min<int>(x, por - 1 - x);
      row_pairs[k] |= pair;
      col_pairs[j] |= pair;
      toggle_diagonals(k, j, x);
      placed = true;
      break;
    }
    if (!placed) {
      if (cell == 0 || ++tries > tries_before_restart) return false;
      cell--;
      continue;
    }
    if (++cell < 25) count[cell] = -1;
  }
  return true;
}
