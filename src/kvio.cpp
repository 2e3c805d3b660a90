#include "kvio.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "side_by_side.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

int line_repeat(const Square& s, int first, int step) {
  uint32_t seen = 0;
  for (int k = 0; k < por; k++) {
    const unsigned symbol = s[first + k * step];
    if (symbol >= static_cast<unsigned>(por)) return por;
    const uint32_t bit = 1u << symbol;
    if (seen & bit) return static_cast<int>(symbol);
    seen |= bit;
  }
  return -1;
}

bool is_standard_input(const std::string& name) { return name == "-"; }

std::string database_label(const std::string& name) {
  return is_standard_input(name) ? "standard input" : name;
}

// The symbols of each row and column as bits, in one pass over the cells
// (every square a census loads comes through here): a line of por cells
// whose bits are every symbol holds each once.
bool is_lk(const Square& s) {
  constexpr uint32_t every_symbol = (1u << por) - 1;
  uint32_t columns[por] = {};
  for (int r = 0; r < por; r++) {
    uint32_t row = 0;
    for (int c = 0; c < por; c++) {
      const unsigned symbol = s[r * por + c];
      if (symbol >= static_cast<unsigned>(por)) return false;
      row |= 1u << symbol;
      columns[c] |= 1u << symbol;
    }
    if (row != every_symbol) return false;
  }
  for (uint32_t column : columns)
    if (column != every_symbol) return false;
  return true;
}

bool is_dlk(const Square& s) {
  return is_lk(s) && line_repeat(s, 0, por + 1) < 0 && line_repeat(s, por - 1, por - 1) < 0;
}

namespace {
#if defined(__SSE2__)
// The set bits of the 16-bit mask below bit at.
inline uint64_t bits_below(unsigned mask, int at) {
  const unsigned below = at >= 16 ? mask : mask & ((1u << at) - 1);
  return static_cast<uint64_t>(bits_of_byte.count[below & 0xFF] + bits_of_byte.count[below >> 8 & 0xFF]);
}
#endif

// Reads every decimal digit of is as one cell, raz cells to a square, and
// gives each complete square to take, with the line (from 1) of its first
// digit when Lines is set.  Returns the number of squares; facts, if given,
// receives what else the scan saw.

template <bool Lines, class Take>
uint64_t scan_squares(std::istream& is, Take take, Read_facts* facts = nullptr) {
  char buf[4096];
  Square work{};
  alignas(16) uint8_t cells[raz + 8] = {};  // the square being read, and room for a half's overrun
  int filled = 0;
  uint64_t count = 0;
  uint64_t offset = 0, line = 1, square_line = 1;
  Read_facts seen;
  // A line whose first byte is '#' is a comment: its digits are not cells.
  bool line_start = true, comment = false;
  auto one_byte = [&](uint8_t byte) {
    if (comment || (line_start && byte == '#')) {
      comment = byte != '\n';
      line_start = !comment;
      if constexpr (Lines) line += byte == '\n';
      return;
    }
    line_start = byte == '\n';
    // Every byte is stored and only a digit moves the cursor on, so the
    // scan does not branch on the kind of byte.
    const uint8_t d = static_cast<uint8_t>(byte - '0');
    if constexpr (Lines) {
      // Until a square's first digit, its line is the current one.
      square_line = filled == 0 ? line : square_line;
      line += byte == '\n';
    }
    cells[filled] = d;
    filled += d <= 9;
    if (filled == raz) {
      std::memcpy(work.data(), cells, raz);
      take(work, square_line);
      filled = 0;
      count++;
    }
  };
  for (;;) {
    is.read(buf, sizeof buf);
    std::streamsize n = is.gcount();
    if (n == 0) break;
    if (seen.first_nul == UINT64_MAX) {
      const void* nul = std::memchr(buf, '\0', static_cast<size_t>(n));
      if (nul != nullptr)
        seen.first_nul = offset + static_cast<uint64_t>(static_cast<const char*>(nul) - buf);
    }
    // gzip's two magic bytes, which no text database begins with.
    if (offset == 0 && n >= 2 && static_cast<uint8_t>(buf[0]) == 0x1f && static_cast<uint8_t>(buf[1]) == 0x8b)
      seen.gzip = true;
    offset += static_cast<uint64_t>(n);
    std::streamsize i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: which are digits, and which end a line, as
    // bits; then the digits of each half are put in place at once, from a
    // table of where the set bits of a byte are, unless they finish the
    // square.  A text square of 212 bytes costs a few steps a line of it.
    const __m128i zero_char = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), newline = _mm_set1_epi8('\n'),
                  hash = _mm_set1_epi8('#');
    for (; i + 16 <= n; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + i));
      // A block inside a comment, or with a '#' that may begin one, a byte
      // at a time.
      if (comment || _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, hash)) != 0) {
        for (int k = 0; k < 16; k++) one_byte(static_cast<uint8_t>(buf[i + k]));
        continue;
      }
      const __m128i values = _mm_sub_epi8(bytes, zero_char);
      const unsigned digits =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(values, nine), values)));
      alignas(16) uint8_t value[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(value), values);
      [[maybe_unused]] const unsigned ends =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)));
      for (int half = 0; half < 16; half += 8) {
        const unsigned in_half = digits >> half & 0xFF;
        if (in_half == 0) continue;
        const int found = bits_of_byte.count[in_half];
        if (filled + found < raz) {
          if constexpr (Lines) {
            if (filled == 0) square_line = line + bits_below(ends, half + bits_of_byte.place[in_half][0]);
          }
          // Eight stores whatever the count: the square's room runs on.
          const uint8_t* place = bits_of_byte.place[in_half];
          for (int k = 0; k < 8; k++) cells[filled + k] = value[half + place[k]];
          filled += found;
          continue;
        }
        for (unsigned left = in_half; left != 0; left &= left - 1) {
          const int at = half + __builtin_ctz(left);
          if constexpr (Lines) {
            if (filled == 0) square_line = line + bits_below(ends, at);
          }
          cells[filled++] = value[at];
          if (filled == raz) {
            std::memcpy(work.data(), cells, raz);
            take(work, square_line);
            filled = 0;
            count++;
          }
        }
      }
      if constexpr (Lines) line += bits_below(ends, 16);
      line_start = buf[i + 15] == '\n';
    }
