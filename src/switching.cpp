/*
 * Builds the bit mask of cycle kinds one comma-separated word at a time, stopping at the first
 * word it refuses.
 */
#include "switching.h"

#include <string_view>

bool parse_switch_kinds(const char* text, unsigned& kinds) {
  kinds = 0;
  std::string_view rest(text);
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view word = rest.substr(0, comma);
    const unsigned kind = word == "row"      ? switch_rows
                          : word == "column" ? switch_columns
                          : word == "symbol" ? switch_symbols
                                             : 0;
    // Empty words land here too, so "" and "row," fail; kinds keeps the bits gathered before the
    // refusal, 1 for "row,".
    if (kind == 0 || (kinds & kind) != 0) return false;
    kinds |= kind;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}
