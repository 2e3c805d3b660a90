#include "generator.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace {

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The golden ratio's 64 bits, splitmix64's step, and its finaliser: the
// seeding, the blocks' seeds and the fingerprints all mix through them.
constexpr uint64_t golden_gamma = 0x9e3779b97f4a7c15ull;
uint64_t mixed(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The symbols of mask (bits 0..9) in a random order, into order; returns
// their number.
int shuffled(uint32_t mask, Random_bits& bits, uint8_t (&order)[por]) {
  int n = 0;
  for (int x = 0; x < por; x++)
    if (mask & (1u << x)) order[n++] = static_cast<uint8_t>(x);
  for (int i = n - 1; i > 0; i--) std::swap(order[i], order[bits.below(static_cast<uint32_t>(i + 1))]);
  return n;
}

// A search that has tried this many symbols gives up, and the square is
// begun afresh: a random fill that went astray early rarely recovers.
constexpr int tries_before_restart = 20000;

}  // namespace

Random_bits::Random_bits(uint64_t seed) {
  for (uint64_t& word : s_) {
    seed += golden_gamma;
    word = mixed(seed);
  }
}

uint64_t Random_bits::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

uint32_t Random_bits::below(uint32_t n) {
  // Rejection of the top of the range that n does not divide.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x;
  do x = next();
  while (x >= limit);
  return static_cast<uint32_t>(x % n);
}

bool Square_symmetry::parse(const char* text, Square_symmetry& symmetry) {
  uint8_t* parts[3] = {symmetry.rows, symmetry.cols, symmetry.symbols};
  for (int part = 0; part < 3; part++) {
    uint32_t seen = 0;
    for (int i = 0; i < por; i++, text++) {
      if (*text < '0' || *text > '9' || (seen & (1u << (*text - '0')))) return false;
      seen |= 1u << (*text - '0');
      parts[part][i] = static_cast<uint8_t>(*text - '0');
    }
    if (*text++ != (part < 2 ? ':' : '\0')) return false;
  }
  return true;
}

Square_generator::Square_generator(uint64_t seed, bool brown) : bits_(seed), brown_(brown) {
  for (int cell = 0; cell < raz; cell++)
    cell_image_[cell] = static_cast<uint8_t>(cell), allowed_[cell] = 0x3ff;
  for (int x = 0; x < por; x++) symbol_image_[x] = static_cast<uint8_t>(x);
}

Square_generator::Square_generator(uint64_t seed, const Square_symmetry& symmetry)
    : bits_(seed), brown_(false) {
  for (int cell = 0; cell < raz; cell++)
    cell_image_[cell] = static_cast<uint8_t>(por * symmetry.rows[cell / por] + symmetry.cols[cell % por]);
  for (int x = 0; x < por; x++) symbol_image_[x] = symmetry.symbols[x];
  for (int cell = 0; cell < raz; cell++) {
    allowed_[cell] = 0;
    for (int x = 0; x < por; x++) {
      int at = cell, y = x;
      do at = cell_image_[at], y = symbol_image_[y];
      while (at != cell);
      if (y == x) allowed_[cell] |= static_cast<uint16_t>(1u << x);
    }
  }
  // Every row, column and diagonal holds every symbol, so each symbol must
  // be allowed somewhere in each.
  for (int line = 0; line < 2 * por + 2; line++) {
    uint32_t all = 0;
    for (int k = 0; k < por; k++) {
      const int cell = line < por        ? por * line + k
                       : line < 2 * por  ? por * k + line - por
                       : line == 2 * por ? (por + 1) * k
                                         : (por - 1) * (k + 1);
      all |= allowed_[cell];
    }
    if (all != 0x3ff) lines_short_ = true;
  }
}

Square Square_generator::next() {
  Square s;
  while (try_next(s, UINT64_MAX) != Outcome::found) {
  }
  return s;
}

Square_generator::Outcome Square_generator::try_next(Square& s, uint64_t searches) {
  for (uint64_t k = 0; k < searches; k++) {
    const Outcome outcome = brown_ ? (fill_brown(s) ? Outcome::found : Outcome::not_found) : fill_dls(s);
    if (outcome != Outcome::not_found) return outcome;
  }
  return Outcome::not_found;
}

