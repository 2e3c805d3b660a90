#include "shards.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>
#include <set>
#include <sstream>
#include <string_view>

#include "census.h"
#include "journal.h"
#include "record.h"
#include "result_files.h"
#include "safe_file.h"

SquareSet part_of(const SquareSet& squares, const Part& part) {
  SquareSet out;
  const uint64_t total = squares.size();
  if (part.index < total) out.reserve((total - part.index + part.count - 1) / part.count);
  for (uint64_t p = part.index; p < total; p += part.count)
    out.insert(squares.begin()[static_cast<ptrdiff_t>(p)]);
  return out;
}

std::string shard_folder_name(const Part& part) {
  return (part.ranks ? "rank-" : "part-") + std::to_string(part.index + 1) + "-of-" +
         std::to_string(part.count);
}

namespace {

const char* const manifest_name = "dravex-shard.txt";
// In the order of the manifest's lines.
const char* const shard_files[] = {"out_census.tsv", "out_kf_mates.txt", "out_ortogon.txt"};
const char* const table_header = "position\tsquare\tdls\ttransversals\tmates\tbest_mate_pair\tmate_forms\n";

// A decimal number without a sign that fits in 64 bits, the whole of text.
bool decimal(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    if (next / 10 != v) return false;
    v = next;
  }
  value = v;
  return true;
}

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

// Forwards what is written to another stream buffer, counting the bytes
// and hashing them (FNV-1a) on the way, for the manifest.
class Hashing_buf : public std::streambuf {
 public:
  explicit Hashing_buf(std::streambuf* target) : target_(target) {}
  uint64_t bytes() const { return bytes_; }
  uint64_t hash() const { return hash_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::streamsize put = target_->sputn(s, n);
    hash_ = fnv1a(s, static_cast<size_t>(put), hash_);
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
  uint64_t bytes_ = 0, hash_ = fnv1a_basis;
};

}  // namespace

std::string Shard_manifest::text() const {
  std::ostringstream os;
  os << "dravex-shard 1\nversion " << version << "\nbuild " << build << "\ndatabase " << database
     << "\nsquares " << squares << "\ntrans_limit " << trans_limit << (part.ranks ? "\nrank " : "\npart ")
     << part.index + 1 << " of " << part.count << "\nlayout "
     << (layout == Layout::lines ? "lines" : "blocks") << "\n";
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
  if (lines.size() != 8 + std::size(shard_files) || lines[0] != "dravex-shard 1") return fail(0);
  for (size_t i = 1; i < lines.size(); i++) {
    const std::vector<std::string> w = split(lines[i], ' ');
    bool ok = false;
    switch (i) {
      case 1:
        ok = w.size() == 2 && w[0] == "version" && !w[1].empty(), m.version = w.size() == 2 ? w[1] : "";
        break;
      case 2: ok = w.size() == 2 && w[0] == "build" && decimal(w[1], m.build); break;
      case 3: ok = w.size() == 2 && w[0] == "database" && decimal(w[1], m.database); break;
      case 4: ok = w.size() == 2 && w[0] == "squares" && decimal(w[1], m.squares); break;
      case 5:
        ok = w.size() == 2 && w[0] == "trans_limit" && decimal(w[1], limit) && limit <= INT32_MAX;
        m.trans_limit = static_cast<int32_t>(limit);
        break;
      case 6:
        ok = w.size() == 4 && (w[0] == "part" || w[0] == "rank") && w[2] == "of" && decimal(w[1], part) &&
             decimal(w[3], m.part.count) && part >= 1 && part <= m.part.count;
        m.part.index = part - 1;
        m.part.ranks = ok && w[0] == "rank";
        break;
      case 7:
        ok = w.size() == 2 && w[0] == "layout" && (w[1] == "blocks" || w[1] == "lines");
        m.layout = ok && w[1] == "lines" ? Layout::lines : Layout::blocks;
        break;
      default: {
        File f;
        ok = w.size() == 4 && w[0] == "file" && w[1] == shard_files[i - 8] && decimal(w[2], f.bytes) &&
             decimal(w[3], f.hash);
        if (ok) m.files[w[1]] = f;
      }
    }
    if (!ok) return fail(i);
  }
  return true;
}

