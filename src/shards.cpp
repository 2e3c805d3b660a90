#include "shards.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <sstream>
#include <string_view>

#include "census.h"
#include "decimal.h"
#include "record.h"
#include "result_files.h"
#include "safe_file.h"
#include "square_file.h"

namespace {
// The squares of part among total: positions index, index + count, ...,
// counted without wrapping (a count near 2^64 must not bring a position
// round to one before the part's first).
uint64_t squares_of_part(uint64_t total, const Part& part) {
  return part.index >= total ? 0 : 1 + (total - part.index - 1) / part.count;
}
}  // namespace

SquareSet part_of(const SquareSet& squares, const Part& part) {
  SquareSet out;
  const uint64_t total = squares.size();
  if (part.index >= total) return out;
  out.reserve(squares_of_part(total, part));
  for (uint64_t p = part.index;; p += part.count) {
    out.insert(squares.begin()[static_cast<ptrdiff_t>(p)]);
    if (total - p <= part.count) break;
  }
  return out;
}

Part_in_place read_part_in_place(const std::string& path, const Part& part) {
  Part_in_place out;
  auto file = std::make_shared<Square_file>();
  std::string why;
  if (!file->open(path, why) || part.count == 0) return out;
  const uint64_t total = file->size();
  const uint64_t kept = squares_of_part(total, part);
  // Each part square has its place, so the threads of the survey put
  // theirs without a lock.
  std::vector<Square> picked(static_cast<size_t>(kept));
  const Survey survey = survey_file(*file, 0, 1, [&](uint64_t p, const Square& s) {
    if (p >= part.index && (p - part.index) % part.count == 0)
      picked[static_cast<size_t>((p - part.index) / part.count)] = s;
  });
  if (!survey.ok) return out;
  // The squares that are not Latin at the end of the file, read back from
  // the last: most files end on a Latin square, and this reads one.
  uint64_t not_latin = 0;
  std::vector<Square> last;
  while (not_latin < total && file->read(total - not_latin - 1, 1, last, why) && !is_lk(last[0])) not_latin++;
  if (not_latin >= 2) out.not_latin_from = file->line_of(total - not_latin);
  out.squares.reserve(picked.size());
  for (const Square& s : picked) out.squares.insert(s);
  std::vector<Square>().swap(picked);
  out.database = database_hash(survey.hashes, total);
  out.whole = total;
  const uint64_t first = part.index, step = part.count;
  out.line_of = [file, first, step](size_t i) { return file->line_of(first + step * i); };
  out.read = true;
  return out;
}

namespace {

// In the order of the manifest's lines: the index first where there is one.
const char* const shard_files[] = {result_name::table, result_name::mate_forms, result_name::ortogon};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// A block of the index from a mark of the hashing buffer.
Shard_block block_of(const std::pair<uint64_t, uint64_t>& mark) { return {mark.first, mark.second}; }

}  // namespace

size_t shard_index_rows(size_t rows) { return std::max<size_t>(16, (rows + 4095) / 4096); }

std::string Shard_index::text() const {
  std::ostringstream os;
  os << "dravex-shard-index 1\n";
  for (const Entry& e : entries)
    os << e.first << " " << e.table.end << " " << e.table.hash << " " << e.ortogon.end << " "
       << e.ortogon.hash << "\n";
  return os.str();
}

bool Shard_index::parse(const std::string& text, const Shard_manifest& m, Shard_index& index,
                        std::string& why) {
  std::vector<std::string> lines = split(text, '\n');
  index.entries.clear();
  why = "it is not the index of this shard's files";
  if (lines.size() < 3 || lines.back() != "" || lines[0] != "dravex-shard-index 1") return false;
  uint64_t table = 0, ortogon = 0, first = 0;
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    const std::vector<std::string> w = split(lines[i], ' ');
    Entry e;
    if (w.size() != 5 || !parse_decimal(w[0], e.first) || !parse_decimal(w[1], e.table.end) ||
        !parse_decimal(w[2], e.table.hash) || !parse_decimal(w[3], e.ortogon.end) ||
        !parse_decimal(w[4], e.ortogon.hash))
      return false;
    // Blocks follow each other, their first squares ascending; only the
    // one block of a shard without squares has none (0).
    if (e.table.end < table || e.ortogon.end < ortogon || (e.first == 0 && lines.size() != 3) ||
        (i > 1 && e.first <= first))
      return false;
    table = e.table.end, ortogon = e.ortogon.end, first = e.first;
    index.entries.push_back(e);
  }
  const auto file = [&](const char* name) {
    const auto f = m.files.find(name);
    return f == m.files.end() ? UINT64_MAX : f->second.bytes;
  };
  if (table != file(result_name::table) || ortogon != file(result_name::ortogon)) {
    index.entries.clear();
    return false;
  }
  why.clear();
  return true;
}

