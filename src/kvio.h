// Squares of order 10 and their one text layout.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <vector>

// A square of order 10: cell (r, c) is element 10*r + c, each a symbol 0..9.
using Square = std::array<uint8_t, 100>;

// Squares order as 100-byte strings compared unsigned, byte by byte.
struct SquareLess {
  bool operator()(const Square& a, const Square& b) const {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

// An ordered set of squares without duplicates, iterated ascending.
//
// Stored as one vector: insertions are appended and the vector is sorted and
// de-duplicated once, on the first read after them.  A database of millions
// of squares loads in a single sort instead of millions of tree insertions,
// and the set holds 100 bytes a square and no node overhead.  Readers on
// several threads are safe once the set has been read once after its last
// insertion (the driver reads the database set before the census starts).
class SquareSet {
 public:
  using const_iterator = std::vector<Square>::const_iterator;

  void insert(const Square& s) {
    // Appending in ascending order (a sorted file, a walk of another sorted
    // container) keeps the set settled and never needs a sort.
    bool stays_sorted = sorted_size == items.size() &&
                        (items.empty() || SquareLess()(items.back(), s));
    items.push_back(s);
    if (stays_sorted) sorted_size = items.size();
  }
  void reserve(size_t n) { items.reserve(n); }
  size_t size() const { return settled().size(); }
  bool empty() const { return settled().empty(); }
  const_iterator begin() const { return settled().begin(); }
  const_iterator end() const { return settled().end(); }
  bool contains(const Square& s) const;

 private:
  const std::vector<Square>& settled() const {
    if (sorted_size != items.size()) settle();
    return items;
  }
  void settle() const;

  mutable std::vector<Square> items;
  mutable size_t sorted_size = 0;  // items[0, sorted_size) is strictly ascending
};

// The mates of one square, in the order the engine found them.
using MateList = std::vector<Square>;

// Writes the 212-byte text block of s: ten lines of digits separated by
// blanks, CR LF line ends, and one empty line.  One write; the stream's
// state is the caller's to check.
void out_kvadrat(std::ostream& os, const Square& s);

// Reads 100 whitespace-separated integers into s, row by row.  False as
// soon as one extraction fails; cells read before it keep their new values.
bool in_kvadrat(std::istream& is, Square& s);
