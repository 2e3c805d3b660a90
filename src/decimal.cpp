/*
 * Both whole-text parsers rest on decimal_prefix; on failure value keeps what it held.
 */
#include "decimal.h"

size_t decimal_prefix(std::string_view text, uint64_t& value) {
  uint64_t v = 0;
  size_t n = 0;
  for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; n++) {
    const auto digit = static_cast<uint64_t>(text[n] - '0');
    // Tested before multiplying, so v never wraps: 1844674407370955161 takes a 5 but not a 6.
    if (v > (UINT64_MAX - digit) / 10) return 0;
    v = v * 10 + digit;
  }
  if (n != 0) value = v;
  return n;
}

bool parse_decimal(std::string_view text, uint64_t& value) {
  uint64_t v = 0;
  // Empty text would otherwise pass, 0 equalling its size.
  if (text.empty() || decimal_prefix(text, v) != text.size()) return false;
  value = v;
  return true;
}

bool parse_written_decimal(std::string_view text, uint64_t& value) {
  return (text.size() == 1 || (!text.empty() && text[0] != '0')) && parse_decimal(text, value);
}
