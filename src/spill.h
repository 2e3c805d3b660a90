// Squares sorted and freed of duplicates within a memory budget: kept in
// memory while they fit; beyond that, sorted in runs that go to files of
// their own in a folder (without a name, or unlinked at once, so that
// nothing is left behind whatever ends the process) and merged as they are
// read back.  The
// squares come out ascending and distinct either way, the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kvio.h"

class Sorted_squares {
 public:
  // budget: the bytes the squares may take in memory (0: no bound);
  // folder: where runs go.  prepare, if given, is applied to the squares
  // held in memory before each sort (the DLS forms of -f, say).
  Sorted_squares(uint64_t budget, std::string folder,
                 std::function<void(std::vector<Square>&)> prepare = nullptr);
  ~Sorted_squares();
  Sorted_squares(const Sorted_squares&) = delete;
  Sorted_squares& operator=(const Sorted_squares&) = delete;

  // Room for squares in memory, up to the budget: what a file's size
  // suggests it holds.
  void reserve(size_t squares) { held_.reserve(std::min(squares, capacity_)); }
  // A square read.  False once a run could not be written (error()).
  bool add(const Square& s);
  // After the last square: those held are prepared and sorted, and
  // spilled too when runs were.
  bool finish();
  // The runs spilled (before any were merged): 0 while everything fits.
  size_t runs() const { return spilled_; }
  // Every distinct square, ascending, to take.  False when a run cannot be
  // read back (error()).
  bool each(const std::function<void(const Square&)>& take);
  // The distinct squares as a set, in memory (moved out when none were
  // spilled).
  bool to_set(SquareSet& set);
  const std::string& error() const { return error_; }

 private:
  bool spill();
  // Writes squares to a new run file; its descriptor for reading, or -1
  // with error_ set.
  int write_run(const std::function<bool(const std::function<bool(const Square*, size_t)>&)>& squares,
                uint64_t& count);
  // Merges the runs of a level into one of the next while fan_in of them
  // are there, so that a small budget on a large database rewrites each
  // square a logarithm of times, with a few dozen files open.
  bool compact();
  static constexpr size_t fan_in = 16;

  std::vector<Square> held_;
  size_t capacity_;
  std::string folder_;
  std::function<void(std::vector<Square>&)> prepare_;
  struct Run {
    int fd;
    uint64_t squares;
    uint32_t level;  // 0 for a run spilled, L + 1 for fan_in runs of level L merged
  };
  // The distinct squares of runs, ascending, to take; false when one
  // cannot be read back.
  bool merge(const std::vector<Run>& runs, const std::function<void(const Square&)>& take);
  std::vector<Run> runs_;
  std::string error_;
  bool cleaned_ = false;  // the named spills of killed runs removed
  size_t spilled_ = 0;
};

// The memory a database's loading may take when the user gives no bound:
// half of what this process may use (its address-space limit, ulimit -v,
// or its cgroup's memory.max), or 0 (no bound) when neither is set.
uint64_t default_memory_budget();
