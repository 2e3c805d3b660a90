// The canonical form of a diagonal Latin square of order 10 under the maps
// that keep every DLS a DLS: the 3,840 simultaneous permutations p of rows
// and columns with p(9 - i) = 9 - p(i), transposition and the reversal of
// the row order, 15,360 maps of the cells in all, and any relabelling of
// the symbols.  The form is the least, as 100 digits row by row, of the
// images of the square under those maps, each relabelled so that its
// first row reads 0 1 2 ... 9.  Two DLS have the same form exactly when
// one of the maps and a relabelling take one to the other.
#pragma once

#include "kvio.h"

// The form found the straightforward way: every image built whole,
// relabelled and compared, leaving a comparison at the first larger digit.
// The reference the fast way is tested against.
Square dls_form_reference(const Square& dls);

// The form found the fast way: the images are never built; their digits
// are read through the map and the relabelling as the comparison asks for
// them, so that most maps cost a digit or two of the second row, and the
// maps that would put a larger digit first in that row are passed over a
// family of 48 at a time.  For a DLS (anything else gives a square of no
// meaning).  One object per thread.
class Dls_canonizer {
 public:
  Dls_canonizer();
  void form(const Square& dls, Square& out);
  // The same, with the number of the 15,360 maps (each with its
  // relabelling) that take dls to its form: the order of the class's
  // symmetry group (1: none).  Every map counted is one the search reads to
  // its last digit, so the count costs nothing more.
  void form(const Square& dls, Square& out, uint32_t& automorphisms);
};
