// The database reader's rule, for the fuzz targets' oracles: every decimal
// digit is a cell, but those of a line whose first byte is '#' (a comment).
#pragma once

#include <cstddef>
#include <string>

inline size_t cell_digits(const std::string& bytes) {
  size_t digits = 0;
  bool line_start = true, comment = false;
  for (char c : bytes) {
    if (line_start && c == '#') comment = true;
    line_start = c == '\n';
    if (comment) {
      comment = c != '\n';
      continue;
    }
    digits += c >= '0' && c <= '9';
  }
  return digits;
}
