#include "class_info.h"

#include <array>
#include <cstring>

namespace {

// The rank of each 5-element subset of 0..9 among the 252 of them, and
// that times 252.
struct Half_ranks {
  std::array<uint8_t, 1 << por> of{}, of_rest{};
  std::array<uint16_t, 1 << por> row_of{}, row_of_rest{};
  Half_ranks() {
    int n = 0;
    for (unsigned m = 0; m < of.size(); m++)
      if (__builtin_popcount(m) == por / 2) {
        of[m] = static_cast<uint8_t>(n);
        row_of[m] = static_cast<uint16_t>(n * 252);
        n++;
      }
    // The same for the complement, as a top is counted under the rank of
    // what the bottom that completes it uses.
    for (unsigned m = 0; m < of.size(); m++) {
      of_rest[m] = of[~m & ((1u << por) - 1)];
      row_of_rest[m] = row_of[~m & ((1u << por) - 1)];
    }
  }
};
constexpr int halves = 252;
constexpr unsigned all_ten = (1u << por) - 1;

// A search over rows for partial transversals: at each row, the cells
// in columns not used whose symbols are not used, found at once as
// within(row, symbols not used) & columns not used, so that every step of
// the search is a cell of a partial transversal and none is a test that
// fails.  The depth is a template argument: the five levels of a half are
// one function.
struct Half_search {
  // The columns of row r holding a symbol of the set x: low[r][x & 31] |
  // high[r][x >> 5], two tables of 32 a row.
  uint16_t low[por][32], high[por][32];
  const Half_ranks& ranks;
  // halves * halves: the tops by the ranks of the columns and symbols they
  // leave to a bottom.
  uint8_t* counts;
  const Square& s;
  int32_t found = 0;

  Half_search(const Square& square, const Half_ranks& r, uint8_t* c) : ranks(r), counts(c), s(square) {
    for (int row = 0; row < por; row++) {
      uint16_t column_of[por];
      for (int column = 0; column < por; column++) column_of[s[por * row + column]] = uint16_t(1u << column);
      low[row][0] = high[row][0] = 0;
      for (unsigned x = 1; x < 32; x++) {
        const int symbol = __builtin_ctz(x);
        low[row][x] = static_cast<uint16_t>(low[row][x & (x - 1)] | column_of[symbol]);
        high[row][x] = static_cast<uint16_t>(high[row][x & (x - 1)] | column_of[symbol + 5]);
      }
    }
  }
  unsigned within(int row, unsigned symbols) const {
    return low[row][symbols & 31] | high[row][symbols >> 5];
  }

  // Rows 0-4: counted.
  template <int row>
  void top(unsigned columns, unsigned symbols) {
    for (unsigned open = within(row, ~symbols & all_ten) & ~columns; open != 0; open &= open - 1) {
      const unsigned c = open & -open;
      const unsigned x = 1u << s[por * row + __builtin_ctz(open)];
      if constexpr (row == por / 2 - 1)
        counts[ranks.row_of_rest[columns | c] + ranks.of_rest[symbols | x]]++;
      else
        top<row + 1>(columns | c, symbols | x);
    }
  }
  // Rows 5-9: matched with the tops that use the other columns and
  // symbols.
  template <int row>
  void bottom(unsigned columns, unsigned symbols) {
    for (unsigned open = within(row, ~symbols & all_ten) & ~columns; open != 0; open &= open - 1) {
      const unsigned c = open & -open;
      const unsigned x = 1u << s[por * row + __builtin_ctz(open)];
      if constexpr (row == por - 1)
        found += counts[ranks.row_of[columns | c] + ranks.of[symbols | x]];
      else
        bottom<row + 1>(columns | c, symbols | x);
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
  Half_search search(latin, ranks, counts.data());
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
