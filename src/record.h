// Records as bytes, for the journal on disk and for the messages between
// the ranks of a job: numbers in the byte order of the machine (the ranks
// of a job share one kind of processor, and a journal is resumed where it
// was written), frames that carry their length and a checksum, and the
// 64-bit FNV-1a hash that both use; and XXH64, the hash of the result
// files that a census's manifest gives.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>

constexpr uint64_t fnv1a_basis = 0xcbf29ce484222325ull, fnv1a_prime = 0x100000001b3ull;

// FNV-1a over bytes, 64 bits, continuing from h: any torn or flipped byte
// changes it.  Not a defence against a deliberately forged file.
uint64_t fnv1a(const void* data, size_t size, uint64_t h = fnv1a_basis);
// Two FNV-1a hashes of the same bytes, a and b, carried on at once: each
// waits for a multiplication at every byte, so that two in one loop take
// the time of one.
void fnv1a_both(const void* data, size_t size, uint64_t& a, uint64_t& b);

// XXH64 with seed 0, over bytes given in pieces of any size: the value
// `xxhsum -H1` prints for the same bytes, on a machine of either byte
// order.  It takes 32 bytes a round in four lanes, so that a census's
// result files are hashed as fast as they are written (FNV-1a takes a
// multiplication a byte).
class Xxh64 {
 public:
  Xxh64();
  void add(const void* data, size_t size);
  uint64_t digest() const;

 private:
  uint64_t lane_[4];
  unsigned char stripe_[32];
  size_t held_ = 0;  // bytes of stripe_ not yet taken into the lanes
  uint64_t bytes_ = 0;
};

// Appends the bytes of value.
template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads a value at p, which moves past it; false, and nothing read, when
// fewer bytes than it needs are left before end.
template <class T>
bool get(const char*& p, const char* end, T& value) {
  if (static_cast<size_t>(end - p) < sizeof value) return false;
  std::memcpy(&value, p, sizeof value);
  p += sizeof value;
  return true;
}

// A frame: its payload's length and a 32-bit checksum of it (4 bytes
// each), then the payload.
constexpr size_t frame_head_bytes = 8;

// The checksum of a frame's payload (its length mixed in first).
uint32_t frame_checksum(const char* payload, uint32_t size);

// Frames the payload that write_payload appends to out: its length and
// checksum are filled in once it is there, so that no record needs a
// buffer of its own.
template <class Write>
void put_frame(std::string& out, Write write_payload) {
  const size_t head = out.size();
  out.append(frame_head_bytes, '\0');
  write_payload(out);
  const uint32_t size = static_cast<uint32_t>(out.size() - head - frame_head_bytes);
  const uint32_t sum = frame_checksum(out.data() + head + frame_head_bytes, size);
  std::memcpy(&out[head], &size, sizeof size);
  std::memcpy(&out[head + 4], &sum, sizeof sum);
}

// The payload of the frame at p, if whole and intact before end; p moves
// past it.  False otherwise, p unmoved.
bool get_frame(const char*& p, const char* end, const char*& payload, uint32_t& size);

// A stream buffer that passes every byte on to target, counting the bytes
// and hashing them as they go: a file's size and hash, known once it is
// written, without reading it again.  A result file is hashed with XXH64,
// as the manifest gives it; a shard with FNV-1a, its blocks too (the
// hashes its index has always held).
class Hashing_buf : public std::streambuf {
 public:
  enum class Hash { result_file, shard_blocks };
  Hashing_buf(std::streambuf* target, Hash kind) : target_(target), blocks_(kind == Hash::shard_blocks) {}
  uint64_t bytes() const { return bytes_; }
  uint64_t hash() const { return blocks_ ? hash_ : xxh_.digest(); }
  // The bytes so far, and the hash of those since the last mark (the
  // blocks of a shard's index).
  std::pair<uint64_t, uint64_t> mark() {
    const std::pair<uint64_t, uint64_t> block{bytes_, block_hash_};
    block_hash_ = fnv1a_basis;
    return block;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize put = target_->sputn(s, n);
    if (blocks_) {
      fnv1a_both(s, static_cast<size_t>(put), hash_, block_hash_);
    } else {
      xxh_.add(s, static_cast<size_t>(put));
    }
    bytes_ += static_cast<uint64_t>(put);
    return put;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  const bool blocks_;
  uint64_t bytes_ = 0, hash_ = fnv1a_basis, block_hash_ = fnv1a_basis;
  Xxh64 xxh_;
};

// Writes body(stream, buffer) onto os through a Hashing_buf of that kind,
// os failing when the stream did; the bytes written and their hash.
template <class Body>
std::pair<uint64_t, uint64_t> write_hashed(std::ostream& os, Hashing_buf::Hash kind, Body&& body) {
  Hashing_buf buf(os.rdbuf(), kind);
  std::ostream hashing(&buf);
  body(hashing, buf);
  hashing.flush();
  if (!hashing) os.setstate(std::ios::badbit);
  return {buf.bytes(), buf.hash()};
}
