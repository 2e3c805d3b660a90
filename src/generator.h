// Random diagonal Latin squares of order 10 for a census to take: any DLS,
// Brown squares (horizontally symmetric, their rows in pairs one the
// other reversed) or DLS with a given symmetry, the same squares from the
// same seed on any machine.
#pragma once

#include <cstdint>
#include <vector>

#include "kvio.h"

// xoshiro256** seeded through splitmix64: a generator whose output is
// fixed by its seed alone, whatever the machine or the library.
class Random_bits {
 public:
  explicit Random_bits(uint64_t seed);
  uint64_t next();
  // A number below n (n at least 1), without bias.
  uint32_t below(uint32_t n);

 private:
  uint64_t s_[4];
};

// A symmetry a square may have: L(rows[i], cols[j]) = symbols[L(i, j)]
// for every cell (i, j), each of the three a permutation of 0..9.
struct Square_symmetry {
  uint8_t rows[por], cols[por], symbols[por];

  // The symmetry written as "R:C:S", each part the images of 0..9 as ten
  // digits (so "0123456789" is the identity).  False for anything else.
  static bool parse(const char* text, Square_symmetry& symmetry);
};

class Square_generator {
 public:
  // Brown squares when brown is set, any DLS otherwise.
  Square_generator(uint64_t seed, bool brown);
  // DLS with the symmetry.
  Square_generator(uint64_t seed, const Square_symmetry& symmetry);
  // The next square.  Squares may repeat; callers that want them distinct
  // keep those they have had.  With a symmetry that no DLS has it never
  // returns: such callers use try_next.
  Square next();

  enum class Outcome {
    found,       // the next square is in s
    none_exist,  // a complete search found that no DLS has the symmetry
    not_found,   // each of the searches allowed ended at its budget
  };
  // The next square, within at most `searches` searches of bounded size;
  // a DLS or a Brown square is always found, given searches enough.
  Outcome try_next(Square& s, uint64_t searches);

 private:
  Outcome fill_dls(Square& s);
  bool fill_brown(Square& s);

  Random_bits bits_;
  const bool brown_;
  // Where the symmetry takes each cell, and each symbol (the identity for
  // any DLS); the symbols each cell may hold, as bits: those that come
  // back to themselves when the cell's orbit does.
  uint8_t cell_image_[raz], symbol_image_[por];
  uint16_t allowed_[raz];
  // Some row, column or diagonal cannot hold every symbol.
  bool lines_short_ = false;
};

// The squares a run has had, as 64-bit fingerprints in an open-addressing
// table (a quarter to three quarters full): 11 to 21 bytes a square where
// a set of the squares takes some 140.  Two squares with one fingerprint
// count as one, so a new square is very rarely taken for a repeat (about
// one in 4x10^10 per million squares had), and a repeat never for new.
class Square_fingerprints {
 public:
  Square_fingerprints();
  // True when s is new (its fingerprint too), which is then kept.  May
  // throw std::bad_alloc when the table grows.
  bool insert(const Square& s);
  size_t size() const { return size_; }
  // The bytes the table holds.
  size_t bytes() const { return slots_.size() * sizeof(uint64_t); }

 private:
  void grow();
  std::vector<uint64_t> slots_;  // 0: empty
  size_t size_ = 0;
};
