// The one parser of whole numbers, held to the numbers std::to_string
// writes and to what it must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "decimal.h"

TEST(Decimal, ReadsWhatIsWrittenAndRefusesTheRest) {
  // Every number std::to_string writes reads back as itself, as written.
  for (const uint64_t n : {uint64_t{0}, uint64_t{7}, uint64_t{10}, uint64_t{4096}, uint64_t{1} << 32,
                           UINT64_MAX / 10, UINT64_MAX - 1, UINT64_MAX}) {
    uint64_t v = 1;
    EXPECT_TRUE(parse_decimal(std::to_string(n), v) && v == n) << n;
    v = 1;
    EXPECT_TRUE(parse_written_decimal(std::to_string(n), v) && v == n) << n;
  }
  struct Case {
    const char* text;
    bool decimal, written;
  };
  const Case cases[] = {
      {"", false, false},
      {"007", true, false},
      {"00", true, false},
      {"18446744073709551616", false, false},  // 2^64
      {"99999999999999999999", false, false},
      {"000000000000000000000001", true, false},  // long but small
      {"+4", false, false},
      {"-4", false, false},
      {" 4", false, false},
      {"4 ", false, false},
      {"4x", false, false},
      {"0x10", false, false},
  };
  for (const Case& c : cases) {
    uint64_t v = 99;
    EXPECT_EQ(parse_decimal(c.text, v), c.decimal) << '"' << c.text << '"';
    EXPECT_EQ(parse_written_decimal(c.text, v), c.written) << '"' << c.text << '"';
  }
  // A prefix stops at the first non-digit, and a refusal keeps value.
  uint64_t v = 5;
  EXPECT_EQ(decimal_prefix("512M", v), 3u);
  EXPECT_EQ(v, 512u);
  EXPECT_EQ(decimal_prefix("M", v), 0u);
  EXPECT_EQ(decimal_prefix("18446744073709551616/2", v), 0u);
  EXPECT_EQ(v, 512u);
}