namespace {

// The search state of fill_dls: the symbols each row, column and diagonal
// holds, as bits.  A cell is filled together with its orbit under the
// symmetry (cell_image, symbol_image), a single cell without one.
struct Dls_fill {
  Square* s;
  Random_bits* bits;
  const uint8_t* cell_image;
  const uint8_t* symbol_image;
  const uint16_t* allowed;
  uint32_t row[por] = {}, col[por] = {}, diag = 0, anti = 0;
  bool empty[raz];
  int tries = 0;

  uint32_t free_at(int cell) const {
    const int r = cell / por, c = cell % por;
    const uint32_t used = row[r] | col[c] | (r == c ? diag : 0) | (r + c == por - 1 ? anti : 0);
    return ~used & allowed[cell];
  }
  void flip(int cell, uint8_t x) {
    const int r = cell / por, c = cell % por;
    const uint32_t bit = 1u << x;
    row[r] ^= bit;
    col[c] ^= bit;
    if (r == c) diag ^= bit;
    if (r + c == por - 1) anti ^= bit;
  }
  // Fills the empty cells left, the one with the fewest symbols left first
  // (the first of those, by index), its symbols in a random order.
  bool fill(int left) {
    if (left == 0) return true;
    int best = -1, fewest = por + 1;
    uint32_t best_free = 0;
    for (int cell = 0; cell < raz; cell++) {
      if (!empty[cell]) continue;
      const uint32_t f = free_at(cell);
      const int n = __builtin_popcount(f);
      if (n < fewest) {
        fewest = n, best = cell, best_free = f;
        if (n == 0) return false;
      }
    }
    uint8_t order[por];
    const int n = shuffled(best_free, *bits, order);
    for (int k = 0; k < n; k++) {
      if (++tries > tries_before_restart) break;
      const int filled = fill_orbit(best, order[k]);
      if (filled == 0) continue;
      if (fill(left - filled)) return true;
      empty_orbit(best, order[k], filled);
    }
    return false;
  }
  // Puts x into the empty cell and the images of x along the cell's orbit
  // into the cells of the orbit, all empty since orbits are filled whole.
  // Returns the orbit's length, or 0, changing nothing, when a cell cannot
  // take its symbol or the orbit closes on a symbol other than x.
  int fill_orbit(int cell, uint8_t x) {
    int at = cell, filled = 0;
    uint8_t y = x;
    do {
      if (!(free_at(at) & (1u << y))) break;
      (*s)[at] = y;
      flip(at, y);
      empty[at] = false;
      filled++;
      at = cell_image[at];
      y = symbol_image[y];
    } while (at != cell);
    if (at == cell && y == x) return filled;
    empty_orbit(cell, x, filled);
    return 0;
  }
  // Takes back the first `filled` cells that fill_orbit(cell, x) filled.
  void empty_orbit(int cell, uint8_t x, int filled) {
    for (int at = cell, y = x; filled > 0; filled--) {
      flip(at, static_cast<uint8_t>(y));
      empty[at] = true;
      at = cell_image[at];
      y = symbol_image[y];
    }
  }
};

}  // namespace

// Cells in the order of the fewest symbols left, each a random symbol among
// those its row, column and diagonals leave (and its orbit's cells theirs),
// backtracking where none is.  A search that ends before its budget has
// tried everything, so then no DLS has the symmetry.
Square_generator::Outcome Square_generator::fill_dls(Square& s) {
  Dls_fill f;
  f.s = &s;
  f.bits = &bits_;
  f.cell_image = cell_image_;
  f.symbol_image = symbol_image_;
  f.allowed = allowed_;
  if (lines_short_) return Outcome::none_exist;
  for (bool& e : f.empty) e = true;
  if (f.fill(raz)) return Outcome::found;
  return f.tries > tries_before_restart ? Outcome::not_found : Outcome::none_exist;
}

