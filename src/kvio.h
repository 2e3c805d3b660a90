// Squares of order 10 and their one text layout.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

// The order of a square and its number of cells.
constexpr int32_t por = 10;
constexpr int32_t raz = por * por;

// A square of order 10: cell (r, c) is element por*r + c, each a symbol 0..9.
using Square = std::array<uint8_t, raz>;

// Squares order as 100-byte strings compared unsigned, byte by byte.
struct SquareLess {
  bool operator()(const Square& a, const Square& b) const {
    return std::memcmp(a.data(), b.data(), a.size()) < 0;
  }
};

// An ordered set of squares without duplicates, iterated ascending.
//
// Stored as one vector: insertions are appended and the vector is sorted and
// de-duplicated once, on the first read after them.  A database of millions
// of squares loads in a single sort instead of millions of tree insertions,
// and the set holds 100 bytes a square and no node overhead.  Readers on
// several threads are safe once the set has been read once after its last
// insertion (the driver reads the database set before the census starts).
class SquareSet {
 public:
  using const_iterator = std::vector<Square>::const_iterator;

  void insert(const Square& s) {
    // Appending in ascending order (a sorted file, a walk of another sorted
    // container) keeps the set settled and never needs a sort.
    bool stays_sorted = sorted_size == items.size() && (items.empty() || SquareLess()(items.back(), s));
    items.push_back(s);
    if (stays_sorted) sorted_size = items.size();
  }
  void reserve(size_t n) { items.reserve(n); }
  size_t size() const { return settled().size(); }
  bool empty() const { return settled().empty(); }
  const_iterator begin() const { return settled().begin(); }
  const_iterator end() const { return settled().end(); }
  bool contains(const Square& s) const;

 private:
  const std::vector<Square>& settled() const {
    if (sorted_size != items.size()) settle();
    return items;
  }
  void settle() const;

  mutable std::vector<Square> items;
  mutable size_t sorted_size = 0;  // items[0, sorted_size) is strictly ascending
};

// The mates of one square, in the order the engine found them.
using MateList = std::vector<Square>;

// The ten cells s[first], s[first + step], ... as a line: -1 when they
// hold the ten symbols 0..9; else the first symbol they hold twice, or por
// for a cell outside 0..9.  Stops at the first fault.
int line_repeat(const Square& s, int first, int step);

// Where the set bits of each byte are, from the lowest (then zeros), and
// how many: the one table of the loops that put a vector's chosen lanes in
// place (the reader's digits, the census engine's halves).
struct Bits_of_byte {
  uint8_t place[256][8];
  uint8_t count[256];
  constexpr Bits_of_byte() : place(), count() {
    for (int m = 0; m < 256; m++)
      for (int b = 0; b < 8; b++)
        if (m >> b & 1) place[m][count[m]++] = static_cast<uint8_t>(b);
  }
};
inline constexpr Bits_of_byte bits_of_byte;
// True when every row and every column of s holds ten different symbols.
bool is_lk(const Square& s);
// True when s is a Latin square whose two diagonals also hold ten different symbols.
bool is_dlk(const Square& s);
// A database named "-" on a command line is standard input; messages
// call it "standard input".
bool is_standard_input(const std::string& name);
std::string database_label(const std::string& name);

// True when the 100 pairs of symbols (a[i], b[i]), cell by cell, are all
// different (both squares of symbols 0..9).
bool are_orthogonal(const Square& a, const Square& b);

// What a read of a database saw beside its squares; no text database has
// a NUL byte, nor begins with gzip's magic bytes.
struct Read_facts {
  uint64_t first_nul = UINT64_MAX;  // the offset of the first NUL byte
  uint32_t digits_left = 0;         // digits after the last whole square
  bool gzip = false;                // begins with 0x1f 0x8b
};

// Reads every decimal digit of is as one cell, raz cells to a square, but
// for the lines whose first byte is '#' (comments), and inserts each
// complete square into set.  Returns the number of complete
// squares read, duplicates included; warns on standard error when the
// stream ends inside a square.  facts, if given, receives what else the
// read saw.
uint64_t load_squares(SquareSet& set, std::istream& is, Read_facts* facts = nullptr);
// The same, also giving each square read to each with the line (from 1)
// of its first digit.
uint64_t load_squares(SquareSet& set, std::istream& is, Read_facts* facts,
                      const std::function<void(const Square&, uint64_t line)>& each);
// Reads the squares of is as load_squares does, giving each to each (with
// its line) and keeping none.
uint64_t read_squares(std::istream& is, Read_facts* facts,
                      const std::function<void(const Square&, uint64_t line)>& each);
// The same, appending the squares to squares in the order read.
uint64_t load_squares(std::vector<Square>& squares, std::istream& is);

// The text block of a square is this many bytes.
constexpr int raz_kvb = por * (2 * por + 1) + 2;

// Writes the 212-byte text block of s: ten lines of digits separated by
// blanks, CR LF line ends, and one empty line.  One write; the stream's
// state is the caller's to check.
void out_kvadrat(std::ostream& os, const Square& s);
// How a database is written: the text blocks above, or one square a line
// as 100 digits and "\n" (--lines), which sort, comm, split and wc -l take.
enum class Layout { blocks, lines };
// Writes s in the layout.
void out_square(std::ostream& os, const Square& s, Layout layout);
// The bytes of a square in the layout: raz_kvb, or raz + 1.
constexpr size_t square_text_bytes(Layout layout) { return layout == Layout::blocks ? raz_kvb : raz + 1; }
// The same bytes into buf (square_text_bytes(layout) of them).
void square_text(const Square& s, Layout layout, char* buf);
// The same block into buf (raz_kvb bytes).
void kvadrat_text(const Square& s, char* buf);
// The square's 100 digits, row by row, as the tables name squares.
std::string square_digits(const Square& s);
// The square of the raz_kvb bytes at text, when they are a text block
// exactly as out_kvadrat writes it; false for any other bytes.
bool kvadrat_of_text(const char* text, Square& s);
