/*
 * Packs each message the ranks exchange into bytes and takes it apart again. Fields follow one
 * another without tags, so an encoder and its decoder must name the same fields in the same order
 * and widths; a text travels as a 32-bit length and its bytes. A decoder that returns false leaves
 * what the caller passed in with the contents it had.
 */
#include "mpi_wire.h"

#include <cstring>

#include "record.h"

namespace {

// A value at p, whose room the caller has checked; p moves past it.
template <class T>
T take(const char*& p) {
  // The end handed to get lies exactly one value ahead, so get cannot run short and its result is
  // dropped. That makes the caller's own size check the only bound.
  T value{};
  get(p, p + sizeof value, value);
  return value;
}

// The cast matters where char is signed: a byte of 200 would compare as -56 and pass for a small
// cell, while as uint8_t it is refused.
bool cells_in_range(const char* cells) {
  for (int i = 0; i < raz; i++)
    if (static_cast<uint8_t>(cells[i]) >= por) return false;
  return true;
}

}  // namespace

std::string encode_start(const Wire_start& start) {
  std::string out;
  put(out, start.trans_limit);
  put(out, start.workers);
  put(out, start.chunk);
  return out;
}

bool decode_start(const char* data, size_t size, Wire_start& start) {
  if (size != wire_start_bytes) return false;
  Wire_start s;
  s.trans_limit = take<int32_t>(data);
  s.workers = take<uint32_t>(data);
  s.chunk = take<uint32_t>(data);
  if (s.trans_limit < 1 || s.workers < 1 || s.chunk < 1) return false;
  start = s;
  return true;
}

void append_square(std::string& chunk, uint64_t position, const Square& square) {
  put(chunk, position);
  chunk.append(reinterpret_cast<const char*>(square.data()), raz);
}

bool decode_chunk(const char* data, size_t size, std::vector<Wire_square>& squares) {
  if (size % wire_square_bytes != 0) return false;
  // All cells are checked before the first square is appended, so a bad last square leaves squares
  // untouched. A square takes 8 + 100 = 108 bytes, its cells starting at byte 8; a chunk of 216
  // bytes holds two, and an empty chunk is valid and adds none.
  for (size_t at = 0; at < size; at += wire_square_bytes)
    if (!cells_in_range(data + at + sizeof(uint64_t))) return false;
  for (const char* p = data; p != data + size;) {
    Wire_square w;
    w.position = take<uint64_t>(p);
    std::memcpy(w.square.data(), p, raz);
    p += raz;
    squares.push_back(w);
  }
  return true;
}

void encode_report(uint32_t want, int32_t final_state, const std::string& records, std::string& out) {
  out.clear();
  out.reserve(wire_report_head_bytes + records.size());
  put(out, want);
  put(out, final_state);
  put(out, static_cast<uint32_t>(records.size()));
  out += records;
}

bool decode_report(const char* data, size_t size, Wire_report& report) {
  if (size < wire_report_head_bytes) return false;
  const char* p = data;
  Wire_report_head head;
  head.want = take<uint32_t>(p);
  head.final_state = take<int32_t>(p);
  head.record_bytes = take<uint32_t>(p);
  if (head.final_state < -1 || head.final_state > 64) return false;
  // The subtraction cannot wrap, since a size below 12 was refused above. A message of 40 bytes
  // must announce 28 bytes of records.
  if (size - wire_report_head_bytes != head.record_bytes) return false;
  report.head = head;
  report.records = p;
  return true;
}

std::string encode_hello(const Wire_hello& hello) {
  std::string out;
  put(out, hello.threads);
  put(out, hello.fingerprint);
  put(out, static_cast<uint32_t>(hello.version.size()));
  out += hello.version;
  put(out, static_cast<uint32_t>(hello.command_line.size()));
  out += hello.command_line;
  return out;
}

bool decode_hello(const char* data, size_t size, Wire_hello& hello) {
  // 16 is the fixed part: threads 4, fingerprint 8 and the version's length 4.
  if (size < 16) return false;
  const char* p = data;
  Wire_hello h;
  h.threads = take<uint32_t>(p);
  h.fingerprint = take<uint64_t>(p);
  const uint32_t length = take<uint32_t>(p);
  if (size - 16 < length) return false;
  h.version.assign(p, length);
  p += length;
  size_t left = size - 16 - length;
  if (left != 0) {
    if (left < 4) return false;
    const uint32_t line = take<uint32_t>(p);
    left -= 4;
    if (left != line) return false;
    // Assigned by length, because the NUL that ends each argument would cut a C string short after
    // the first.
    h.command_line.assign(p, line);
  }
  hello = h;
  return true;
}

namespace {

void put_text(std::string& out, const std::string& text) {
  put(out, static_cast<uint32_t>(text.size()));
  out += text;
}

bool get_text(const char*& p, const char* end, std::string& text) {
  uint32_t length = 0;
  if (!get(p, end, length) || static_cast<size_t>(end - p) < length) return false;
  text.assign(p, length);
  p += length;
  return true;
}

}  // namespace

