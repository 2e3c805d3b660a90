// A database as dravex writes it (-w and the result files: text blocks,
// or one square a line with --lines) read at any position.  Every square
// is a record of one size, so the square at position p begins at byte
// p * record, and the processes of a job can each read their own squares
// of one shared file without reading the rest.
//
// The survey of such a file checks it in slices of survey_slice_squares
// squares: each slice's records exactly as dravex writes them, its squares
// ascending without repeats from the square before the slice on, and its
// hash.  The slices are independent, so processes check them in parallel,
// and the hash of the slice hashes names the database, whoever checked
// which slice.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvio.h"

class Square_file {
 public:
  Square_file() = default;
  ~Square_file();
  Square_file(const Square_file&) = delete;
  Square_file& operator=(const Square_file&) = delete;

  // Opens path, a file of records of one layout: false, with why, unless
  // it can be read, its first bytes are a record of either layout and its
  // size is a whole number of such records.  Reads the first record only.
  bool open(const std::string& path, std::string& why);
  uint64_t size() const { return squares_; }
  Layout layout() const { return layout_; }

  // The count squares from position first on, into out (replaced): false,
  // with why, for a failed read or a record not exactly as dravex writes
  // it.  Thread-safe (one pread a call).
  bool read(uint64_t first, uint64_t count, std::vector<Square>& out, std::string& why) const;
  // The line (from 1) on which the square at position begins, as a reader
  // of the text counts lines.
  uint64_t line_of(uint64_t position) const {
    return position * (layout_ == Layout::lines ? 1 : por + 1) + 1;
  }  // a block: its rows, a blank line

 private:
  int fd_ = -1;
  uint64_t squares_ = 0;
  size_t record_ = 0;
  Layout layout_ = Layout::blocks;
};

constexpr uint64_t survey_slice_squares = uint64_t{1} << 16;

// The slices of a file of squares.
inline uint64_t survey_slices(uint64_t squares) {
  return (squares + survey_slice_squares - 1) / survey_slice_squares;
}

// What the check of a slice found: ok, and the hash of its squares; or
// why not (a read failed, a record not as written, the squares out of
// order), with the position (from 1) of the square at fault.
struct Slice_check {
  bool ok = false;
  uint64_t hash = 0;
  uint64_t sum = 0;  // of its squares' square_at
  std::string why;
};

// A square at its position (from 0) as a number to sum over squares: the
// sum over a set of positions is the same whoever summed which of them,
// so the squares a job's ranks took, wherever each took them, sum to the
// survey's sum of the file only if they are the squares it surveyed.
uint64_t square_at(uint64_t position, const Square& square);

// each, when given, is called with every square of the slice (its
// position from 0) as it is checked, up to the first fault.
using Each_square = std::function<void(uint64_t position, const Square& square)>;
Slice_check check_slice(const Square_file& file, uint64_t slice, const Each_square& each = nullptr);

// The survey of slices first, first + step, ... of file, checked on every
// usable processor, each as check_slice checks it (each, when given, is
// called from those threads, and so must be safe on them).  ok with the
// slices' hashes in order, or the first fault in their order in why.
struct Survey {
  bool ok = false;
  std::vector<uint64_t> hashes;
  uint64_t sum = 0;  // of the slices' sums
  std::string why;
};
Survey survey_file(const Square_file& file, uint64_t first, uint64_t step, const Each_square& each = nullptr);

// "" when square (at position, from 1) sorts after before, as a database
// that -w sorted holds them; else what is wrong, as "square N repeats the
// one before it".
std::string out_of_order(uint64_t position, const Square& before, const Square& square);

// The name of a database of squares from the hashes of its slices, in
// order.
uint64_t database_hash(const std::vector<uint64_t>& slice_hashes, uint64_t squares);
// The same name of sorted squares held in memory.
uint64_t database_hash(const SquareSet& squares);
