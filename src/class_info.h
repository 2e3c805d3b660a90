// What a class of DLS is beyond its form (dls_form): the order of its
// symmetry group, whether it is self-orthogonal, and its transversals as a
// Latin square.  Each is a class invariant: any square of the class gives
// the same.
#pragma once

#include <cstdint>

#include "dls_form.h"
#include "kvio.h"

// The maps of dls_form: 3,840 simultaneous permutations of rows and
// columns, transposition and the reversal of the row order.
constexpr uint32_t dls_form_maps = 15360;

// The squares of a class whose first row is 0 1 ... 9: the maps over its
// automorphisms (at least 1).
constexpr uint32_t class_size(uint32_t automorphisms) {
  return dls_form_maps / (automorphisms > 0 ? automorphisms : 1);
}

struct Class_info {
  // The maps (each with the relabelling that makes the first row
  // 0 1 ... 9) that take the class's form to itself: 1 for a class
  // without symmetry.  The class holds dls_form_maps / automorphisms
  // squares whose first row is 0 1 ... 9.
  uint32_t automorphisms = 0;
  // Some square of the class is orthogonal to its own transpose.
  bool self_orthogonal = false;
  // The transversals of a square of the class as a Latin square, the
  // diagonals ignored.
  int32_t all_transversals = 0;
};

// The information of the class of a DLS (anything else gives numbers of
// no meaning), with its form in form.  canonizer is the caller's (one a
// thread).
Class_info class_info(const Square& dls, Dls_canonizer& canonizer, Square& form);

// The transversals of a Latin square of order 10, the diagonals ignored:
// the partial transversals of rows 0-4 counted by the columns and symbols
// they use, then those of rows 5-9 matched against the complements.
// About 20,000 table reads a square.  For a Latin square (anything else
// gives a number of no meaning).
int32_t latin_transversals(const Square& latin);

// Some square of the class of dls is orthogonal to its own transpose.
bool class_self_orthogonal(const Square& dls);
