// Random diagonal Latin squares of order 10 for a census to take: any DLS,
// or Brown squares (horizontally symmetric, their rows in pairs one the
// other reversed), the same squares from the same seed on any machine.
#pragma once

#include <cstdint>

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

class Square_generator {
 public:
  // Brown squares when brown is set, any DLS otherwise.
  Square_generator(uint64_t seed, bool brown);
  // The next square.  Squares may repeat; callers that want them distinct
  // keep those they have had.
  Square next();

 private:
  bool fill_dls(Square& s);
  bool fill_brown(Square& s);

  Random_bits bits_;
  const bool brown_;
};