std::string Shard_manifest::text() const {
  std::ostringstream os;
  // Format 1 has no index; 2 an index; 3 an index and, for parts too, the
  // database named by its slices' hashes.
  const char* format = files.count(shard_index_name) == 0 ? "dravex-shard 1"
                       : sliced_hash || part.ranks        ? "dravex-shard 3"
                                                          : "dravex-shard 2";
  os << format << "\nversion " << version << "\nbuild " << build << "\ndatabase " << database << "\nsquares "
     << squares << "\ntrans_limit " << trans_limit << (part.ranks ? "\nrank " : "\npart ") << part.index + 1
     << " of " << part.count << "\nlayout " << (layout == Layout::lines ? "lines" : "blocks") << "\n";
  for (const auto& [name, file] : files)
    os << "file " << name << " " << file.bytes << " " << file.hash << "\n";
  return os.str();
}

bool Shard_manifest::parse(const std::string& text, Shard_manifest& m, std::string& why) {
  std::vector<std::string> lines = split(text, '\n');
  if (lines.empty() || lines.back() != "") {
    why = "it does not end with a line end";
    return false;
  }
  lines.pop_back();
  m = Shard_manifest();
  uint64_t limit = 0, part = 0;
  auto fail = [&](size_t line) {
    why = "line " + std::to_string(line + 1) + " is not what a manifest holds";
    return false;
  };
  // Shards of formats 2 and 3 have an index, named first among the files.
  std::vector<std::string> names(std::begin(shard_files), std::end(shard_files));
  const bool format3 = !lines.empty() && lines[0] == "dravex-shard 3";
  if (!lines.empty() && (lines[0] == "dravex-shard 2" || format3))
    names.insert(names.begin(), shard_index_name);
  else if (lines.empty() || lines[0] != "dravex-shard 1")
    return fail(0);
  if (lines.size() != 8 + names.size()) return fail(std::min<size_t>(lines.size(), 8 + names.size()));
  for (size_t i = 1; i < lines.size(); i++) {
    const std::vector<std::string> w = split(lines[i], ' ');
    bool ok = false;
    switch (i) {
      case 1:
        ok = w.size() == 2 && w[0] == "version" && !w[1].empty(), m.version = w.size() == 2 ? w[1] : "";
        break;
      case 2: ok = w.size() == 2 && w[0] == "build" && parse_decimal(w[1], m.build); break;
      case 3: ok = w.size() == 2 && w[0] == "database" && parse_decimal(w[1], m.database); break;
      case 4: ok = w.size() == 2 && w[0] == "squares" && parse_decimal(w[1], m.squares); break;
      case 5:
        ok = w.size() == 2 && w[0] == "trans_limit" && parse_decimal(w[1], limit) && limit <= INT32_MAX;
        m.trans_limit = static_cast<int32_t>(limit);
        break;
      case 6:
        ok = w.size() == 4 && (w[0] == "part" || w[0] == "rank") && w[2] == "of" &&
             parse_decimal(w[1], part) && parse_decimal(w[3], m.part.count) && part >= 1 &&
             part <= m.part.count;
        m.part.index = part - 1;
        m.part.ranks = ok && w[0] == "rank";
        break;
      case 7:
        ok = w.size() == 2 && w[0] == "layout" && (w[1] == "blocks" || w[1] == "lines");
        m.layout = ok && w[1] == "lines" ? Layout::lines : Layout::blocks;
        break;
      default: {
        File f;
        ok = w.size() == 4 && w[0] == "file" && w[1] == names[i - 8] && parse_decimal(w[2], f.bytes) &&
             parse_decimal(w[3], f.hash);
        if (ok) m.files[w[1]] = f;
      }
    }
    if (!ok) return fail(i);
  }
  m.sliced_hash = format3 || m.part.ranks;
  return true;
}