Shard_manifest shard_manifest(const SquareSet& squares, int32_t trans_limit, const Part& part,
                              Layout layout) {
  return shard_manifest(journal_key(squares, trans_limit).hash, squares.size(), trans_limit, part, layout);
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
                 const std::vector<uint64_t>* positions) {
  Result_commit commit(folder, stop);
  stopped = false;
  if (!commit.lock()) {
    stopped = true;
    return false;
  }
  // Each file is hashed as it is written, for the manifest, written last.
  auto hashed = [&](const char* name, const std::function<void(std::ostream&)>& body) {
    commit.write(name, [&](std::ostream& os) {
      Hashing_buf buf(os.rdbuf());
      std::ostream hashing(&buf);
      body(hashing);
      hashing.flush();
      if (!hashing) os.setstate(std::ios::badbit);
      manifest.files[name] = {buf.bytes(), buf.hash()};
    });
  };
  hashed("out_census.tsv", [&](std::ostream& os) {
    if (positions != nullptr)
      write_census_table(os, results, *positions);
    else
      write_census_table(os, results, manifest.part.index, manifest.part.count);
  });
  hashed("out_ortogon.txt", [&](std::ostream& os) { write_ortogon(os, results); });
  hashed("out_kf_mates.txt", [&](std::ostream& os) { write_mate_forms(os, results); });
  commit.write(manifest_name, [&](std::ostream& os) { os << manifest.text(); });
  const bool all = commit.commit(nullptr, after_file);
  stopped = commit.stopped();
  return all;
}

void remove_shard_folder(const std::string& folder) {
  const Result_folder shard(folder);
  for (const char* file : shard_files) ::unlink(shard.path(file).c_str());
  ::unlink(shard.path(manifest_name).c_str());
  ::rmdir(folder.c_str());
}

namespace {

// A shard's file, read a block at a time; every byte read is counted and
// hashed, to be held against the manifest once the file is read.
class Shard_file {
 public:
  ~Shard_file() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
  }
  const std::string& path() const { return path_; }
  // The next line, without its "\n"; false at the end of the file, or for
  // a line longer than any a shard holds.
  bool line(std::string& out) {
    out.clear();
    for (;;) {
      if (at_ == end_ && !fill()) return false;
      const char* from = buffer_.data() + at_;
      const void* nl = std::memchr(from, '\n', end_ - at_);
      const size_t take =
          nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : end_ - at_;
      consume(from, take);
      out.append(from, nl != nullptr ? take - 1 : take);
      if (nl != nullptr) return true;
      if (out.size() > (1u << 24)) return false;
    }
  }
  // The next n bytes, whole; false when the file ends first.
  bool bytes(size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
      if (at_ == end_ && !fill()) return false;
      const size_t take = std::min(n - out.size(), end_ - at_);
      consume(buffer_.data() + at_, take);
      out.append(buffer_.data() + at_ - take, take);
    }
    return true;
  }
  bool at_end() { return at_ == end_ && !fill(); }
  // Read to its end, and the bytes read are those the manifest names.
  bool as_manifest_says(const Shard_manifest::File& f) {
    return at_end() && read_ == f.bytes && hash_ == f.hash;
  }

 private:
  bool fill() {
    if (buffer_.empty()) buffer_.resize(stream_buffer_size);
    ssize_t n;
    do n = ::read(fd_, buffer_.data(), buffer_.size());
    while (n < 0 && errno == EINTR);
    at_ = 0;
    end_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;
  }
  void consume(const char* from, size_t n) {
    hash_ = fnv1a(from, n, hash_);
    read_ += n;
    at_ += n;
  }
  std::string path_;
  int fd_ = -1;
  std::vector<char> buffer_;
  size_t at_ = 0, end_ = 0;
  uint64_t read_ = 0, hash_ = fnv1a_basis;
};

