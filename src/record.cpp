/*
 * Hashes bytes with FNV-1a and XXH64 and checks framed records. Xxh64 feeds its lanes whole
 * 32-byte stripes and holds the remainder in stripe_ from one add to the next; digest mixes that
 * remainder into a local value, so more bytes may be added after it. get_frame accepts a payload
 * only when frame_checksum gives the stored sum again.
 */
#include "record.h"

#include <algorithm>

uint64_t fnv1a(const void* data, size_t size, uint64_t h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * fnv1a_prime;
  return h;
}

void fnv1a_both(const void* data, size_t size, uint64_t& a, uint64_t& b) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Bytes at p might overlap a and b as far as the compiler knows; local copies spare a store and
  // a reload at each byte.
  uint64_t x = a, y = b;
  for (size_t i = 0; i < size; i++) {
    x = (x ^ p[i]) * fnv1a_prime;
    y = (y ^ p[i]) * fnv1a_prime;
  }
  a = x;
  b = y;
}

namespace {
constexpr uint64_t xxh_p1 = 0x9E3779B185EBCA87ull, xxh_p2 = 0xC2B2AE3D27D4EB4Full,
                   xxh_p3 = 0x165667B19E3779F9ull, xxh_p4 = 0x85EBCA77C2B2AE63ull,
                   xxh_p5 = 0x27D4EB2F165667C5ull;

// r must lie in 1..63: a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int r) { return x << r | x >> (64 - r); }

// Little-endian words, whatever the machine's order.
template <class Word>
uint64_t little_endian(const unsigned char* p) {
  Word w;
  // p need not be aligned for Word.
  std::memcpy(&w, p, sizeof w);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof w == 8)
    w = __builtin_bswap64(w);
  else
    w = __builtin_bswap32(w);
#endif
  return w;
}
uint64_t word64(const unsigned char* p) { return little_endian<uint64_t>(p); }
uint64_t word32(const unsigned char* p) { return little_endian<uint32_t>(p); }

uint64_t xxh_round(uint64_t lane, uint64_t word) { return rotl(lane + word * xxh_p2, 31) * xxh_p1; }
uint64_t xxh_merge(uint64_t h, uint64_t lane) { return (h ^ xxh_round(0, lane)) * xxh_p1 + xxh_p4; }

// One stripe of 32 bytes into the four lanes.
void xxh_stripe(uint64_t* lane, const unsigned char* p) {
  for (int i = 0; i < 4; i++) lane[i] = xxh_round(lane[i], word64(p + 8 * i));
}
}  // namespace

Xxh64::Xxh64() : lane_{xxh_p1 + xxh_p2, xxh_p2, 0, 0 - xxh_p1} {}

void Xxh64::add(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  bytes_ += size;
  // With 20 bytes held and 50 added, 12 complete the stripe, 32 go straight into the lanes and 6
  // are held.
  if (held_ > 0) {
    const size_t take = std::min(size, sizeof stripe_ - held_);
    std::memcpy(stripe_ + held_, p, take);
    held_ += take;
    p += take;
    size -= take;
    if (held_ < sizeof stripe_) return;
    xxh_stripe(lane_, stripe_);
    held_ = 0;
  }
  for (; size >= sizeof stripe_; p += sizeof stripe_, size -= sizeof stripe_) xxh_stripe(lane_, p);
  std::memcpy(stripe_, p, size);
  held_ = size;
}

uint64_t Xxh64::digest() const {
  uint64_t h;
  // The total decides, not held_: after exactly 64 bytes nothing is held, yet the lanes carry the
  // data.
  if (bytes_ >= sizeof stripe_) {
    h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
    for (uint64_t lane : lane_) h = xxh_merge(h, lane);
  } else {
    h = xxh_p5;
  }
  h += bytes_;
  const unsigned char* p = stripe_;
  size_t left = held_;
  // A remainder of 15 bytes goes in as one word of 8, one of 4 and three single bytes.
  for (; left >= 8; p += 8, left -= 8) h = rotl(h ^ xxh_round(0, word64(p)), 27) * xxh_p1 + xxh_p4;
  if (left >= 4) {
    h = rotl(h ^ word32(p) * xxh_p1, 23) * xxh_p2 + xxh_p3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; p++, left--) h = rotl(h ^ *p * xxh_p5, 11) * xxh_p1;
  h ^= h >> 33;
  h *= xxh_p2;
  h ^= h >> 29;
  h *= xxh_p3;
  return h ^ h >> 32;
}

uint32_t frame_checksum(const char* payload, uint32_t size) {
  uint64_t h = fnv1a(&size, sizeof size);
  h = fnv1a(payload, size, h);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool get_frame(const char*& p, const char* end, const char*& payload, uint32_t& size) {
  uint32_t sum;
  // A copy of p moves, so that p stays put on failure; size may be overwritten even then.
  const char* q = p;
  if (!get(q, end, size) || !get(q, end, sum)) return false;
  // The length is tested first, so the checksum never reads past end.
  if (static_cast<size_t>(end - q) < size || frame_checksum(q, size) != sum) return false;
  payload = q;
  p = q + size;
  return true;
}
