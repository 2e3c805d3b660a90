// Squares for the benchmarks, read from the repository's test data.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "kvio.h"

inline std::vector<Square> bench_squares(const char* file) {
  std::ifstream in(std::string(BENCH_DATA_DIR) + "/" + file, std::ios::binary);
  SquareSet set;
  load_squares(set, in);
  return std::vector<Square>(set.begin(), set.end());
}