// A Brown square: L(i, 9 - j) = 9 - L(i, j), and L(q(i), 9 - j) = L(i, j)
// for an involution q without fixed points with q(i) != 9 - i.  So the
// partner row q(i) is row i with every symbol x as 9 - x, and row i is
// fixed by its first five cells, which take one symbol of each pair
// {x, 9 - x}.  Its columns are Latin when the five row pairs put different
// symbol pairs in each column; the diagonals are checked cell by cell.
bool Square_generator::fill_brown(Square& s) {
  // q: rows paired at random, never i with 9 - i.
  int q[por];
  for (;;) {
    int rows[por];
    for (int i = 0; i < por; i++) rows[i] = i;
    for (int i = por - 1; i > 0; i--) std::swap(rows[i], rows[bits_.below(static_cast<uint32_t>(i + 1))]);
    bool fine = true;
    for (int k = 0; k < por; k += 2) {
      q[rows[k]] = rows[k + 1];
      q[rows[k + 1]] = rows[k];
      fine = fine && rows[k] + rows[k + 1] != por - 1;
    }
    if (fine) break;
  }
  int first_rows[5], n = 0;
  for (int i = 0; i < por; i++)
    if (i < q[i]) first_rows[n++] = i;
  // Cells (k, j): row first_rows[k], column j < 5.
  uint32_t row_pairs[5] = {}, col_pairs[5] = {}, diag = 0, anti = 0;
  uint8_t order[25][por];
  int count[25], next[25];
  int tries = 0, cell = 0;
  count[0] = -1;
  auto symbols_at = [&](int k, int j, uint8_t x, int(&rr)[4], int(&cc)[4], uint8_t(&xx)[4]) {
    const int i = first_rows[k], p = q[i];
    rr[0] = i, cc[0] = j, xx[0] = x;
    rr[1] = i, cc[1] = por - 1 - j, xx[1] = static_cast<uint8_t>(por - 1 - x);
    rr[2] = p, cc[2] = j, xx[2] = static_cast<uint8_t>(por - 1 - x);
    rr[3] = p, cc[3] = por - 1 - j, xx[3] = x;
  };
  auto toggle_diagonals = [&](int k, int j, uint8_t x) {
    int rr[4], cc[4];
    uint8_t xx[4];
    symbols_at(k, j, x, rr, cc, xx);
    for (int m = 0; m < 4; m++) {
      if (rr[m] == cc[m]) diag ^= 1u << xx[m];
      if (rr[m] + cc[m] == por - 1) anti ^= 1u << xx[m];
    }
  };
  auto diagonals_free = [&](int k, int j, uint8_t x) {
    int rr[4], cc[4];
    uint8_t xx[4];
    symbols_at(k, j, x, rr, cc, xx);
    uint32_t d = diag, a = anti;
    for (int m = 0; m < 4; m++) {
      const uint32_t bit = 1u << xx[m];
      if (rr[m] == cc[m]) {
        if (d & bit) return false;
        d |= bit;
      }
      if (rr[m] + cc[m] == por - 1) {
        if (a & bit) return false;
        a |= bit;
      }
    }
    return true;
  };
  while (cell < 25) {
    const int k = cell / 5, j = cell % 5;
    if (count[cell] < 0) {
      // Symbols whose pair is new to the row's half and to the column.
      uint32_t used = 0;
      for (int pair = 0; pair < 5; pair++)
        if ((row_pairs[k] | col_pairs[j]) & (1u << pair)) used |= (1u << pair) | (1u << (por - 1 - pair));
      count[cell] = shuffled(~used & 0x3ff, bits_, order[cell]);
      next[cell] = 0;
    } else {
      const uint8_t x = s[por * first_rows[k] + j];
      const uint32_t pair = 1u << std::min<int>(x, por - 1 - x);
      row_pairs[k] ^= pair;
      col_pairs[j] ^= pair;
      toggle_diagonals(k, j, x);
    }
    bool placed = false;
    while (next[cell] < count[cell]) {
      const uint8_t x = order[cell][next[cell]++];
      if (!diagonals_free(k, j, x)) continue;
      int rr[4], cc[4];
      uint8_t xx[4];
      symbols_at(k, j, x, rr, cc, xx);
      for (int m = 0; m < 4; m++) s[por * rr[m] + cc[m]] = xx[m];
      const uint32_t pair = 1u << std::min<int>(x, por - 1 - x);
      row_pairs[k] |= pair;
      col_pairs[j] |= pair;
      toggle_diagonals(k, j, x);
      placed = true;
      break;
    }
    if (!placed) {
      if (cell == 0 || ++tries > tries_before_restart) return false;
      cell--;
      continue;
    }
    if (++cell < 25) count[cell] = -1;
  }
  return true;
}