Shard_manifest shard_manifest(const SquareSet& squares, int32_t trans_limit, const Part& part,
                              Layout layout) {
  return shard_manifest(database_hash(squares), squares.size(), trans_limit, part, layout);
}

Shard_manifest shard_manifest(uint64_t database, uint64_t squares, int32_t trans_limit, const Part& part,
                              Layout layout) {
  Shard_manifest m;
  m.version = DRAVEX_VERSION;
  m.build = census_fingerprint();
  m.database = database;
  m.squares = squares;
  m.trans_limit = trans_limit;
  m.part = part;
  m.layout = layout;
  return m;
}

bool write_shard(const Result_folder& folder, const Census_results& results, Shard_manifest manifest,
                 Stop& stop, bool& stopped,
                 const std::function<void(const std::string& path, const std::string& failure)>& after_file,
                 const std::vector<uint64_t>* positions, size_t index_rows) {
  Result_commit commit(folder, stop);
  stopped = false;
  if (!commit.lock()) {
    stopped = commit.stopped();
    return false;
  }
  // Each file is hashed as it is written, for the manifest, written last.
  auto hashed = [&](const char* name, const std::function<void(std::ostream&, Hashing_buf&)>& body) {
    commit.write(name, [&](std::ostream& os) {
      const auto [bytes, hash] = write_hashed(os, Hashing_buf::Hash::shard_blocks, body);
      manifest.files[name] = {bytes, hash};
    });
  };
  // The index: where every block of index_rows squares begins, in the
  // table (the first block with its header) and in out_ortogon.txt, and
  // the hash of each block's bytes, so that a merge can start anywhere.
  const size_t rows = results.size(), block_rows = index_rows != 0 ? index_rows : shard_index_rows(rows);
  Shard_index index;
  index.entries.resize(std::max<size_t>(1, (rows + block_rows - 1) / block_rows));
  for (size_t b = 0; b * block_rows < rows; b++) {
    const size_t i = b * block_rows;
    index.entries[b].first =
        (positions != nullptr ? (*positions)[i] : manifest.part.index + manifest.part.count * i) + 1;
  }
  // The bytes of the blocks as they are written: at_row marks the end of
  // the block before each block's first row, and the last block ends with
  // the file.
  auto indexed = [&](const char* name, Shard_block Shard_index::Entry::*field,
                     const std::function<void(std::ostream&, const std::function<void(size_t)>&)>& body) {
    hashed(name, [&](std::ostream& os, Hashing_buf& buf) {
      body(os, [&](size_t i) {
        if (i != 0 && i % block_rows == 0) index.entries[i / block_rows - 1].*field = block_of(buf.mark());
      });
      index.entries.back().*field = block_of(buf.mark());
    });
  };
  indexed(result_name::table, &Shard_index::Entry::table, [&](std::ostream& os, const auto& at_row) {
    if (positions != nullptr)
      write_census_table(os, results, *positions, at_row);
    else
      write_census_table(os, results, manifest.part.index, manifest.part.count, at_row);
  });
  indexed(result_name::ortogon, &Shard_index::Entry::ortogon,
          [&](std::ostream& os, const auto& at_row) { write_ortogon(os, results, at_row); });
  hashed(result_name::mate_forms, [&](std::ostream& os, Hashing_buf&) { write_mate_forms(os, results); });
  hashed(shard_index_name, [&](std::ostream& os, Hashing_buf&) { os << index.text(); });
  commit.write(shard_manifest_name, [&](std::ostream& os) { os << manifest.text(); });
  const bool all = commit.commit(nullptr, after_file);
  stopped = commit.stopped();
  return all;
}

void remove_shard_folder(const std::string& folder) {
  const Result_folder shard(folder);
  for (const char* file : shard_files) ::unlink(shard.path(file).c_str());
  ::unlink(shard.path(shard_index_name).c_str());
  ::unlink(shard.path(shard_manifest_name).c_str());
  ::rmdir(folder.c_str());
}
