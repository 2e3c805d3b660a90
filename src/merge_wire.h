// The bytes of the requests and answers a merge exchanges with the
// processes that take its work (the ranks of a job): texts, counts and
// squares, read as untrusted, every count held to what is left of the
// message.  Used by both merges, of shards and of the ranks' shares (a
// header alone).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvio.h"
#include "record.h"
#include "result_files.h"

namespace merge_wire {

// A count of things of at least least bytes each that the rest can hold.
inline bool get_count(const char*& p, const char* end, uint64_t least, uint64_t& n) {
  return get(p, end, n) && n <= static_cast<uint64_t>(end - p) / least;
}
inline void put_text(std::string& out, const std::string& text) {
  put<uint64_t>(out, text.size());
  out += text;
}
inline bool get_text(const char*& p, const char* end, std::string& text) {
  uint64_t n = 0;
  if (!get_count(p, end, 1, n)) return false;
  text.assign(p, static_cast<size_t>(n));
  p += n;
  return true;
}
inline void put_counts(std::string& out, const std::map<uint64_t, uint64_t>& counts) {
  put<uint64_t>(out, counts.size());
  for (const auto& [key, n] : counts) put(out, key), put(out, n);
}
inline bool get_counts(const char*& p, const char* end, std::map<uint64_t, uint64_t>& counts) {
  uint64_t n = 0;
  if (!get_count(p, end, 16, n)) return false;
  counts.clear();
  for (uint64_t i = 0; i < n; i++) {
    uint64_t key = 0, value = 0;
    if (!get(p, end, key) || !get(p, end, value)) return false;
    counts[key] = value;
  }
  return true;
}
inline void put_cells(std::string& out, const Square& square) { out.append(square.begin(), square.end()); }
inline bool get_cells(const char*& p, const char* end, Square& square) {
  if (end - p < raz) return false;
  for (int i = 0; i < raz; i++) {
    square[i] = static_cast<uint8_t>(p[i]);
    if (square[i] > 9) return false;
  }
  p += raz;
  return true;
}
// The things of count dealt in turn among workers: worker w's share.
inline uint64_t dealt_to(size_t count, unsigned w, unsigned workers) {
  return (count + workers - 1 - w) / workers;
}

// An answer's head: whether the worker could take the request (else why
// not), then the number of things it answers, which must be its share.
inline void put_answer_head(std::string& answer, bool ok, const std::string& why, uint64_t n) {
  put<uint8_t>(answer, ok ? 1 : 0);
  put_text(answer, why);
  if (ok) put(answer, n);
}
inline bool get_answer_head(const char*& p, const char* end, uint64_t share, const std::string& damaged,
                            std::string& why) {
  uint8_t ok = 0;
  uint64_t n = 0;
  std::string theirs;
  if (!get(p, end, ok) || !get_text(p, end, theirs)) return why = damaged, false;
  if (ok == 0) return why = theirs, false;
  if (!get(p, end, n) || n != share) return why = damaged, false;
  return true;
}

// Hands requests[w] to process w and puts each answer in place of its
// request; false, with why, when one could not be answered (why empty:
// the processes cannot take them at all).
using Pass = std::function<bool(std::vector<std::string>& requests, std::string& why)>;

// A request's first byte: files to hash (answer_hash_request).
constexpr uint8_t files_to_hash = 2;

// The sizes and hashes of the files commit holds, for the manifest, taken
// by workers processes through pass (the files dealt among them in turn),
// so that no one process reads them all; here, on threads threads, when
// there are none or they cannot take them.  False, with why, when a file
// could not be read or an answer is not one.  A process answers with
// answer_hash_request.
bool hash_files_elsewhere(const Result_commit& commit, unsigned workers, const Pass& pass, unsigned threads,
                          std::vector<Written_file>& files, std::string& why);

// Answers a request of hash_files_elsewhere: each file's size and XXH64,
// or why it could not be read.  False for a request that is not one.
bool answer_hash_request(const std::string& request, std::string& answer);

}  // namespace merge_wire