#endif
    for (; i < n; i++) one_byte(static_cast<uint8_t>(buf[i]));
  }
  // A compressed file is refused for what it is, without this.
  if (filled != 0 && !seen.gzip) std::cerr << "Warning: Input file possibly corrupt" << std::endl;
  seen.digits_left = static_cast<uint32_t>(filled);
  if (facts != nullptr) *facts = seen;
  return count;
}
}  // namespace

bool are_orthogonal(const Square& a, const Square& b) {
  uint64_t seen[2] = {0, 0};
  for (int i = 0; i < raz; i++) {
    if (a[i] >= por || b[i] >= por) return false;
    const unsigned pair = a[i] * por + b[i];
    const uint64_t bit = uint64_t{1} << (pair & 63);
    if (seen[pair >> 6] & bit) return false;
    seen[pair >> 6] |= bit;
  }
  return true;
}

uint64_t load_squares(SquareSet& set, std::istream& is, Read_facts* facts) {
  return scan_squares<false>(
      is, [&](const Square& s, uint64_t) { set.insert(s); }, facts);
}

uint64_t load_squares(SquareSet& set, std::istream& is, Read_facts* facts,
                      const std::function<void(const Square&, uint64_t line)>& each) {
  return scan_squares<true>(
      is,
      [&](const Square& s, uint64_t line) {
        set.insert(s);
        each(s, line);
      },
      facts);
}

uint64_t read_squares(std::istream& is, Read_facts* facts,
                      const std::function<void(const Square&, uint64_t line)>& each) {
  return scan_squares<true>(is, each, facts);
}

uint64_t load_squares(std::vector<Square>& squares, std::istream& is) {
  return scan_squares<false>(is, [&](const Square& s, uint64_t) { squares.push_back(s); });
}

void SquareSet::settle() const {
  // Only the unsorted tail needs sorting; merging it into the sorted head
  // keeps a set that grows by a few squares at a time cheap.
  auto mid = items.begin() + static_cast<std::ptrdiff_t>(sorted_size);
  sort_side_by_side(mid, items.end(), SquareLess(), usable_threads());
  std::inplace_merge(items.begin(), mid, items.end(), SquareLess());
  auto same = [](const Square& a, const Square& b) { return std::memcmp(a.data(), b.data(), raz) == 0; };
  items.erase(std::unique(items.begin(), items.end(), same), items.end());
  sorted_size = items.size();
}

bool SquareSet::contains(const Square& s) const {
  const auto& v = settled();
  return std::binary_search(v.begin(), v.end(), s, SquareLess());
}

void kvadrat_text(const Square& s, char* buf) {
  static_assert(raz_kvb == 212, "ten lines of 19 characters and CR LF, and an empty line");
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
}

void out_kvadrat(std::ostream& os, const Square& s) {
  char buf[raz_kvb];
  kvadrat_text(s, buf);
  os.write(buf, raz_kvb);
}

void square_text(const Square& s, Layout layout, char* buf) {
  if (layout == Layout::blocks) return kvadrat_text(s, buf);
  for (int i = 0; i < raz; i++) buf[i] = static_cast<char>('0' + s[i]);
  buf[raz] = '\n';
}

std::string square_digits(const Square& s) {
  char line[raz + 1];
  square_text(s, Layout::lines, line);
  return std::string(line, raz);
}

void out_square(std::ostream& os, const Square& s, Layout layout) {
  if (layout == Layout::blocks) return out_kvadrat(os, s);
  char line[raz + 1];
  square_text(s, layout, line);
  os.write(line, sizeof line);
}

bool kvadrat_of_text(const char* text, Square& s) {
  for (int r = 0; r < por; r++) {
    const char* row = text + r * (2 * por + 1);
    for (int c = 0; c < por; c++) {
      const uint8_t d = static_cast<uint8_t>(row[2 * c] - '0');
      if (d > 9 || (c > 0 && row[2 * c - 1] != ' ')) return false;
      s[r * por + c] = d;
    }
    if (row[2 * por - 1] != '\r' || row[2 * por] != '\n') return false;
  }
  return text[raz_kvb - 2] == '\r' && text[raz_kvb - 1] == '\n';
}
