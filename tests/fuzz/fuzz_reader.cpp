// libFuzzer target: the database reader on any bytes.  Every square read
// must survive its text block unchanged, the set must come out strictly
// ascending, and the counts must add up (comment lines holding no cells).
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kvio.h"
#include "reading_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  SquareSet set;
  uint64_t read = load_squares(set, in);
  const size_t digits = cell_digits(bytes);
  if (read != digits / raz || set.size() > read) std::abort();
  const Square* previous = nullptr;
  for (const Square& s : set) {
    if (previous != nullptr && !SquareLess()(*previous, s)) std::abort();
    previous = &s;
    std::ostringstream block;
    out_kvadrat(block, s);
    std::istringstream back(block.str());
    std::vector<Square> again;
    if (block.str().size() != raz_kvb || load_squares(again, back) != 1 || again[0] != s) std::abort();
    if (is_dlk(s) && !is_lk(s)) std::abort();
  }
  return 0;
}