// A result file of the merge, written beside its name; handed to the
// commit once it is whole, removed if it never is.
class Merge_file {
 public:
  ~Merge_file() {
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  bool open(const Result_folder& folder, const std::string& name) {
    name_ = name;
    const int fd = create_beside(folder.path(name), tmp_);
    if (fd < 0) return false;
    buf_ = std::make_unique<Fd_streambuf>(fd, stream_buffer_size);
    os_ = std::make_unique<std::ostream>(buf_.get());
    return true;
  }
  std::ostream& os() { return *os_; }
  // Flushed, synced and handed to commit; else commit hears why.
  void finish(Result_commit& commit) {
    os_->flush();
    const bool whole = static_cast<bool>(*os_) && buf_->sync_and_close();
    if (whole) {
      commit.written(name_, tmp_);
      tmp_.clear();
    } else {
      commit.fail(name_, buf_->error());
    }
  }

 private:
  std::string name_, tmp_;
  std::unique_ptr<Fd_streambuf> buf_;
  std::unique_ptr<std::ostream> os_;
};

struct Found_shard {
  std::string folder;
  Shard_manifest manifest;
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The shards given on the command line: each folder a shard, or a folder
// of part-K-of-N shard folders.
bool find_shards(const std::vector<std::string>& folders, std::vector<Found_shard>& shards,
                 std::string& why) {
  for (const std::string& folder : folders) {
    std::vector<std::string> found;
    if (exists(folder + "/" + manifest_name)) {
      found.push_back(folder);
    } else if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        unsigned long long k = 0, n = 0;
        char tail = 0;
        if ((std::sscanf(e->d_name, "part-%llu-of-%llu%c", &k, &n, &tail) == 2 ||
             std::sscanf(e->d_name, "rank-%llu-of-%llu%c", &k, &n, &tail) == 2) &&
            exists(folder + "/" + e->d_name + "/" + manifest_name))
          found.push_back(folder + "/" + e->d_name);
      }
      ::closedir(dir);
      std::sort(found.begin(), found.end());
    }
    if (found.empty()) {
      why = folder + " holds no shard of a census (no " + manifest_name + ")";
      return false;
    }
    for (const std::string& f : found) {
      Found_shard shard{f, {}};
      const std::string path = f + "/" + manifest_name;
      std::string text, reason;
      Shard_file file;
      if (!file.open(path) || !file.bytes(0, text)) reason = reason_of(errno);
      for (std::string line; reason.empty() && text.size() < 4096 && file.line(line);) text += line + "\n";
      if (!reason.empty() || !Shard_manifest::parse(text, shard.manifest, reason)) {
        why = path + " is not a shard's manifest: " + reason;
        return false;
      }
      shards.push_back(shard);
    }
  }
  return true;
}

// The shards are parts of one census, each once: sorted by part.
bool check_shards(std::vector<Found_shard>& shards, std::string& why) {
  const Shard_manifest& first = shards.front().manifest;
  for (const Found_shard& s : shards) {
    const Shard_manifest& m = s.manifest;
    auto differ = [&](const std::string& what) {
      why = shards.front().folder + " and " + s.folder + " are shards of " + what;
      return false;
    };
    if (m.version != first.version || m.build != first.build) return differ("different versions of dravex");
    if (m.database != first.database || m.squares != first.squares) return differ("different databases");
    if (m.trans_limit != first.trans_limit) return differ("censuses with different transversal limits");
    if (m.layout != first.layout) return differ("censuses written in different layouts (--lines)");
    if (m.part.ranks != first.part.ranks) return differ("a census in parts and a census across ranks");
    if (m.part.count != first.part.count)
      return differ("different part counts (" + std::to_string(first.part.count) + " and " +
                    std::to_string(m.part.count) + ")");
  }
  std::sort(shards.begin(), shards.end(), [](const Found_shard& a, const Found_shard& b) {
    return a.manifest.part.index < b.manifest.part.index;
  });
  const uint64_t count = first.part.count;
  auto part = [&](uint64_t index) {
    return (first.part.ranks ? "rank " : "part ") + std::to_string(index + 1) + " of " +
           std::to_string(count);
  };
  for (size_t i = 1; i < shards.size(); i++)
    if (shards[i].manifest.part.index == shards[i - 1].manifest.part.index) {
      why = part(shards[i].manifest.part.index) + " is given twice: " + shards[i - 1].folder + " and " +
            shards[i].folder;
      return false;
    }
  for (uint64_t k = 0; k < count; k++)
    if (k >= shards.size() || shards[k].manifest.part.index != k) {
      why = part(k) + " is missing";
      return false;
    }
  return true;
}

