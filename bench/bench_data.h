// Squares for the benchmarks, read from the repository's test data.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kvio.h"

inline std::vector<Square> bench_squares(const char* file) {
  std::ifstream in(std::string(BENCH_DATA_DIR) + "/" + file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Square> out;
  Square s{};
  int n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') continue;
    s[n++] = static_cast<uint8_t>(ch - '0');
    if (n == 100) out.push_back(s), n = 0;
  }
  return out;
}
