// Cycle switching: the Latin squares one small change away from a Latin
// square.  For rows r1 != r2, the columns split into row cycles: smallest
// non-empty sets of columns in which the two rows hold the same symbols;
// exchanging the two rows' symbols in one cycle gives another Latin
// square.  Column cycles are the same with the roles of rows and columns
// exchanged; a symbol cycle of symbols s1 != s2 is a smallest set of their
// cells, closed under rows and columns, in which exchanging s1 and s2 gives
// a Latin square.  Intercalates are the cycles of length 2.
#pragma once

#include <cstdint>
#include <string>

#include "kvio.h"

// The kinds of cycles, as bits.
constexpr unsigned switch_rows = 1, switch_columns = 2, switch_symbols = 4, switch_all = 7;

// KINDS of --switch=KINDS: "row", "column", "symbol", separated by commas,
// each at most once; false for anything else.
bool parse_switch_kinds(const char* text, unsigned& kinds);

// Calls visit(square) for every cycle of the kinds of the Latin square s
// (each pair of rows, columns or symbols once, each of its cycles once),
// with the square that switching the cycle gives: row cycles by pairs of
// rows ascending, then column cycles, then symbol cycles, each pair's
// cycles by their least member.  Nothing is allocated.
template <class Visit>
void each_switch(const Square& s, unsigned kinds, Visit visit);

// Implementation.

namespace switching_detail {

// For each pair of lines (rows when rows, else columns) a < b and each
// cycle of the permutation that takes a position of line a to the position
// in line a holding the symbol that line b holds there.
template <class Visit>
void line_switches(const Square& s, bool rows, Visit& visit) {
  auto at = [&](int line, int k) -> int { return rows ? por * line + k : por * k + line; };
  for (int a = 0; a < por; a++)
    for (int b = a + 1; b < por; b++) {
      uint8_t position_in_a[por];
      for (int k = 0; k < por; k++) position_in_a[s[at(a, k)]] = static_cast<uint8_t>(k);
      unsigned seen = 0;
      for (int start = 0; start < por; start++) {
        if (seen >> start & 1) continue;
        Square t = s;
        int k = start;
        do {
          seen |= 1u << k;
          t[at(a, k)] = s[at(b, k)];
          t[at(b, k)] = s[at(a, k)];
          k = position_in_a[s[at(b, k)]];
        } while (k != start);
        visit(static_cast<const Square&>(t));
      }
    }
}

template <class Visit>
void symbol_switches(const Square& s, Visit& visit) {
  // column_of[r][x]: the column of symbol x in row r; row_of[c][x] the row
  // of symbol x in column c.
  uint8_t column_of[por][por], row_of[por][por];
  for (int r = 0; r < por; r++)
    for (int c = 0; c < por; c++) {
      column_of[r][s[por * r + c]] = static_cast<uint8_t>(c);
      row_of[c][s[por * r + c]] = static_cast<uint8_t>(r);
    }
  for (int x = 0; x < por; x++)
    for (int y = x + 1; y < por; y++) {
      // A row's x cell shares its column with a y cell of another row,
      // which the cycle must hold too: the rows of a cycle follow that.
      unsigned seen = 0;
      for (int start = 0; start < por; start++) {
        if (seen >> start & 1) continue;
        Square t = s;
        int r = start;
        do {
          seen |= 1u << r;
          t[por * r + column_of[r][x]] = static_cast<uint8_t>(y);
          t[por * r + column_of[r][y]] = static_cast<uint8_t>(x);
          r = row_of[column_of[r][x]][y];
        } while (r != start);
        visit(static_cast<const Square&>(t));
      }
    }
}

}  // namespace switching_detail

template <class Visit>
void each_switch(const Square& s, unsigned kinds, Visit visit) {
  if (kinds & switch_rows) switching_detail::line_switches(s, true, visit);
  if (kinds & switch_columns) switching_detail::line_switches(s, false, visit);
  if (kinds & switch_symbols) switching_detail::symbol_switches(s, visit);
}
