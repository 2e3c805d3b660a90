// Dancing-links exact-cover engine: the diagonal transversals of a square
// and its orthogonal diagonal mates.
#pragma once

#include <array>
#include <cstdint>

#include "kvio.h"
#include "transversal.h"

// All storage is inside the object (about 4 MB): create it on the heap, not
// on a thread's stack, and reuse it for any number of squares.  Its arrays
// need no initial values: every search first builds all that it reads.
// Not for sharing between threads.
class Exact_cover {
 public:
  static constexpr int32_t max_trans = ::max_trans;

  // trans_limit: the number of transversals kept, at most max_trans; tests
  // lower it to reach the limit with real squares.
  explicit Exact_cover(int32_t trans_limit = max_trans)
      : trans_limit_(trans_limit < max_trans ? trans_limit : max_trans) {}
  int32_t trans_limit() const { return trans_limit_; }

  // Appends every orthogonal diagonal mate of square to mates, in the order
  // found; symbol i fills the transversal chosen at depth i.  Returns the
  // number of diagonal transversals: with fewer than por no mate can exist
  // and none is sought, and above trans_limit none is sought either (they
  // were not all stored); telling the user so is the caller's part.
  int32_t search_mate(const Square& square, MateList& mates);
  // Lists the diagonal transversals of square (the first trans_limit of
  // them, in the order found) and returns their number.
  int32_t search_trans(const Square& square);
  // The transversal found j-th by the last search, j below the smaller of
  // its count and trans_limit.
  const Transversal& transversal(int32_t j) const { return transversals[j]; }

 private:
  // Tests look at the links and step through the search (tests/internals.h).
  friend struct Exact_cover_probe;

  // A column header or a node.  A node's info holds its column's index in
  // headers in the low 7 bits and the problem's payload above them; a
  // header's info is its column's size.
  struct data {
    data* left;
    data* right;
    data* up;
    data* down;
    int32_t info;
  };

  void init_trans(const Square& square);
  void init(int count);
  void search(MateList& mates);
  void save_solution(MateList& mates);

  void cover_column(data* col);
  void uncover_column(data* col);
  data* choose_column();

  data* column_of(const data* node) { return &headers[node->info & 127]; }
  // The columns in the header list, as bits by column index.
  void mark_column(const data* col, bool in_list) {
    long n = col - headers;
    uint64_t bit = uint64_t{1} << (n & 63);
    uncovered[n >> 6] = in_list ? uncovered[n >> 6] | bit : uncovered[n >> 6] & ~bit;
  }
  void reset_headers(int columns);
  void append_node(data* node, int column, int32_t info);
  template <class Record>
  void run_search(Record record);

  const int32_t trans_limit_;
  uint64_t uncovered[2];
  Transversal transversals[max_trans];
  data* solution[por];
  data headers[raz + 1];
  data nodes[por * max_trans];
};
