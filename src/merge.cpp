#include "merge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "census.h"
#include "decimal.h"
#include "merge_file.h"
#include "record.h"
#include "result_files.h"
#include "safe_file.h"
#include "shards.h"
#include "side_by_side.h"
#include "square_file.h"
#include "store.h"

namespace {

// A line read without its "\n" is expected, a line with it.
bool is_line(const std::string& line, const std::string& expected) {
  return line.size() + 1 == expected.size() && expected.compare(0, line.size(), line) == 0;
}

// A shard's file, read from a byte on to the end of a list of blocks (the
// whole file, unchecked, with none).  Each block's bytes are hashed as they
// are read and held against the block's hash at its end.
class Shard_file {
 public:
  ~Shard_file() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open(const std::string& path) { return open(path, 0, {}, stream_buffer_size); }
  // From byte from to the end of the last of blocks, each block ending
  // where the next begins, through a buffer of buffer bytes.
  bool open(const std::string& path, uint64_t from, std::vector<Shard_block> blocks, size_t buffer) {
    path_ = path;
    blocks_ = std::move(blocks);
    file_at_ = read_ = from;
    to_ = blocks_.empty() ? UINT64_MAX : blocks_.back().end;
    buffer_size_ = buffer;
    pass_block_ends();
    // Without blocking: a FIFO planted in a shard must not hold the merge
    // (and the output folder's lock) until a writer comes.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
      reason_ = reason_of(errno);
    } else if (!S_ISREG(st.st_mode)) {
      reason_ = "not a regular file";
    } else {
      return true;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  const std::string& path() const { return path_; }
  // Why open failed, or why a read did.
  std::string reason() const { return reason_.empty() ? reason_of(errno) : reason_; }
  // The next line, without its "\n"; false at the end, or for a line
  // longer than any a shard holds.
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
  // The next n bytes, whole; false when the end comes first.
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
  // Read to the end of its blocks, each block as its hash says, and, with
  // last (its blocks end where the file should), nothing beyond.
  bool intact(bool last) {
    char beyond;
    return at_ == end_ && !fill() && read_ == to_ && next_ == blocks_.size() && !broken_ &&
           (!last || ::pread(fd_, &beyond, 1, static_cast<off_t>(to_)) == 0);
  }

 private:
  bool fill() {
    if (buffer_.empty()) buffer_.resize(buffer_size_);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), to_ - file_at_));
    ssize_t n = 0;
    if (want > 0) {
      do n = ::pread(fd_, buffer_.data(), want, static_cast<off_t>(file_at_));
      while (n < 0 && errno == EINTR);
    }
    at_ = 0;
    end_ = n > 0 ? static_cast<size_t>(n) : 0;
    file_at_ += end_;
    return n > 0;
  }
  void consume(const char* from, size_t n) {
    at_ += n;
    while (n > 0 && next_ < blocks_.size()) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, blocks_[next_].end - read_));
      hash_ = fnv1a(from, take, hash_);
      read_ += take;
      from += take;
      n -= take;
      pass_block_ends();
    }
    read_ += n;
  }
  // Closes the blocks that end where the reading is.
  void pass_block_ends() {
    for (; next_ < blocks_.size() && blocks_[next_].end <= read_; next_++) {
      if (blocks_[next_].end < read_ || hash_ != blocks_[next_].hash) broken_ = true;
      hash_ = fnv1a_basis;
    }
  }
  std::string path_, reason_;
  int fd_ = -1;
  std::vector<char> buffer_;
  size_t buffer_size_ = stream_buffer_size, at_ = 0, end_ = 0;
  std::vector<Shard_block> blocks_;
  size_t next_ = 0;  // the block being read
  uint64_t file_at_ = 0, read_ = 0, to_ = 0, hash_ = fnv1a_basis;
  bool broken_ = false;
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
    if (exists(folder + "/" + shard_manifest_name)) {
      found.push_back(folder);
    } else if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        uint64_t k = 0, n = 0;
        bool ranks = false;
        if (result_name::read_shard_folder(e->d_name, k, n, ranks) &&
            exists(folder + "/" + e->d_name + "/" + shard_manifest_name))
          found.push_back(folder + "/" + e->d_name);
      }
      ::closedir(dir);
      std::sort(found.begin(), found.end());
    }
    if (found.empty()) {
      why = folder + " holds no shard of a census (no " + shard_manifest_name + ")";
      return false;
    }
    for (const std::string& f : found) {
      Found_shard shard{f, {}};
      const std::string path = f + "/" + shard_manifest_name;
      std::string text, reason;
      Shard_file file;
      if (!file.open(path) || !file.bytes(0, text)) reason = file.reason();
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

// A stretch of database positions whose rows one thread merges, and what
// it found: its bytes in the table and in out_ortogon.txt and its squares
// in each group (counted by the sizing pass, then by the writing pass),
// where it writes them, and the first fault it met in a shard.
struct Segment {
  uint64_t from = 0, to = 0;  // positions from 0; the last runs on to UINT64_MAX
  bool last = false;
  uint64_t table = 0, ortogon = 0, mates = 0;  // mates: its rows of out_mates.tsv
  std::map<uint64_t, uint64_t> groups;
  uint64_t table_at = 0, ortogon_at = 0, mates_at = 0;
  std::map<uint64_t, uint64_t> group_at;
  std::string why, broken;  // a fault in a row; a block not as its hash says
  std::string failed_file;  // a result file a write into failed
  int error = 0;
  bool stopped = false;
  // What a pass saw of the squares, for the checks across segments: its
  // first and last square (with the table that held the first); and, in
  // the writing pass, the squares of a slice of the database's hash that began
  // before the segment, and the hash of each slice that begins in it, so
  // far as the segment runs.
  bool any = false;
  Square first_square{}, last_square{};
  std::string first_table;
  std::vector<Square> head;
  std::vector<std::pair<uint64_t, uint64_t>> slices;
};

// What every segment of a merge shares: the shards with their indexes, the
// forms renumbered, and the result files.
struct Merge_job {
  Merge_job(const Result_folder& out, Stop& s) : output(out), stop(s) {}
  const Result_folder& output;
  Stop& stop;
  // Where the rows' results go as they are written, under the census's
  // transversal limit (none: nullptr).
  Census_store* store = nullptr;
  int32_t trans_limit = 0;
  std::vector<Found_shard> shards;
  std::vector<Shard_index> indexes;
  std::vector<std::vector<uint64_t>> global;  // shard s's form k is form global[s][k]
  // Whether a row of shard s names its form k: a form no row names is
  // forged.  Set by the writing pass, in which every row is taken once.
  std::vector<std::unique_ptr<std::atomic<bool>[]>> named;
  // The squares of each hash slice of the database's name (UINT64_MAX: one
  // FNV-1a over them all).
  uint64_t hash_slice = survey_slice_squares;
  uint64_t squares = 0;
  Layout layout = Layout::blocks;
  size_t read_buffer = stream_buffer_size;
  Merge_file table, ortogon, mates;
  std::mutex groups_mutex;
  std::map<uint64_t, std::unique_ptr<Merge_file>> groups;

  // The group of the squares with mates mates, opened by its first user.
  Merge_file& group(uint64_t mates) {
    const std::lock_guard<std::mutex> lock(groups_mutex);
    std::unique_ptr<Merge_file>& group = groups[mates];
    if (!group) {
      group = std::make_unique<Merge_file>();
      group->open(output, result_name::group(mates));
    }
    return *group;
  }
};

// The merge of the rows of one segment's positions from the shards: with
// writing, into the result files at the segment's places; else only
// counting its bytes.  It reads each shard's blocks that hold rows of the
// segment, whole, so that every block of every shard is held to its hash
// by at least one segment; the rows of those blocks outside the segment
// are checked and passed over.  Its steps, in the order run() takes them,
// each return false once they have put a fault into seg.why (or the
// segment stopped).
class Segment_merge {
 public:
  Segment_merge(Merge_job& job, Segment& seg, bool writing)
      : job_(job),
        seg_(seg),
        writing_(writing),
        parts_(job.shards.size()),
        interleaved_(!job.shards.front().manifest.part.ranks),
        tables_(parts_),
        ortogons_(parts_),
        opened_(parts_, false),
        to_file_end_(parts_, false),
        skipping_(parts_, true),
        next_row_(parts_) {}

  void run() {
    seg_.groups.clear();
    seg_.any = false;
    seg_.head.clear();
    seg_.slices.clear();
    if (writing_) {
      table_ = Piece(job_.table.fd(), seg_.table_at, stream_buffer_size);
      ortogon_ = Piece(job_.ortogon.fd(), seg_.ortogon_at, stream_buffer_size);
      mates_rows_ = Piece(job_.mates.fd(), seg_.mates_at, stream_buffer_size);
    }
    if (open_blocks() && take_rows() && rows_beyond() && blocks_intact()) flush();
  }

 private:
  bool damaged_path(const std::string& path, const std::string& what) {
    seg_.why = path + " is damaged: " + what;
    return false;
  }
  bool damaged(const Shard_file& f, const std::string& what) { return damaged_path(f.path(), what); }
  bool unreadable(const Shard_file& f) {
    seg_.why = "Cannot read " + f.path() + ": " + f.reason();
    return false;
  }

  // Each shard's blocks that hold rows of the segment: from the last that
  // begins at or before its first position (the first block if none does)
  // to the last that begins before its end.
  bool open_blocks() {
    for (uint64_t s = 0; s < parts_; s++) {
      const std::vector<Shard_index::Entry>& e = job_.indexes[s].entries;
      auto begins_at_or_before = [&](uint64_t p) {  // blocks whose first position (from 0) is <= p
        return static_cast<size_t>(
            std::partition_point(e.begin(), e.end(),
                                 [p](const Shard_index::Entry& x) { return x.first <= p + 1; }) -
            e.begin());
      };
      const size_t first = std::max<size_t>(begins_at_or_before(seg_.from), 1) - 1;
      const size_t end = seg_.last ? e.size() : begins_at_or_before(seg_.to - 1);
      if (end <= first) continue;  // none of its rows is here
      std::vector<Shard_block> table_blocks, ortogon_blocks;
      for (size_t j = first; j < end; j++) {
        table_blocks.push_back(e[j].table);
        ortogon_blocks.push_back(e[j].ortogon);
      }
      to_file_end_[s] = end == e.size();
      opened_[s] = true;
      const std::string& folder = job_.shards[s].folder;
      if (!tables_[s].open(folder + "/" + result_name::table, first == 0 ? 0 : e[first - 1].table.end,
                           std::move(table_blocks), job_.read_buffer))
        return unreadable(tables_[s]);
      if (writing_ &&
          !ortogons_[s].open(folder + "/" + result_name::ortogon, first == 0 ? 0 : e[first - 1].ortogon.end,
                             std::move(ortogon_blocks), job_.read_buffer))
        return unreadable(ortogons_[s]);
      if (first == 0 && (!tables_[s].line(line_) || line_ + "\n" != census_table_header))
        return damaged(tables_[s], "no census table");
    }
    return true;
  }

  // Square p of the database, taken once by each pass: it sorts after
  // square p - 1, and, when writing, goes into the hash of its slice.
  bool in_order(const Shard_file& f, const Square& square, uint64_t p) {
    if (seg_.any) {
      const std::string fault = out_of_order(p + 1, seg_.last_square, square);
      if (!fault.empty()) return damaged(f, fault);
    }
    if (!seg_.any) seg_.first_square = square, seg_.first_table = f.path();
    seg_.any = true;
    seg_.last_square = square;
    if (!writing_) return true;
    const uint64_t slice = p / job_.hash_slice;
    if (slice == seg_.from / job_.hash_slice && seg_.from % job_.hash_slice != 0) {
      seg_.head.push_back(square);
    } else {
      if (p % job_.hash_slice == 0) seg_.slices.push_back({slice, fnv1a_basis});
      seg_.slices.back().second = fnv1a(square.data(), raz, seg_.slices.back().second);
    }
    return true;
  }

  // Shard s's row line_, of the square at position p (from 0), checked
  // and, with emit, written with its forms renumbered; its entry in
  // out_ortogon.txt read when writing, and written with emit.
  bool take_row(uint64_t s, uint64_t p, bool emit) {
    Shard_file& shard_table = tables_[s];
    std::string_view cell[7];
    auto at = [p] { return "the row of square " + std::to_string(p + 1); };
    Square square;
    uint64_t position = 0;
    bool ok = census_table_cells(line_, cell) && parse_written_decimal(cell[0], position) &&
              position == p + 1 && cell[1].size() == raz;
    for (int i = 0; ok && i < raz; i++) {
      const uint8_t d = static_cast<uint8_t>(cell[1][static_cast<size_t>(i)] - '0');
      ok = d <= 9;
      square[i] = d;
    }
    if (!ok || (cell[2] != "0" && cell[2] != "1") || (cell[2] == "1") != is_dlk(square))
      return damaged(shard_table, at());
    if (emit && !in_order(shard_table, square, p)) return false;
    if (cell[2] == "0") {
      if (!cell[3].empty() || !cell[4].empty() || !cell[5].empty() || !cell[6].empty())
        return damaged(shard_table, at());
      if (emit) {
        table_.put(line_);
        table_.put("\n");
        mates_.clear();
        store(square, -1);
      }
      return true;
    }
    uint64_t transversals = 0, mates = 0, best = 0;
    if (!parse_written_decimal(cell[3], transversals) || !parse_written_decimal(cell[4], mates) ||
        !(cell[5].empty() ? mates < 2 : parse_written_decimal(cell[5], best)))
      return damaged(shard_table, at());
    if (!renumber_forms(s, cell[6], mates, emit)) return damaged(shard_table, at());
    if (emit) {
      row_ += '\n';
      table_.put(row_);
    }
    // The entry is read into line_, which the cells view.
    if (emit && mates != 0) position_.assign(cell[0]), digits_.assign(cell[1]);
    if (!take_entry(s, p, square, mates, emit)) return false;
    if (emit) {
      // Its mates' rows of out_mates.tsv: their bytes when sizing, which
      // do not depend on the mates.
      for (uint64_t m = 0; m < mates; m++)
        if (writing_) {
          mates_writer_.row(text_, position_, m + 1, digits_, mates_[static_cast<size_t>(m)], forms_[m]);
          mates_rows_.put(text_);
        } else {
          mates_rows_.count(Mates_rows::bytes(position_, m + 1, forms_[m]));
        }
      put_in_group(square, mates);
      if (transversals <= INT32_MAX) store(square, static_cast<int32_t>(transversals));
    }
    return true;
  }

  // Square's result, its mates in mates_, on its way to the store, a batch
  // at a time.
  void store(const Square& square, int32_t transversals) {
    if (!writing_ || job_.store == nullptr) return;
    rows_.push_back({square, transversals, mates_});
    if (rows_.size() >= 4096) store_rows();
  }
  void store_rows() {
    if (job_.store != nullptr && !rows_.empty()) job_.store->add_rows(job_.trans_limit, rows_);
    rows_.clear();
  }

  // The row in line_ up to its forms, into row_, then its forms (shard
  // s's numbers in forms, mates of them) as the merged list numbers them;
  // with emit while writing, they are marked as named.  False when forms
  // are not mates numbers of shard s's forms.
  bool renumber_forms(uint64_t s, std::string_view forms, uint64_t mates, bool emit) {
    const std::vector<uint64_t>& global = job_.global[s];
    row_.assign(line_, 0, static_cast<size_t>(forms.data() - line_.data()));
    uint64_t listed = 0;
    forms_.clear();
    if (mates == 0) return forms.empty();
    for (size_t from = 0;;) {
      const size_t comma = forms.find(',', from);
      const std::string_view item =
          forms.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
      uint64_t k = 0;
      if (!parse_written_decimal(item, k) || k == 0 || k > global.size() || ++listed > mates) return false;
      if (listed > 1) row_ += ',';
      forms_.push_back(std::to_string(global[k - 1] + 1));
      row_ += forms_.back();
      if (writing_ && emit) job_.named[s][k - 1].store(true, std::memory_order_relaxed);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    return listed == mates;
  }

  // The entry in out_ortogon.txt of square, at position p with mates
  // mates, as shard s has it: counted, or when writing read, checked
  // (every mate a DLS orthogonal to square) and, with emit, written.
  bool take_entry(uint64_t s, uint64_t p, const Square& square, uint64_t mates, bool emit) {
    if (!writing_) {
      if (emit) ortogon_.count(ortogon_entry_bytes(mates));
      return true;
    }
    Shard_file& shard_ortogon = ortogons_[s];
    auto entry_damaged = [&] {
      return damaged(shard_ortogon, "the entry of square " + std::to_string(p + 1));
    };
    char own[raz_kvb];
    kvadrat_text(square, own);
    const std::string heading = ortogon_heading(mates);
    if (!shard_ortogon.line(line_) || !is_line(line_, heading) || !shard_ortogon.bytes(raz_kvb, block_) ||
        std::memcmp(block_.data(), own, raz_kvb) != 0)
      return entry_damaged();
    if (emit) {
      ortogon_.put(heading);
      ortogon_.put(block_);
    }
    Square mate;
    mates_.clear();
    for (uint64_t m = 1; m <= mates; m++) {
      const std::string mate_line = ortogon_mate_line(m);
      if (!shard_ortogon.line(line_) || !is_line(line_, mate_line) || !shard_ortogon.bytes(raz_kvb, block_) ||
          !square_of_block(block_, mate))
        return entry_damaged();
      if (!is_dlk(mate) || !are_orthogonal(square, mate))
        return damaged(shard_ortogon, "mate#" + std::to_string(m) + " of square " + std::to_string(p + 1) +
                                          " is not a DLS orthogonal to it");
      if (emit) {
        ortogon_.put(mate_line);
        ortogon_.put(block_);
      }
      mates_.push_back(mate);
    }
    return true;
  }

  // Square, of mates mates, counted in its group and, when writing, put
  // at its place in the group's file.
  void put_in_group(const Square& square, uint64_t mates) {
    seg_.groups[mates]++;
    if (!writing_) return;
    auto g = groups_.find(mates);
    if (g == groups_.end()) {
      const uint64_t at = seg_.group_at.count(mates) != 0 ? seg_.group_at.at(mates) : 0;
      const Merge_file& file = job_.group(mates);
      const int fd = file.fd();
      // A group whose file could not be made (or, merged for another
      // process, one it did not make) fails the segment's writing.
      if (fd < 0 && seg_.error == 0) seg_.error = file.error(), seg_.failed_file = result_name::group(mates);
      g = groups_.emplace(mates, Piece(fd, at * square_text_bytes(job_.layout), 1 << 16)).first;
    }
    g->second.put_square(square, job_.layout);
  }

  // Shard s's next row into next_row_[s], its position among the heads:
  // the rows before the segment, at the start of its first block, are
  // checked and passed over.
  bool peek(uint64_t s) {
    for (;;) {
      if (!tables_[s].line(next_row_[s])) return true;  // its end: its blocks are checked below
      const std::string_view r = next_row_[s];
      uint64_t position = 0;
      if (!parse_decimal(r.substr(0, r.find('\t')), position) || position == 0)
        return damaged(tables_[s], "a row without its position");
      if (!skipping_[s] || position - 1 >= seg_.from) {
        skipping_[s] = false;
        heads_.push({position - 1, s});
        return true;
      }
      line_.swap(next_row_[s]);
      if (!take_row(s, position - 1, false)) return false;
    }
  }

  // The segment's rows, position by position, each the next row of one
  // shard (of part p mod parts, for parts).
  bool take_rows() {
    for (uint64_t s = 0; s < parts_; s++)
      if (opened_[s] && !peek(s)) return false;
    if (seg_.from == 0) table_.put(census_table_header), mates_rows_.put(mates_table_header);
    const uint64_t end = std::min(seg_.to, job_.squares);
    for (uint64_t p = seg_.from; p < end; p++) {
      if ((p & 4095) == 0 && job_.stop.requested()) {
        seg_.stopped = true;
        return false;
      }
      if (heads_.empty() || heads_.top().first != p) {
        if (interleaved_)
          return damaged_path(job_.shards[p % parts_].folder + "/" + result_name::table,
                              "it ends before square " + std::to_string(p + 1));
        if (!heads_.empty() && heads_.top().first < p)
          return damaged(tables_[heads_.top().second],
                         "the row of square " + std::to_string(heads_.top().first + 1) + " is out of place");
        seg_.why = "Square " + std::to_string(p + 1) + " is in no shard";
        return false;
      }
      const uint64_t s = heads_.top().second;
      heads_.pop();
      if (!heads_.empty() && heads_.top().first == p) {
        seg_.why = "Square " + std::to_string(p + 1) + " is in two shards: " + job_.shards[s].folder +
                   " and " + job_.shards[heads_.top().second].folder;
        return false;
      }
      if (interleaved_ && s != p % parts_)
        return damaged(tables_[s], "the row of square " + std::to_string(p + 1));
      line_.swap(next_row_[s]);
      if (!peek(s) || !take_row(s, p, true)) return false;
    }
    return true;
  }

  // After the segment: none for the last; else the rows to the end of
  // each shard's last block, checked.
  bool rows_beyond() {
    if (seg_.last) {
      if (heads_.empty()) return true;
      return damaged(tables_[heads_.top().second],
                     "a row of square " + std::to_string(heads_.top().first + 1) + " beyond the database's " +
                         std::to_string(job_.squares));
    }
    for (; !heads_.empty(); heads_.pop()) {
      auto [p, s] = heads_.top();
      line_.swap(next_row_[s]);
      if (!take_row(s, p, false)) return false;
      for (uint64_t position = 0; tables_[s].line(line_); p = position - 1) {
        if (!parse_decimal(std::string_view(line_).substr(0, line_.find('\t')), position) || position == 0)
          return damaged(tables_[s], "a row without its position");
        if (position - 1 <= p)
          return damaged(tables_[s], "the row of square " + std::to_string(position) + " is out of place");
        if (!take_row(s, position - 1, false)) return false;
      }
    }
    return true;
  }

  // Every block read as its hash says.  One that is not goes into
  // seg.broken, told only when no segment found a fault in a row, as a
  // merge that reads each file whole tells it after the rows.
  bool blocks_intact() {
    for (uint64_t s = 0; s < parts_; s++) {
      if (!opened_[s]) continue;
      for (Shard_file* f : {&tables_[s], writing_ ? &ortogons_[s] : nullptr})
        if (f != nullptr && !f->intact(to_file_end_[s])) {
          seg_.broken = f->path() + " is damaged: not the file its manifest names";
          return false;
        }
    }
    return true;
  }

  // The segment's bytes, and its pieces flushed into the files: the first
  // failure names its file.
  void flush() {
    auto flushed = [&](Piece& piece, const std::string& name) {
      const int error = piece.flush();
      if (error != 0 && seg_.error == 0) seg_.error = error, seg_.failed_file = name;
    };
    seg_.table = table_.bytes();
    seg_.ortogon = ortogon_.bytes();
    seg_.mates = mates_rows_.bytes();
    flushed(table_, result_name::table);
    flushed(ortogon_, result_name::ortogon);
    flushed(mates_rows_, result_name::mates);
    for (auto& [mates, piece] : groups_) flushed(piece, result_name::group(mates));
    store_rows();
  }

  Merge_job& job_;
  Segment& seg_;
  const bool writing_;
  const uint64_t parts_;
  const bool interleaved_;
  std::vector<Shard_file> tables_, ortogons_;
  std::vector<bool> opened_, to_file_end_, skipping_;
  Piece table_, ortogon_, mates_rows_;
  std::map<uint64_t, Piece> groups_;
  std::string line_, block_, row_;
  // The row's forms as the merged list numbers them, its position and
  // digits, and its mates' rows of out_mates.tsv.
  std::vector<std::string> forms_;
  std::string position_, digits_, text_;
  Mates_rows mates_writer_;
  MateList mates_;  // the mates of the entry last read
  std::vector<Census_store::Row> rows_;
  std::vector<std::string> next_row_;
  using Head = std::pair<uint64_t, uint64_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads_;
};

void merge_segment(Merge_job& job, Segment& seg, bool writing) { Segment_merge(job, seg, writing).run(); }

// The shard's index, from its file or, for a shard of an earlier version
// without one, one block of each whole file.
bool read_index(const Found_shard& shard, Shard_index& index, std::string& why) {
  const std::map<std::string, Shard_manifest::File>& files = shard.manifest.files;
  const auto named = files.find(shard_index_name);
  if (named == files.end()) {
    Shard_index::Entry whole;
    whole.first = 1;
    whole.table = {files.at(result_name::table).bytes, files.at(result_name::table).hash};
    whole.ortogon = {files.at(result_name::ortogon).bytes, files.at(result_name::ortogon).hash};
    index.entries = {whole};
    return true;
  }
  Shard_file file;
  const std::string path = shard.folder + "/" + shard_index_name;
  if (!file.open(path, 0, {{named->second.bytes, named->second.hash}}, stream_buffer_size)) {
    why = "Cannot read " + path + ": " + file.reason();
    return false;
  }
  std::string text, reason;
  if (named->second.bytes > (uint64_t{1} << 30) || !file.bytes(named->second.bytes, text) ||
      !file.intact(true)) {
    why = path + " is damaged: not the file its manifest names";
    return false;
  }
  if (!Shard_index::parse(text, shard.manifest, index, reason)) {
    why = path + " is damaged: " + reason;
    return false;
  }
  return true;
}

// The first fault of the segments in a row, in database order (a
// segment's first square that does not sort after the last of the segment
// before among them), else the first block not as its hash says.
bool segments_fault(const std::vector<Segment>& segments, std::string& why) {
  const Segment* before = nullptr;
  for (const Segment& seg : segments) {
    if (before != nullptr && before->any && !before->stopped && seg.any) {
      const std::string fault = out_of_order(seg.from + 1, before->last_square, seg.first_square);
      if (!fault.empty()) {
        why = seg.first_table + " is damaged: " + fault;
        return true;
      }
    }
    if (!seg.why.empty()) {
      why = seg.why;
      return true;
    }
    before = &seg;
  }
  for (const Segment& seg : segments)
    if (!seg.broken.empty()) {
      why = seg.broken;
      return true;
    }
  return false;
}

// The checks of a whole writing pass, after its rows: every form of every
// shard is named by one of its rows, and the squares hash to the database
// the manifests name (each segment hashed the slices that begin in it, and
// kept the squares of one that began before it, which continue that
// slice's hash here, in order).  True, with why, at the first that fails.
bool contents_fault(const Merge_job& job, const std::vector<Segment>& segments, std::string& why) {
  const bool one_hash = job.hash_slice == UINT64_MAX;
  std::vector<uint64_t> hashes(one_hash ? 1 : survey_slices(job.squares), fnv1a_basis);
  for (const Segment& seg : segments) {
    if (!seg.head.empty()) {
      uint64_t& h = hashes[seg.from / job.hash_slice];
      for (const Square& square : seg.head) h = fnv1a(square.data(), raz, h);
    }
    for (const auto& [slice, hash] : seg.slices) hashes[slice] = hash;
  }
  for (size_t s = 0; s < job.shards.size(); s++)
    for (size_t k = 0; k < job.global[s].size(); k++)
      if (!job.named[s][k].load(std::memory_order_relaxed)) {
        why = job.shards[s].folder + "/" + result_name::mate_forms + " is damaged: form " +
              std::to_string(k + 1) + " is named by none of its rows";
        return true;
      }
  const uint64_t name = one_hash ? hashes[0] : database_hash(hashes, job.squares);
  if (name != job.shards.front().manifest.database) {
    why = "The shards' squares are not those of the database their manifests name";
    return true;
  }
  return false;
}

// Runs merge_segment on every segment, on threads threads.
// The descriptors kept for what a merge opens beside the segments' shard
// files: the result files it writes (a group a file), the store, the
// folder's lock, the manifest, and the libraries' own.
constexpr uint64_t files_beside_segments = 64;

// The segments merged at once, at most threads: each holds two files of
// every shard open, and together they stay within the descriptors the
// process may still open, so that a merge of many shards on many threads
// runs (more slowly) rather than fail for want of descriptors.  One at
// least: a merge that cannot open one segment's files says so.
unsigned segments_at_once(unsigned threads, uint64_t shards) {
  const uint64_t left = open_files_left();
  const uint64_t room = left > files_beside_segments ? left - files_beside_segments : 0;
  return static_cast<unsigned>(std::clamp<uint64_t>(room / (2 * std::max<uint64_t>(shards, 1)), 1, threads));
}

void merge_segments(Merge_job& job, std::vector<Segment>& segments, bool writing, unsigned threads) {
  side_by_side(segments.size(), segments_at_once(threads, job.shards.size()), [&](const Take_task& take) {
    for (size_t k; take(k);) merge_segment(job, segments[k], writing);
  });
}

}  // namespace

Exit merge_shards(const std::vector<std::string>& folders, const Result_folder& output, Stop& stop,
                  const Merge_output& out, std::string& why) {
  Merge_job job(output, stop);
  std::vector<Found_shard>& shards = job.shards;
  if (!find_shards(folders, shards, why) || !check_shards(shards, why)) return Exit::failed;
  if (exists(output.path(shard_manifest_name))) {
    why = "The output folder " + output.name() + " is a shard; merge into another folder";
    return Exit::failed;
  }
  const uint64_t parts = shards.size(), squares = shards.front().manifest.squares;
  const Layout layout = shards.front().manifest.layout;
  job.squares = squares;
  job.layout = layout;
  job.trans_limit = shards.front().manifest.trans_limit;
  job.indexes.resize(parts);
  bool indexed = true;
  for (uint64_t s = 0; s < parts; s++) {
    if (!read_index(shards[s], job.indexes[s], why)) return Exit::failed;
    indexed = indexed && shards[s].manifest.files.count(shard_index_name) != 0;
  }
  Result_commit commit(output, stop);
  if (out.files && !commit.lock()) return commit.stopped() ? stop.exit_code() : Exit::failed;
  if (out.store) job.store = out.store();
  auto damaged = [&](const Shard_file& f, const std::string& what) {
    why = f.path() + " is damaged: " + what;
    return Exit::failed;
  };

  // The forms: each shard's sorted forms merged into one sorted list
  // without repeats; each shard's form k becomes the list's form global[k].
  Merge_file forms_out;
  if (out.files && !forms_out.open(output, result_name::mate_forms))
    commit.fail(result_name::mate_forms, errno);
  std::vector<std::vector<uint64_t>>& global = job.global;
  global.resize(parts);
  uint64_t forms = 0;
  if (commit.going()) {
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
      const Shard_manifest::File& f = shards[s].manifest.files[result_name::mate_forms];
      if (!in[s].open(shards[s].folder + "/" + result_name::mate_forms, 0, {{f.bytes, f.hash}},
                      stream_buffer_size)) {
        why = "Cannot read " + in[s].path() + ": " + in[s].reason();
        return Exit::failed;
      }
      if (!advance(s)) return damaged(in[s], "not the sorted forms a census writes");
    }
    Piece forms_piece(forms_out.fd(), 0, stream_buffer_size);
    Square last{};
    while (!next.empty() && commit.going()) {
      const auto [form, s] = next.top();
      next.pop();
      if (forms == 0 || last != form) {
        forms_piece.put_square(form, layout);
        last = form;
        forms++;
      }
      global[s].push_back(forms - 1);
      if (!advance(s)) return damaged(in[s], "not the sorted forms a census writes");
    }
    for (uint64_t s = 0; s < parts && commit.going(); s++)
      if (!in[s].intact(true)) return damaged(in[s], "not the file its manifest names");
    forms_out.failed(forms_piece.flush());
  }

  // The rows, in database order, in segments of positions merged side by
  // side.  Each shard's rows ascend; the row of square p is the next row of
  // one shard (of part p mod parts, for parts).  With several segments, a
  // first pass sizes each segment's share of every file, so that each
  // writes at its own place.
  if (out.files && !job.table.open(output, result_name::table)) commit.fail(result_name::table, errno);
  if (out.files && !job.ortogon.open(output, result_name::ortogon)) commit.fail(result_name::ortogon, errno);
  if (out.files && !job.mates.open(output, result_name::mates)) commit.fail(result_name::mates, errno);
  const unsigned threads = std::max(1u, out.threads);
  const uint64_t least = uint64_t{1} << 16;  // squares a segment, at least, unless asked
  uint64_t count = out.segments != 0                     ? out.segments
                   : threads > 1 && squares >= 2 * least ? std::min<uint64_t>(4 * threads, squares / least)
                                                         : 1;
  // A shard without an index is read whole; a database named by one hash
  // of all its squares is hashed in one pass.
  const bool sliced = shards.front().manifest.sliced_hash;
  if (!indexed || !sliced || squares == 0) count = 1;
  count = std::min(count, std::max<uint64_t>(squares, 1));
  job.hash_slice = sliced ? survey_slice_squares : UINT64_MAX;
  job.named.resize(parts);
  for (uint64_t s = 0; s < parts; s++) job.named[s].reset(new std::atomic<bool>[global[s].size()]());
  job.read_buffer = std::clamp<size_t>((size_t{32} << 20) / (parts * std::min<uint64_t>(count, threads)),
                                       size_t{64} << 10, stream_buffer_size);
  std::vector<Segment> segments(count);
  for (uint64_t k = 0; k < count; k++) {
    // The merge's own segments begin on the hash's slices, so that no
    // segment keeps squares for the hash of a slice it shares.
    auto bound = [&](uint64_t i) {
      const uint64_t at = squares / count * i + std::min(i, squares % count);
      return out.segments != 0 ? at : at - at % survey_slice_squares;
    };
    segments[k].from = bound(k);
    segments[k].to = k + 1 < count ? bound(k + 1) : UINT64_MAX;
    segments[k].last = k + 1 == count;
  }
  // Without files the sizing pass alone counts the groups.
  if (commit.going() && (count > 1 || !out.files)) {
    merge_segments(job, segments, false, threads);
    if (segments_fault(segments, why)) return Exit::failed;
    if (!out.files) {
      if (stop.requested()) return stop.exit_code();
      std::map<uint64_t, uint64_t> group_sizes;
      for (const Segment& seg : segments)
        for (const auto& [mates, n] : seg.groups) group_sizes[mates] += n;
      out.report(census_report(squares, group_sizes, forms));
      return Exit::done;
    }
    uint64_t table = 0, ortogon = 0, mates = 0;
    std::map<uint64_t, uint64_t> group;
    for (Segment& seg : segments) {
      seg.table_at = table, seg.ortogon_at = ortogon, seg.mates_at = mates, seg.group_at = group;
      table += seg.table, ortogon += seg.ortogon, mates += seg.mates;
      for (const auto& [mates, n] : seg.groups) group[mates] += n;
    }
  }
  std::map<uint64_t, uint64_t> group_sizes;
  if (commit.going() && !stop.requested()) {
    merge_segments(job, segments, true, threads);
    if (segments_fault(segments, why)) return Exit::failed;
    if (!stop.requested() && contents_fault(job, segments, why)) return Exit::failed;
    for (const Segment& seg : segments) {
      if (seg.error != 0) commit.fail(seg.failed_file, seg.error);
      for (const auto& [mates, n] : seg.groups) group_sizes[mates] += n;
    }
  }
  if (stop.requested()) return stop.exit_code();

  // The report, as the census of the whole database gives it (not after a
  // file failed: its counts are those of part of the rows).
  if (commit.going()) {
    out.report(census_report(squares, group_sizes, forms));
  }

  job.ortogon.finish(commit);
  std::set<uint32_t> group_numbers;
  for (auto& [n, file] : job.groups) {
    file->finish(commit);
    group_numbers.insert(static_cast<uint32_t>(n));
  }
  forms_out.finish(commit);
  job.table.finish(commit);
  job.mates.finish(commit);
  // What made the files, with their sizes and hashes, read back on the
  // merge's threads.
  if (out.manifest && commit.going()) {
    Census_manifest m = out.manifest();
    const Shard_manifest& shard = shards.front().manifest;
    m.build = shard.build;
    m.database_hash = shard.sliced_hash ? shard.database : 0;
    m.squares = squares;
    m.trans_limit = shard.trans_limit;
    std::vector<Written_file> files;
    files = commit.hash_written(threads);
    commit.write(result_name::census_manifest, [&](std::ostream& os) { os << m.text(files); });
  }
  if (!commit.commit(&group_numbers, out.after_file))
    return commit.stopped() ? stop.exit_code() : Exit::failed;
  return Exit::done;
}
