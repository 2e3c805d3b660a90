/*
 * Hashes a frame's length and payload into one checksum, recomputed on reading before the frame is
 * accepted.
 */
#include "record.h"

uint64_t fnv1a(const void* data, size_t size, uint64_t h) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

uint32_t frame_checksum(const char* payload, uint32_t size) {
  uint64_t h = fnv1a(&size, sizeof size);
  h = fnv1a(payload, size, h);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

bool get_frame(const char*& p, const char* end, const char*& payload, uint32_t& size) {
  uint32_t sum;
  const char* q = p;
  if (!get(q, end, size) || !get(q, end, sum)) return false;
  // The length is tested first: a torn frame's size could send the checksum past end.
  if (static_cast<size_t>(end - q) < size || frame_checksum(q, size) != sum) return false;
  // Points into the caller's buffer, so it lasts only as long.
  payload = q;
  p = q + size;
  return true;
}
