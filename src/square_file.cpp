#include "square_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "record.h"
#include "safe_file.h"
#include "side_by_side.h"

namespace {

constexpr size_t line_record = raz + 1;

// The square of a record of the layout, exactly as dravex writes it.
bool square_of_record(const char* text, Layout layout, Square& s) {
  if (layout == Layout::blocks) return kvadrat_of_text(text, s);
  for (int i = 0; i < raz; i++) {
    // A character below '0' wraps round to a large value ('/' gives 255), so the one test against
    // 9 refuses both sides of the digits.
    const uint8_t d = static_cast<uint8_t>(text[i] - '0');
    if (d > 9) return false;
    s[i] = d;
  }
  return text[raz] == '\n';
}

// Reads size bytes at offset whole; false with errno (EIO for a file
// that ends first).
bool read_at(int fd, char* to, size_t size, uint64_t offset) {
  // pread may return fewer bytes than asked, so the loop goes on from where the last call ended.
  while (size > 0) {
    const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    to += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

Square_file::~Square_file() {
  if (fd_ >= 0) ::close(fd_);
}

bool Square_file::open(const std::string& path, std::string& why) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    why = reason_of(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  const uint64_t bytes = static_cast<uint64_t>(st.st_size);
  char first[raz_kvb];
  Square s;
  // A file of a few lines can be shorter than one block, so only what exists is read; below
  // raz_kvb bytes, only the lines layout can match.
  const size_t have = static_cast<size_t>(std::min<uint64_t>(bytes, raz_kvb));
  if (!read_at(fd_, first, have, 0)) {
    why = reason_of(errno);
    return false;
  }
  if (have >= line_record && square_of_record(first, Layout::lines, s)) {
    layout_ = Layout::lines;
    record_ = line_record;
  } else if (have == static_cast<size_t>(raz_kvb) && square_of_record(first, Layout::blocks, s)) {
    layout_ = Layout::blocks;
    record_ = raz_kvb;
  } else {
    why = bytes == 0 ? "it is empty" : "its first square is not written as dravex writes squares";
    return false;
  }
  if (bytes % record_ != 0) {
    why = "its size is not a whole number of squares";
    return false;
  }
  squares_ = bytes / record_;
  return true;
}

bool Square_file::read(uint64_t first, uint64_t count, std::vector<Square>& out, std::string& why) const {
  out.resize(count);
  if (count == 0) return true;
  // Subtracting avoids first + count, which could wrap. With 10 squares, first 8 and count 3, 3 >
  // 2 is refused as squares 9 to 11.
  if (first > squares_ || count > squares_ - first) {
    why = "squares " + std::to_string(first + 1) + " to " + std::to_string(first + count) +
          " are beyond its end";
    return false;
  }
  std::vector<char> text(count * record_);
  if (!read_at(fd_, text.data(), text.size(), first * record_)) {
    why = reason_of(errno);
    return false;
  }
  for (uint64_t i = 0; i < count; i++)
    if (!square_of_record(text.data() + i * record_, layout_, out[i])) {
      why = "square " + std::to_string(first + i + 1) + " is not written as dravex writes squares";
      return false;
    }
  return true;
}

uint64_t square_at(uint64_t position, const Square& square) {
  // XXH64 takes the 108 bytes in four rounds of four lanes, where FNV-1a
  // would wait for 108 multiplications: the survey takes it beside the
  // slice's hash at little cost.
  unsigned char bytes[sizeof position + raz];
  std::memcpy(bytes, &position, sizeof position);
  std::memcpy(bytes + sizeof position, square.data(), raz);
  Xxh64 h;
  h.add(bytes, sizeof bytes);
  return h.digest();
}

Slice_check check_slice(const Square_file& file, uint64_t slice, const Each_square& each) {
  Slice_check check;
  const uint64_t first = slice * survey_slice_squares;
  if (first >= file.size()) {
    check.why = "slice " + std::to_string(slice) + " is beyond its end";
    return check;
  }
  const uint64_t end = first + std::min(survey_slice_squares, file.size() - first);
  // Read a part at a time (4,096 squares, under 1 MB as text), so that
  // processes checking slices on every processor need little memory; the
  // square before the slice too, to check the order across its start.
  constexpr uint64_t part = 4096;
  std::vector<Square> squares;
  Square last{};
  bool have_last = false;
  uint64_t h = fnv1a_basis;
  for (uint64_t at = first > 0 ? first - 1 : 0; at < end; at += squares.size()) {
    if (!file.read(at, std::min(part, end - at), squares, check.why)) return check;
    for (uint64_t i = 0; i < squares.size(); i++) {
      const Square& s = squares[i];
      if (have_last && !(check.why = out_of_order(at + i + 1, last, s)).empty()) return check;
      if (at + i >= first) {
        h = fnv1a(s.data(), raz, h);
        check.sum += square_at(at + i, s);
        if (each) each(at + i, s);
      }
      last = s;
      have_last = true;
    }
  }
  check.ok = true;
  check.hash = h;
  return check;
}

Survey survey_file(const Square_file& file, uint64_t first, uint64_t step, const Each_square& each) {
  Survey out;
  std::vector<uint64_t> slices;
  for (uint64_t slice = first; slice < survey_slices(file.size()); slice += step) slices.push_back(slice);
  // On every processor: a slice is some 14 MB read and 65,536 squares
  // compared and hashed, and independent of the others.
  std::vector<Slice_check> checks(slices.size());
  // Once a slice fails, later slices need no check: the first fault in
  // order is the one reported, and every earlier slice was taken already.
  std::atomic<size_t> failed{slices.size()};
  side_by_side(slices.size(), usable_threads(), [&](const Take_task& take) {
    for (size_t i; take(i);) {
      if (i > failed.load()) continue;
      checks[i] = check_slice(file, slices[i], each);
      if (!checks[i].ok)
        for (size_t f = failed.load(); i < f && !failed.compare_exchange_weak(f, i);) {
        }
    }
  });
  for (size_t i = 0; i < std::min(checks.size(), failed.load() + 1); i++) {
    if (!checks[i].ok) {
      out.why = checks[i].why;
      out.hashes.clear();
      return out;
    }
    out.hashes.push_back(checks[i].hash);
    out.sum += checks[i].sum;
  }
  out.ok = true;
  return out;
}

std::string out_of_order(uint64_t position, const Square& before, const Square& square) {
  if (SquareLess()(before, square)) return "";
  return "square " + std::to_string(position) +
         (before == square ? " repeats the one before it" : " sorts before the one before it");
}

uint64_t database_hash(const SquareSet& squares) {
  const uint64_t n = squares.size();
  std::vector<uint64_t> hashes(survey_slices(n), fnv1a_basis);
  const auto at = squares.begin();
  // FNV-1a waits for a multiplication at every byte: four whole slices
  // hashed side by side keep four of them under way (the same hashes).
  constexpr size_t side_by_side = 4;
  size_t slice = 0;
  for (; (slice + side_by_side) * survey_slice_squares <= n; slice += side_by_side) {
    uint64_t h[side_by_side];
    const Square* first[side_by_side];
    for (size_t k = 0; k < side_by_side; k++) {
      h[k] = fnv1a_basis;
      first[k] = &at[static_cast<ptrdiff_t>((slice + k) * survey_slice_squares)];
    }
    for (uint64_t i = 0; i < survey_slice_squares; i++)
      for (int b = 0; b < raz; b++)
        for (size_t k = 0; k < side_by_side; k++) h[k] = (h[k] ^ first[k][i][b]) * fnv1a_prime;
    for (size_t k = 0; k < side_by_side; k++) hashes[slice + k] = h[k];
  }
  for (uint64_t i = slice * survey_slice_squares; i < n; i++) {
    uint64_t& h = hashes[i / survey_slice_squares];
    h = fnv1a(at[static_cast<ptrdiff_t>(i)].data(), raz, h);
  }
  return database_hash(hashes, n);
}

uint64_t database_hash(const std::vector<uint64_t>& slice_hashes, uint64_t squares) {
  // The count goes in first, so an empty database, which has no slices, still gets a hash.
  uint64_t h = fnv1a(&squares, sizeof squares);
  for (const uint64_t s : slice_hashes) h = fnv1a(&s, sizeof s, h);
  return h;
}
