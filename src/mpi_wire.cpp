#include "mpi_wire.h"

#include <cstring>

#include "record.h"

namespace {

// A value at p, whose room the caller has checked; p moves past it.
template <class T>
T take(const char*& p) {
  T value{};
  get(p, p + sizeof value, value);
  return value;
}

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
    h.command_line.assign(p, line);
  }
  hello = h;
  return true;
}
