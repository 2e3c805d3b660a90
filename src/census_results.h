// The results of a census, square by square, and what the report, the
// result files and the library read from them: each square's transversals
// and mates, its mates' canonical forms, the distinct forms of all mates
// and the squares grouped by their number of mates.  Readers hold them
// const; the census (or a test, by hand) fills them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "kvio.h"

// A run of squares in a result, read-only.
class Squares_view {
 public:
  Squares_view(const Square* first, size_t count) : first_(first), count_(count) {}
  const Square* begin() const { return first_; }
  const Square* end() const { return first_ + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const Square& operator[](size_t i) const { return first_[i]; }

 private:
  const Square* first_;
  size_t count_;
};

// The closest two mates of one square come to being orthogonal to each
// other: the most distinct ordered pairs of symbols (a[c], b[c]) over the
// 100 cells that two of them form, laid on each other in the order found
// (100: three mutually orthogonal DLS); first and second receive the two
// (the first such pair in the order found).  -1 with fewer than two mates.
int32_t best_mate_pair(const Squares_view& mates, size_t& first, size_t& second);

class Census_results {
 public:
  // The results of a census of squares (read, never changed: they must
  // outlive the results), none known yet.
  explicit Census_results(const SquareSet& squares);

  // Filling.  put() gives the square at position its result: its number
  // of diagonal transversals (-1: not a DLS), its mates in the engine's
  // order and labelling, and their canonical forms mate by mate, or no
  // forms yet (seal finds them).  Threads may put results of distinct
  // squares at once.
  void put(size_t position, int32_t transversals, const MateList& mates, const MateList& forms);
  bool known(size_t position) const { return slots_[position].transversals != unknown; }
  // Once every square is known: the forms still missing, from canonize
  // (mates in, forms out), then the distinct forms and the groups.
  void seal(const std::function<void(const MateList& mates, MateList& forms)>& canonize);

  // Reading, once sealed:
  size_t size() const { return slots_.size(); }
  const Square& square(size_t position) const {
    return squares_.begin()[static_cast<std::ptrdiff_t>(position)];
  }
  // The number of diagonal transversals of the square; -1: not a DLS.
  int32_t transversals(size_t position) const { return slots_[position].transversals; }
  // Its mates, in the engine's order and labelling.
  Squares_view mates(size_t position) const;
  // The canonical forms of its mates, mate by mate.
  Squares_view mate_forms(size_t position) const;
  // The index in forms() of the canonical form of its mate m.
  uint64_t mate_form_index(size_t position, size_t m) const;
  // The distinct canonical forms of all mates, ascending.
  const SquareSet& forms() const { return forms_; }
  // The positions of the DLS by their number of mates, ascending.
  const std::map<uint32_t, std::vector<uint64_t>>& groups() const { return groups_; }

 private:
  static constexpr int32_t unknown = INT32_MIN;
  // A square's result.  Its mates and then their forms share one vector,
  // so that the slot of a square without mates (nearly all) is 32 bytes.
  struct Slot {
    MateList mates_and_forms;
    int32_t transversals = unknown;
    uint32_t mates = 0;
  };

  const SquareSet& squares_;
  std::vector<Slot> slots_;
  SquareSet forms_;
  std::map<uint32_t, std::vector<uint64_t>> groups_;
};
