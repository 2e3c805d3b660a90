#include "class_info.h"

#include <array>
#include <cstring>

namespace {

// The rank of each 5-element subset of 0..9 among the 252 of them, and
// that times 252.
struct Half_ranks {
  std::array<uint8_t, 1 << por> of{};
  std::array<uint16_t, 1 << por> row_of{};
  Half_ranks() {
    int n = 0;
    for (unsigned m = 0; m < of.size(); m++)
      if (__builtin_popcount(m) == por / 2) {
        of[m] = static_cast<uint8_t>(n);
        row_of[m] = static_cast<uint16_t>(n * 252);
        n++;
      }
  }
};
constexpr int halves = 252;
constexpr unsigned all_ten = (1u << por) - 1;

// A search over rows for partial transversals: at each row, a column not
// used whose symbol is not used.  The depth is a template argument so
// that the five levels of a half are one function without calls.
struct Half_search {
  uint16_t bit[raz];  // 1 << the symbol of each cell
  const Half_ranks& ranks;
  uint8_t* counts;  // halves * halves, by the ranks of (columns, symbols)
  int32_t found = 0;

  // Rows 0-4: counted.  The last row without a branch on the symbol,
  // which goes either way half the time: a cell whose symbol is used adds
  // nothing (to an entry of no use).
  template <int row>
  void top(unsigned columns, unsigned symbols) {
    for (unsigned free = ~columns & all_ten; free != 0; free &= free - 1) {
      const int c = __builtin_ctz(free);
      const unsigned x = bit[por * row + c];
      if constexpr (row == por / 2 - 1) {
        counts[ranks.row_of[columns | 1u << c] + ranks.of[symbols | x]] += (symbols & x) == 0;
      } else {
        if ((symbols & x) == 0) top<row + 1>(columns | 1u << c, symbols | x);
      }
    }
  }
  // Rows 5-9: matched with the tops that use the other columns and
  // symbols, the last row as the tops' is.
  template <int row>
  void bottom(unsigned columns, unsigned symbols) {
    for (unsigned free = ~columns & all_ten; free != 0; free &= free - 1) {
      const int c = __builtin_ctz(free);
      const unsigned x = bit[por * row + c];
      if constexpr (row == por - 1) {
        const int32_t n =
            counts[ranks.row_of[~(columns | 1u << c) & all_ten] + ranks.of[~(symbols | x) & all_ten]];
        found += (symbols & x) == 0 ? n : 0;
      } else {
        if ((symbols & x) == 0) bottom<row + 1>(columns | 1u << c, symbols | x);
      }
    }
  }
};

// The square with its rows in reverse order; its transpose.
Square rows_reversed(const Square& s) {
  Square r;
  for (int i = 0; i < por; i++) std::memcpy(&r[por * i], &s[por * (por - 1 - i)], por);
  return r;
}
Square transposed(const Square& s) {
  Square t;
  for (int r = 0; r < por; r++)
    for (int c = 0; c < por; c++) t[por * c + r] = s[por * r + c];
  return t;
}

}  // namespace

int32_t latin_transversals(const Square& latin) {
  static const Half_ranks ranks;
  // A top of 5 rows with given columns and symbols is one of at most 5!
  // orders of them: a byte holds its count.
  std::array<uint8_t, halves * halves> counts{};
  Half_search search{{}, ranks, counts.data()};
  for (int i = 0; i < raz; i++) search.bit[i] = static_cast<uint16_t>(1u << latin[i]);
  search.top<0>(0, 0);
  search.bottom<por / 2>(0, 0);
  return search.found;
}

// The squares of the class are the relabelled images of dls, its
// transpose, its rows reversed and that one's transpose, under the
// simultaneous permutations of rows and columns.  Those permutations and
// the relabelling keep a square orthogonal to its transpose; a square and
// its transpose are orthogonal alike; and the fourth is the half turn of
// the third's transpose.  So two squares decide it.
bool class_self_orthogonal(const Square& dls) {
  const Square reversed = rows_reversed(dls);
  return are_orthogonal(dls, transposed(dls)) || are_orthogonal(reversed, transposed(reversed));
}

Class_info class_info(const Square& dls, Dls_canonizer& canonizer, Square& form) {
  Class_info info;
  canonizer.form(dls, form, info.automorphisms);
  info.self_orthogonal = class_self_orthogonal(dls);
  info.all_transversals = latin_transversals(dls);
  return info;
}
