// Shards forged as a hostile neighbour would: a shard whose files were
// changed, sealed again so that its manifest and index hold the files'
// new sizes and hashes.  What stands against it then is the merge's own
// checks of the rows, entries and forms.  For the tests and the merge's
// fuzz target alike.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "record.h"
#include "shards.h"

namespace shard_forgery {

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Seals the shard folder again as dravex would: each file's size and hash
// in the manifest, and an index of one block from the position its
// table's first row names (0 with none).  False when its manifest is not
// one.
inline bool reseal(const std::string& shard) {
  Shard_manifest m;
  std::string why;
  if (!Shard_manifest::parse(file_bytes(shard + "/dravex-shard.txt"), m, why)) return false;
  for (const char* name : {"out_census.tsv", "out_ortogon.txt", "out_kf_mates.txt"}) {
    const std::string bytes = file_bytes(shard + "/" + name);
    m.files[name] = {bytes.size(), fnv1a(bytes.data(), bytes.size())};
  }
  const std::string table_bytes = file_bytes(shard + "/out_census.tsv");
  const size_t row = table_bytes.find('\n');
  const uint64_t first =
      row == std::string::npos ? 0 : std::strtoull(table_bytes.c_str() + row + 1, nullptr, 10);
  const Shard_manifest::File table = m.files["out_census.tsv"], ortogon = m.files["out_ortogon.txt"];
  Shard_index index;
  index.entries.push_back({first, {table.bytes, table.hash}, {ortogon.bytes, ortogon.hash}});
  const std::string text = index.text();
  put_file(shard + "/dravex-shard-index.txt", text);
  m.files["dravex-shard-index.txt"] = {text.size(), fnv1a(text.data(), text.size())};
  put_file(shard + "/dravex-shard.txt", m.text());
  return true;
}

}  // namespace shard_forgery