namespace {
// The seed of block b of a run: the run's seed and the block's number mixed
// so that neighbouring seeds and blocks give unrelated streams.
uint64_t block_seed(uint64_t seed, uint64_t block) { return mixed(mixed(seed) + golden_gamma * (block + 1)); }
}  // namespace

Block_squares::Block_squares(uint64_t seed, Make make, uint64_t searches, unsigned threads, uint64_t squares)
    : seed_(seed),
      make_(std::move(make)),
      searches_(searches),
      window_(4 * uint64_t{std::max(1u, threads)}),
      wanted_(squares / block_size + (squares % block_size != 0)) {
  if (threads <= 1) return;
  try {
    while (threads_.size() < threads) threads_.emplace_back([this] { worker(); });
  } catch (const std::system_error&) {
    // Threads that cannot start leave the blocks to those that did; with
    // none, they are drawn here.
  }
}

Block_squares::~Block_squares() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  room_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Block_squares::fill(uint64_t number, Block& block) const {
  Square_generator generator = make_(block_seed(seed_, number));
  block.squares.clear();
  block.end = Square_generator::Outcome::found;
  for (uint32_t k = 0; k < block_size; k++) {
    Square s;
    const Square_generator::Outcome outcome = generator.try_next(s, searches_);
    if (outcome != Square_generator::Outcome::found) {
      block.end = outcome;
      return;
    }
    block.squares.push_back(s);
  }
}

uint64_t Block_squares::drawable() const {
  // Blocks beyond those wanted only once the run has taken them all and
  // still wants squares (repeats): then as many as the window holds.
  const uint64_t ahead = taken_ + window_;
  return taken_ < wanted_ ? std::min(ahead, wanted_) : ahead;
}

void Block_squares::worker() {
  for (;;) {
    uint64_t number = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [&] { return ending_ || next_to_draw_ < drawable(); });
      if (ending_) return;
      number = next_to_draw_++;
    }
    try {
      Block block;
      fill(number, block);
      std::lock_guard<std::mutex> lock(mutex_);
      drawn_blocks_.emplace(number, std::move(block));
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> lock(mutex_);
      out_of_memory_ = true;
    }
    drawn_.notify_all();
  }
}

Square_generator::Outcome Block_squares::next(Square& s) {
  for (;;) {
    if (at_ < current_.squares.size()) {
      s = current_.squares[at_++];
      return Square_generator::Outcome::found;
    }
    if (started_ && current_.end != Square_generator::Outcome::found) return current_.end;
    if (threads_.empty()) {
      fill(taken_, current_);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      drawn_.wait(lock, [&] { return out_of_memory_ || drawn_blocks_.count(taken_) != 0; });
      if (out_of_memory_) throw std::bad_alloc();
      auto block = drawn_blocks_.find(taken_);
      current_ = std::move(block->second);
      drawn_blocks_.erase(block);
    }
    started_ = true;
    at_ = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_++;
    }
    room_.notify_all();
  }
}

namespace {
// A 64-bit fingerprint of a square: its cells eight at a time, each word
// mixed in by a multiply and a shift, then splitmix64's finaliser.  Never
// 0, which marks an empty slot.
uint64_t fingerprint(const Square& s) {
  uint64_t h = 0x243f6a8885a308d3ull;
  for (size_t at = 0; at < s.size(); at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + at, std::min<size_t>(8, s.size() - at));
    h = (h ^ word) * golden_gamma;
    h ^= h >> 29;
  }
  h = mixed(h);
  return h == 0 ? 1 : h;
}
}  // namespace

Square_fingerprints::Square_fingerprints() : slots_(size_t{1} << 12, 0) {}

bool Square_fingerprints::insert(const Square& s) {
  if (4 * (size_ + 1) > 3 * slots_.size()) grow();
  const uint64_t f = fingerprint(s);
  const size_t mask = slots_.size() - 1;
  // Linear probing from the fingerprint's low bits: the next slots share a
  // cache line.
  for (size_t i = static_cast<size_t>(f) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == f) return false;
    if (slots_[i] == 0) {
      slots_[i] = f;
      size_++;
      return true;
    }
  }
}

void Square_fingerprints::grow() {
  std::vector<uint64_t> old(slots_.size() * 2, 0);  // allocated before the old one is let go
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (uint64_t f : old)
    if (f != 0) {
      size_t i = static_cast<size_t>(f) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = f;
    }
}