void append_range(std::string& out, const Wire_range& range) {
  put(out, range.first);
  put(out, range.count);
}

bool decode_ranges(const char* data, size_t size, std::vector<Wire_range>& ranges) {
  if (size % wire_range_bytes != 0) return false;
  const size_t before = ranges.size();
  for (const char* p = data; p != data + size;) {
    Wire_range r;
    r.first = take<uint64_t>(p);
    r.count = take<uint64_t>(p);
    // A sum that wraps comes out below first: first = 2^64 - 4 with count = 10 gives 6 and is
    // refused.
    if (r.count == 0 || r.first + r.count < r.first) {
      // Drops the ranges this message had already added and keeps those the caller held before.
      ranges.resize(before);
      return false;
    }
    ranges.push_back(r);
  }
  return true;
}

std::string encode_surveyed(const Wire_surveyed& surveyed) {
  std::string out;
  put(out, static_cast<uint8_t>(surveyed.ok));
  put(out, surveyed.squares);
  put_text(out, surveyed.why);
  put(out, surveyed.sum);
  // No count goes before the hashes: they run to the end of the message, so they must stay its
  // last field.
  for (const uint64_t h : surveyed.hashes) put(out, h);
  return out;
}

bool decode_surveyed(const char* data, size_t size, Wire_surveyed& surveyed) {
  const char *p = data, *end = data + size;
  Wire_surveyed s;
  uint8_t ok = 0;
  if (!get(p, end, ok) || ok > 1 || !get(p, end, s.squares) || !get_text(p, end, s.why) ||
      !get(p, end, s.sum))
    return false;
  s.ok = ok == 1;
  // Whole hashes of 8 bytes must remain, or the loop below would step over end without meeting it.
  // A failed survey may carry none.
  if ((end - p) % sizeof(uint64_t) != 0 || (!s.ok && p != end)) return false;
  while (p != end) s.hashes.push_back(take<uint64_t>(p));
  surveyed = std::move(s);
  return true;
}

std::string encode_share(const Wire_share& share) {
  std::string out;
  put(out, share.trans_limit);
  put(out, share.workers);
  put(out, share.squares);
  put(out, share.database);
  put(out, static_cast<uint8_t>(share.lines));
  put_text(out, share.input);
  put_text(out, share.output);
  put(out, static_cast<uint32_t>(share.adopt.size()));
  for (const std::string& path : share.adopt) put_text(out, path);
  return out;
}

bool decode_share(const char* data, size_t size, Wire_share& share) {
  const char *p = data, *end = data + size;
  Wire_share s;
  uint8_t lines = 0;
  uint32_t adopt = 0;
  if (!get(p, end, s.trans_limit) || !get(p, end, s.workers) || !get(p, end, s.squares) ||
      !get(p, end, s.database) || !get(p, end, lines) || lines > 1 || !get_text(p, end, s.input) ||
      !get_text(p, end, s.output) || !get(p, end, adopt))
    return false;
  // The count comes from the message, so no room is reserved for it: each path needs at least its
  // 4 length bytes, and a count too large ends at the first path that is not there.
  for (uint32_t i = 0; i < adopt; i++)
    if (!get_text(p, end, s.adopt.emplace_back())) return false;
  if (p != end) return false;
  if (s.trans_limit < 1 || s.workers < 1 || s.squares < 1) return false;
  s.lines = lines == 1;
  share = std::move(s);
  return true;
}

void encode_tally(const Wire_tally& tally, std::string& out) {
  put(out, tally.done);
  put(out, tally.transversals);
  put(out, tally.mates);
  put(out, tally.shard);
  put(out, tally.taken);
  put(out, static_cast<uint64_t>(tally.notes.size()));
  // The fields go out one by one, so padding inside Wire_note never reaches the message: a note
  // takes 8 + 4 = 12 bytes, the size decode_tally counts with.
  for (const Wire_note& n : tally.notes) {
    put(out, n.position);
    put(out, n.transversals);
  }
}

bool decode_tally(const char* data, size_t size, Wire_tally& tally) {
  const char *p = data, *end = data + size;
  Wire_tally t;
  uint64_t notes = 0;
  if (!get(p, end, t.done) || !get(p, end, t.transversals) || !get(p, end, t.mates) ||
      !get(p, end, t.shard) || t.shard < 0 || t.shard > 3 || !get(p, end, t.taken) || !get(p, end, notes) ||
      static_cast<uint64_t>(end - p) != notes * 12)
    return false;
  for (uint64_t i = 0; i < notes; i++) {
    Wire_note n;
    n.position = take<uint64_t>(p);
    n.transversals = take<int32_t>(p);
    t.notes.push_back(n);
  }
  tally = std::move(t);
  return true;
}
