// Whole numbers written in decimal, read back: the one parser of the
// command lines, the result files, the shards and the names of files.
// Digits only: no sign, no space, no base prefix; a number that does not
// fit in 64 bits is no number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The number that the digits at the start of text spell, into value;
// returns how many characters they fill, 0 when text does not begin with a
// digit or the number does not fit in 64 bits.
size_t decimal_prefix(std::string_view text, uint64_t& value);

// All of text as a number, into value; false when text is anything else.
bool parse_decimal(std::string_view text, uint64_t& value);

// All of text as a number written as this program writes numbers: no
// leading zero but that of 0 itself.
bool parse_written_decimal(std::string_view text, uint64_t& value);
