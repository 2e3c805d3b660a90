#include "kvio.h"

#include <algorithm>

namespace {
const int por = 10;
const int raz = 100;
}  // namespace

void SquareSet::settle() const {
  // Only the unsorted tail needs sorting; merging it into the sorted head
  // keeps a set that grows by a few squares at a time cheap.
  auto mid = items.begin() + static_cast<std::ptrdiff_t>(sorted_size);
  std::sort(mid, items.end(), SquareLess());
  std::inplace_merge(items.begin(), mid, items.end(), SquareLess());
  auto same = [](const Square& a, const Square& b) {
    return std::memcmp(a.data(), b.data(), raz) == 0;
  };
  items.erase(std::unique(items.begin(), items.end(), same), items.end());
  sorted_size = items.size();
}

bool SquareSet::contains(const Square& s) const {
  const auto& v = settled();
  return std::binary_search(v.begin(), v.end(), s, SquareLess());
}

void out_kvadrat(std::ostream& os, const Square& s) {
  const int raz_kvb = 212;
  char buf[raz_kvb];
  char* p = buf;
  for (int r = 0; r < por; r++) {
    *p++ = static_cast<char>('0' + s[r * por]);
    for (int c = 1; c < por; c++) {
      *p++ = ' ';
      *p++ = static_cast<char>('0' + s[r * por + c]);
    }
    *p++ = '\r';
    *p++ = '\n';
  }
  *p++ = '\r';
  *p++ = '\n';
  os.write(buf, raz_kvb);
}

bool in_kvadrat(std::istream& is, Square& s) {
  for (int i = 0; i < raz; i++) {
    int v;
    if (!(is >> v)) return false;
    s[i] = static_cast<uint8_t>(v);
  }
  return true;
}
