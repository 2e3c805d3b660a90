// Random diagonal Latin squares of order 10 for a census to take: any DLS,
// Brown squares (horizontally symmetric, their rows in pairs one the
// other reversed) or DLS with a given symmetry, the same squares from the
// same seed on any machine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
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

// The squares of a run drawn in blocks, on as many threads as asked: block
// b is block_size searches (try_next) of a generator of its own, seeded by
// the run's seed and b, and the blocks are taken in order.  So a seed gives
// the same squares in the same order whatever the number of threads, 1
// included, though not those that one Square_generator with the seed gives.
class Block_squares {
 public:
  // A generator of the run's kind from a block's seed.
  using Make = std::function<Square_generator(uint64_t seed)>;
  static constexpr uint32_t block_size = 64;

  // searches: as try_next's.  threads: at least 1; with 1 the blocks are
  // drawn on the calling thread as they are needed.  squares: the squares
  // the run wants, so that the threads draw no more blocks than those hold
  // until the run has taken them (and then the window's, for repeats).
  Block_squares(uint64_t seed, Make make, uint64_t searches, unsigned threads, uint64_t squares);
  ~Block_squares();
  Block_squares(const Block_squares&) = delete;
  Block_squares& operator=(const Block_squares&) = delete;

  // The next outcome in the blocks' order, as try_next gives it; once one
  // is not found, every later call gives it again.  Throws std::bad_alloc
  // when memory ran out on a thread.
  Square_generator::Outcome next(Square& s);

 private:
  struct Block {
    std::vector<Square> squares;
    // How the block ended: found when it holds block_size squares.
    Square_generator::Outcome end = Square_generator::Outcome::found;
  };
  void fill(uint64_t number, Block& block) const;
  void worker();
  // The blocks the threads may draw before the calling thread takes more.
  // The lock is held.
  uint64_t drawable() const;

  const uint64_t seed_;
  const Make make_;
  const uint64_t searches_;
  // The blocks the threads may draw ahead of the one taken, and the blocks
  // that hold the squares the run wants.
  const uint64_t window_, wanted_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable drawn_, room_;
  // Guarded by mutex_: blocks drawn and not yet taken, the next to draw,
  // the run's end or a thread's failure.
  std::map<uint64_t, Block> drawn_blocks_;
  uint64_t next_to_draw_ = 0;
  bool ending_ = false, out_of_memory_ = false;
  // The calling thread's own: the block being taken and where in it.
  Block current_;
  size_t at_ = 0;
  uint64_t taken_ = 0;  // blocks taken
  bool started_ = false;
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