// The square of a text block as the result files write it, or false.
bool square_of_block(const std::string& block, Square& s) {
  return block.size() == raz_kvb && kvadrat_of_text(block.data(), s);
}

// The tab-separated cells of a row of the census table: false unless it
// has seven.
bool cells_of(const std::string& row, std::string_view (&cell)[7]) {
  size_t start = 0;
  for (int i = 0; i < 7; i++) {
    const size_t end = i < 6 ? row.find('\t', start) : row.size();
    if (end == std::string::npos || (i == 6 && row.find('\t', start) != std::string::npos)) return false;
    cell[i] = std::string_view(row).substr(start, end - start);
    start = end + 1;
  }
  return true;
}

}  // namespace

int merge_shards(const std::vector<std::string>& folders, const Result_folder& output, Stop& stop,
                 const Merge_output& out, std::string& why) {
  std::vector<Found_shard> shards;
  if (!find_shards(folders, shards, why) || !check_shards(shards, why)) return 4;
  if (exists(output.path(manifest_name))) {
    why = "The output folder " + output.name() + " is a shard; merge into another folder";
    return 4;
  }
  const uint64_t parts = shards.size(), squares = shards.front().manifest.squares;
  const Layout layout = shards.front().manifest.layout;
  Result_commit commit(output, stop);
  if (!commit.lock()) return stop.exit_code();
  auto damaged = [&](const Shard_file& f, const std::string& what) {
    why = f.path() + " is damaged: " + what;
    return 4;
  };
  auto unreadable = [&](const Shard_file& f) {
    why = "Cannot read " + f.path() + ": " + reason_of(errno);
    return 4;
  };

  // The forms: each shard's sorted forms merged into one sorted list
  // without repeats; each shard's form k becomes the list's form global[k].
  Merge_file forms_out;
  if (!forms_out.open(output, "out_kf_mates.txt")) commit.fail("out_kf_mates.txt", errno);
  std::vector<std::vector<uint64_t>> global(parts);
  uint64_t forms = 0;
  {
    std::vector<Shard_file> in(parts);
    std::vector<Square> head(parts);
    using Entry = std::pair<Square, uint64_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> next;
    std::string block;
    auto advance = [&](uint64_t s) {
      if (!in[s].bytes(raz_kvb, block)) return block.empty();
      Square f;
      if (!square_of_block(block, f) || (!global[s].empty() && !SquareLess()(head[s], f))) return false;
      head[s] = f;
      next.push({f, s});
      return true;
    };
    for (uint64_t s = 0; s < parts; s++) {
      if (!in[s].open(shards[s].folder + "/out_kf_mates.txt")) return unreadable(in[s]);
      if (!advance(s)) return damaged(in[s], "not the sorted forms a census writes");
    }
    Square last{};
    while (!next.empty() && commit.going()) {
      const auto [form, s] = next.top();
      next.pop();
      if (forms == 0 || last != form) {
        out_square(forms_out.os(), form, layout);
        last = form;
        forms++;
      }
      global[s].push_back(forms - 1);
      if (!advance(s)) return damaged(in[s], "not the sorted forms a census writes");
    }
    for (uint64_t s = 0; s < parts && commit.going(); s++)
      if (!in[s].as_manifest_says(shards[s].manifest.files["out_kf_mates.txt"]))
        return damaged(in[s], "not the file its manifest names");
  }

  // The rows, in database order.  Each shard's rows ascend; the row of
  // square p is the next row of one shard (of part p mod parts, for parts).
  Merge_file table_out, ortogon_out;
  std::map<uint64_t, std::unique_ptr<Merge_file>> groups;
  std::map<uint64_t, uint64_t> group_sizes;
  if (!table_out.open(output, "out_census.tsv")) commit.fail("out_census.tsv", errno);
  if (!ortogon_out.open(output, "out_ortogon.txt")) commit.fail("out_ortogon.txt", errno);
  if (commit.going()) {
    std::vector<Shard_file> tables(parts), ortogons(parts);
    std::string line, block, row;
    for (uint64_t s = 0; s < parts; s++) {
      if (!tables[s].open(shards[s].folder + "/out_census.tsv")) return unreadable(tables[s]);
      if (!ortogons[s].open(shards[s].folder + "/out_ortogon.txt")) return unreadable(ortogons[s]);
      if (!tables[s].line(line) || line + "\n" != table_header) return damaged(tables[s], "no census table");
    }
    // Each shard's next row, by its position (from 0) and shard.
    std::vector<std::string> next_row(parts);
    using Head = std::pair<uint64_t, uint64_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    auto peek = [&](uint64_t s) {
      if (!tables[s].line(next_row[s])) return true;  // its end: held against the manifest below
      const std::string_view row = next_row[s];
      uint64_t position = 0;
      if (!decimal(row.substr(0, row.find('\t')), position) || position == 0) return false;
      heads.push({position - 1, s});
      return true;
    };
    for (uint64_t s = 0; s < parts; s++)
      if (!peek(s)) return damaged(tables[s], "a row without its position");
    table_out.os() << table_header;
    const bool interleaved = !shards.front().manifest.part.ranks;
    for (uint64_t p = 0; p < squares && commit.going(); p++) {
      if (heads.empty() || heads.top().first != p) {
        if (interleaved) return damaged(tables[p % parts], "it ends before square " + std::to_string(p + 1));
        if (!heads.empty() && heads.top().first < p)
          return damaged(tables[heads.top().second],
                         "the row of square " + std::to_string(heads.top().first + 1) + " is out of place");
        why = "Square " + std::to_string(p + 1) + " is in no shard";
        return 4;
      }
      const uint64_t s = heads.top().second;
      heads.pop();
      if (!heads.empty() && heads.top().first == p) {
        why = "Square " + std::to_string(p + 1) + " is in two shards: " + shards[s].folder + " and " +
              shards[heads.top().second].folder;
        return 4;
      }
      Shard_file& table = tables[s];
      if (interleaved && s != p % parts) return damaged(table, "the row of square " + std::to_string(p + 1));
      line.swap(next_row[s]);
      if (!peek(s)) return damaged(table, "a row without its position");
      std::string_view cell[7];
      auto at = [p] { return "the row of square " + std::to_string(p + 1); };
      Square square;
      uint64_t position = 0;
      bool ok =
          cells_of(line, cell) && decimal(cell[0], position) && position == p + 1 && cell[1].size() == raz;
      for (int i = 0; ok && i < raz; i++) {
        const uint8_t d = static_cast<uint8_t>(cell[1][static_cast<size_t>(i)] - '0');
        ok = d <= 9;
        square[i] = d;
      }
      if (!ok || (cell[2] != "0" && cell[2] != "1")) return damaged(table, at());
      if (cell[2] == "0") {
        if (!cell[3].empty() || !cell[4].empty() || !cell[5].empty() || !cell[6].empty())
          return damaged(table, at());
        table_out.os() << line << '\n';
        continue;
      }
      uint64_t transversals = 0, mates = 0, best = 0;
      if (!decimal(cell[3], transversals) || !decimal(cell[4], mates) ||
          !(cell[5].empty() ? mates < 2 : decimal(cell[5], best)))
        return damaged(table, at());
      // The forms, renumbered.
      row.assign(line, 0, static_cast<size_t>(cell[6].data() - line.data()));
      uint64_t listed = 0;
      bool bad = mates == 0 && !cell[6].empty();
      for (size_t from = 0; !bad && mates > 0;) {
        const size_t comma = cell[6].find(',', from);
        const std::string_view item =
            cell[6].substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        uint64_t k = 0;
        bad = !decimal(item, k) || k == 0 || k > global[s].size() || ++listed > mates;
        if (bad) break;
        if (listed > 1) row += ',';
        row += std::to_string(global[s][k - 1] + 1);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      if (bad) return damaged(table, at());
      if (listed != mates) return damaged(table, at());
      table_out.os() << row << '\n';
      // Its entry in out_ortogon.txt, as the shard has it.
      Shard_file& ortogon = ortogons[s];
      char own[raz_kvb];
      kvadrat_text(square, own);
      const std::string heading = "DLK(" + std::string(cell[4]) + "):\r";
      if (!ortogon.line(line) || line != heading || !ortogon.bytes(raz_kvb, block) ||
          std::memcmp(block.data(), own, raz_kvb) != 0)
        return damaged(ortogon, "the entry of square " + std::to_string(p + 1));
      std::ostream& os = ortogon_out.os();
      os << line << '\n' << block;
      Square mate;
      for (uint64_t m = 1; m <= mates; m++) {
        if (!ortogon.line(line) || line != "mate#" + std::to_string(m) + "\r" ||
            !ortogon.bytes(raz_kvb, block) || !square_of_block(block, mate))
          return damaged(ortogon, "the entry of square " + std::to_string(p + 1));
        os << line << '\n' << block;
      }
      // Its group.
      std::unique_ptr<Merge_file>& group = groups[mates];
      if (!group) {
        group = std::make_unique<Merge_file>();
        const std::string name = "out_kf_" + std::to_string(mates) + ".txt";
        if (!group->open(output, name)) commit.fail(name, errno);
      }
      out_square(group->os(), square, layout);
      group_sizes[mates]++;
    }
    if (commit.going() && !heads.empty())
      return damaged(tables[heads.top().second], "a row of square " + std::to_string(heads.top().first + 1) +
                                                     " beyond the database's " + std::to_string(squares));
    for (uint64_t s = 0; s < parts && commit.going(); s++) {
      if (!tables[s].as_manifest_says(shards[s].manifest.files["out_census.tsv"]))
        return damaged(tables[s], "not the file its manifest names");
      if (!ortogons[s].as_manifest_says(shards[s].manifest.files["out_ortogon.txt"]))
        return damaged(ortogons[s], "not the file its manifest names");
    }
  }
  if (stop.requested()) return stop.exit_code();

  // The report, as the census of the whole database gives it (not after a
  // file failed: its counts are those of part of the rows).
  if (commit.going()) {
    std::ostringstream report;
    report << "Fancy CF: " << squares << "\nFound Fancy CF: \n";
    uint64_t all = 0;
    for (const auto& [n, size] : group_sizes) {
      report << "count[" << n << "]: " << size << "\n";
      all += size;
    }
    report << "All: " << all << "\nFound CF co-squares: " << forms << "\n";
    out.report(report.str());
  }

  ortogon_out.finish(commit);
  std::set<uint32_t> group_numbers;
  for (auto& [n, file] : groups) {
    file->finish(commit);
    group_numbers.insert(static_cast<uint32_t>(n));
  }
  forms_out.finish(commit);
  table_out.finish(commit);
  if (!commit.commit(&group_numbers, out.after_file)) return commit.stopped() ? stop.exit_code() : 4;
  return 0;
}
