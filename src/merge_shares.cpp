// The ranks' shares merged where they are held (merge.h tells the steps).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "census.h"
#include "census_results.h"
#include "merge.h"
#include "merge_file.h"
#include "record.h"
#include "result_files.h"
#include "safe_file.h"
#include "side_by_side.h"
#include "stop.h"

namespace {

// Requests and answers as bytes: texts, counts and squares, read as
// untrusted, every count held to what is left of the message.

// A count of things of at least least bytes each that the rest can hold.
bool get_count(const char*& p, const char* end, uint64_t least, uint64_t& n) {
  return get(p, end, n) && n <= static_cast<uint64_t>(end - p) / least;
}
void put_text(std::string& out, const std::string& text) {
  put<uint64_t>(out, text.size());
  out += text;
}
bool get_text(const char*& p, const char* end, std::string& text) {
  uint64_t n = 0;
  if (!get_count(p, end, 1, n)) return false;
  text.assign(p, static_cast<size_t>(n));
  p += n;
  return true;
}
void put_counts(std::string& out, const std::map<uint64_t, uint64_t>& counts) {
  put<uint64_t>(out, counts.size());
  for (const auto& [key, n] : counts) put(out, key), put(out, n);
}
bool get_counts(const char*& p, const char* end, std::map<uint64_t, uint64_t>& counts) {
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
void put_cells(std::string& out, const Square& square) { out.append(square.begin(), square.end()); }
bool get_cells(const char*& p, const char* end, Square& square) {
  if (end - p < raz) return false;
  for (int i = 0; i < raz; i++) {
    square[i] = static_cast<uint8_t>(p[i]);
    if (square[i] > 9) return false;
  }
  p += raz;
  return true;
}
// An answer's head: whether the holder could take the request (else why
// not), then the number of things it answers, which must be its share.
void put_answer_head(std::string& answer, bool ok, const std::string& why, uint64_t n) {
  put<uint8_t>(answer, ok ? 1 : 0);
  put_text(answer, why);
  if (ok) put(answer, n);
}

// A request's first byte.
enum : uint8_t {
  share_forms = 16,
  share_numbers = 17,
  share_sizes = 18,
  share_writing = 19,
  share_sync = 20
};

// Forms a share sends at a time, and form numbers told at a time, unless
// asked: under a megabyte a holder in all, in messages far below 2 GB.
constexpr uint64_t forms_at_once = uint64_t{1} << 18;
constexpr uint64_t numbers_at_once = uint64_t{1} << 24;
// The most squares of a stretch (a longer run is cut), and the bytes of
// the files a window of the writing takes at least (a megabyte a holder at
// least): a window's bytes come back to this process to be hashed, so that
// it holds a window at a time.
constexpr uint64_t most_squares = 4096;
constexpr uint64_t window_bytes = uint64_t{8} << 20;

// What a stretch (a run of consecutive positions of one share) holds of
// each result file: its bytes in the table, out_ortogon.txt and
// out_mates.tsv, and its DLS by their number of mates.
struct Stretch_bytes {
  uint64_t table = 0, ortogon = 0, mates = 0;
  std::map<uint64_t, uint64_t> groups;
  bool operator==(const Stretch_bytes& o) const {
    return table == o.table && ortogon == o.ortogon && mates == o.mates && groups == o.groups;
  }
};

void put_bytes(std::string& out, const Stretch_bytes& b) {
  put(out, b.table), put(out, b.ortogon), put(out, b.mates);
  put_counts(out, b.groups);
}
bool get_bytes(const char*& p, const char* end, Stretch_bytes& b) {
  return get(p, end, b.table) && get(p, end, b.ortogon) && get(p, end, b.mates) &&
         get_counts(p, end, b.groups);
}

// ---------------------------------------------------------------------------
// A holder's side.

// The stretches of a share: its runs of consecutive positions, cut into
// stretches of at most most squares, made on the first request that names
// most and kept for the others (every window asks again).
const std::vector<std::pair<size_t, size_t>>& stretches_of(Share& share, uint64_t most) {
  if (share.stretch_most == most) return share.stretches;
  share.stretches.clear();
  const std::vector<uint64_t>& positions = share.positions;
  for (size_t i = 0; i < positions.size(); i++)
    if (i > 0 && positions[i] == positions[i - 1] + 1 && share.stretches.back().second < most)
      share.stretches.back().second++;
    else
      share.stretches.push_back({i, 1});
  share.stretch_most = most;
  return share.stretches;
}

// A stretch's bytes of each file, as written.
struct Stretch_text {
  std::string table, ortogon, mates;
  std::map<uint64_t, std::string> groups;
};

// The rows of the share's squares first .. first + count - 1: their bytes
// counted, and with text formatted into it.  False once the stop came.
bool stretch_rows(const Share& share, size_t first, size_t count, Layout layout, Mates_rows& writer,
                  Stop& stop, Stretch_bytes& bytes, Stretch_text* text) {
  const Census_results& results = *share.results;
  const uint64_t* numbers = share.numbers.data();
  std::string row, entry, position, digits, form;
  bytes = {};
  auto put = [](std::string* to, uint64_t& counted, std::string_view s) {
    counted += s.size();
    if (to != nullptr) to->append(s);
  };
  const bool writing = text != nullptr;
  if (share.positions[first] == 0) {
    put(writing ? &text->table : nullptr, bytes.table, census_table_header);
    put(writing ? &text->mates : nullptr, bytes.mates, mates_table_header);
  }
  for (size_t i = first; i < first + count; i++) {
    if (((i - first) & 4095) == 4095 && stop.requested()) return false;
    row.clear();
    append_census_row(row, results, i, share.positions[i], numbers);
    put(writing ? &text->table : nullptr, bytes.table, row);
    if (results.transversals(i) < 0) continue;
    const Squares_view mates = results.mates(i);
    if (writing) {
      const size_t at = text->ortogon.size();
      append_ortogon_entry(text->ortogon, results, i);
      bytes.ortogon += text->ortogon.size() - at;
    } else {
      bytes.ortogon += ortogon_entry_bytes(mates.size());
    }
    if (mates.size() > 0) {
      position = std::to_string(share.positions[i] + 1);
      if (writing) digits = square_digits(results.square(i));
      for (size_t m = 0; m < mates.size(); m++) {
        form = std::to_string(numbers[results.mate_form_index(i, m)] + 1);
        if (writing) {
          writer.row(entry, position, m + 1, digits, mates[m], form);
          put(&text->mates, bytes.mates, entry);
        } else {
          bytes.mates += Mates_rows::bytes(position, m + 1, form);
        }
      }
    }
    bytes.groups[mates.size()]++;
    if (writing) {
      char block[raz_kvb];
      square_text(results.square(i), layout, block);
      text->groups[mates.size()].append(block, square_text_bytes(layout));
    }
  }
  return true;
}

// The tail every answer about stretches ends with: the first write that
// failed (its file and errno) and whether a stop cut the stretches short.
void put_tail(std::string& answer, const std::string& failed_file, int32_t error, bool stopped) {
  put_text(answer, failed_file);
  put<int32_t>(answer, error);
  put<uint8_t>(answer, stopped ? 1 : 0);
}
bool get_tail(const char*& p, const char* end, std::string& failed_file, int32_t& error, bool& stopped) {
  uint8_t s = 0;
  if (!get_text(p, end, failed_file) || !get(p, end, error) || !get(p, end, s) || s > 1) return false;
  stopped = s != 0;
  return true;
}

// The result files a holder writes into, made by the merging process: by
// name (a group by its file's name), where they are.
using Files_at = std::vector<std::pair<std::string, std::string>>;
bool get_files(const char*& p, const char* end, Files_at& files) {
  uint64_t n = 0;
  if (!get_count(p, end, 16, n)) return false;
  files.resize(static_cast<size_t>(n));
  for (auto& [name, path] : files)
    if (!get_text(p, end, name) || !get_text(p, end, path)) return false;
  return true;
}

// The sizes of every stretch of the share, on threads threads.
void size_stretches(Share& share, uint64_t most, unsigned threads, Stop& stop, std::string& answer) {
  const std::vector<std::pair<size_t, size_t>>& stretches = stretches_of(share, most);
  std::vector<Stretch_bytes> bytes(stretches.size());
  std::atomic<bool> stopped{false};
  side_by_side(stretches.size(), std::max(1u, threads), [&](const Take_task& take) {
    Mates_rows writer;
    for (size_t k; take(k);)
      if (!stopped.load() && !stretch_rows(share, stretches[k].first, stretches[k].second, Layout::blocks,
                                           writer, stop, bytes[k], nullptr))
        stopped = true;
  });
  put_answer_head(answer, true, "", stretches.size());
  for (size_t k = 0; k < stretches.size(); k++) {
    put<uint64_t>(answer, share.positions[stretches[k].first]);
    put<uint64_t>(answer, stretches[k].second);
    put_bytes(answer, bytes[k]);
  }
  put_tail(answer, "", 0, stopped.load());
}

// The stretches asked (by their numbers, each with its places in the
// files), formatted on threads threads and written at their places into
// files; their bytes, and the bytes themselves, into the answer, for the
// merging process to hash.
void write_stretches(Share& share, uint64_t most, Layout layout, const Files_at& files,
                     const std::vector<std::pair<uint64_t, Stretch_bytes>>& asked, unsigned threads,
                     Stop& stop, std::string& answer) {
  const std::vector<std::pair<size_t, size_t>>& stretches = stretches_of(share, most);
  // Each file opened once for all the stretches asked, and closed after
  // them: a close puts what was written where every node sees it (a sync
  // request follows the last of them).
  std::map<std::string, int> fds;
  std::string failed_file;
  int error = 0;
  for (const auto& [name, path] : files) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && error == 0) error = errno, failed_file = name;
    fds[name] = fd;
  }
  std::vector<Stretch_bytes> bytes(asked.size());
  std::vector<Stretch_text> texts(asked.size());
  std::vector<std::string> failed_files(asked.size());
  std::vector<int> errors(asked.size(), 0);
  std::atomic<bool> stopped{false};
  // Each stretch formatted and written by one thread.
  side_by_side(error != 0 ? 0 : asked.size(), std::max(1u, threads), [&](const Take_task& take) {
    Mates_rows writer;
    for (size_t k; take(k);) {
      const auto& [first, count] = stretches[static_cast<size_t>(asked[k].first)];
      if (stopped.load() || !stretch_rows(share, first, count, layout, writer, stop, bytes[k], &texts[k])) {
        stopped = true;
        continue;
      }
      const Stretch_bytes& at = asked[k].second;
      auto write = [&](const std::string& name, const std::string& text, uint64_t offset) {
        if (text.empty() || errors[k] != 0) return;
        auto fd = fds.find(name);
        // A file the merging process did not make fails the stretch.
        const int e = fd == fds.end() ? ENOENT : pwrite_all(fd->second, text.data(), text.size(), offset);
        if (e != 0) errors[k] = e, failed_files[k] = name;
      };
      write(result_name::table, texts[k].table, at.table);
      write(result_name::ortogon, texts[k].ortogon, at.ortogon);
      write(result_name::mates, texts[k].mates, at.mates);
      for (const auto& [mates, text] : texts[k].groups) {
        auto place = at.groups.find(mates);
        write(result_name::group(mates), text,
              (place != at.groups.end() ? place->second : 0) * square_text_bytes(layout));
      }
    }
  });
  for (size_t k = 0; k < asked.size() && error == 0; k++)
    if (errors[k] != 0) error = errors[k], failed_file = failed_files[k];
  for (const auto& [name, fd] : fds)
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno, failed_file = name;
  // Every stretch's sizes, then every stretch's bytes in the same order,
  // copied into place side by side.
  put_answer_head(answer, true, "", asked.size());
  for (size_t k = 0; k < asked.size(); k++) put_bytes(answer, bytes[k]);
  std::vector<size_t> at(asked.size() + 1, answer.size());
  for (size_t k = 0; k < asked.size(); k++) {
    size_t n = texts[k].table.size() + texts[k].ortogon.size() + texts[k].mates.size();
    for (const auto& [mates, text] : texts[k].groups) n += text.size();
    at[k + 1] = at[k] + n;
  }
  answer.resize(at.back());
  side_by_side(asked.size(), std::max(1u, threads), [&](const Take_task& take) {
    for (size_t k; take(k);) {
      char* to = &answer[at[k]];
      for (const std::string* text : {&texts[k].table, &texts[k].ortogon, &texts[k].mates})
        to = std::copy(text->begin(), text->end(), to);
      for (const auto& [mates, text] : texts[k].groups) to = std::copy(text.begin(), text.end(), to);
    }
  });
  put_tail(answer, failed_file, error, stopped.load());
}

// Every file synced: what the holder wrote is on its way to the disk
// before the merging process puts the files in place.
void sync_files(const Files_at& files, std::string& answer) {
  // Side by side: each file's sync waits for the disk.
  std::vector<int> errors(files.size(), 0);
  side_by_side(files.size(), static_cast<unsigned>(files.size()), [&](const Take_task& take) {
    for (size_t k; take(k);) {
      const int fd = ::open(files[k].second.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) errors[k] = errno;
      if (fd >= 0) ::close(fd);
    }
  });
  std::string failed_file;
  int error = 0;
  for (size_t k = 0; k < files.size() && error == 0; k++)
    if (errors[k] != 0) error = errors[k], failed_file = files[k].first;
  put_answer_head(answer, true, "", 0);
  put_tail(answer, failed_file, error, false);
}

}  // namespace

bool answer_share_request(const std::string& request, Share& share, Stop& stop, unsigned threads,
                          std::string& answer) {
  answer.clear();
  const char* p = request.data();
  const char* const end = p + request.size();
  uint8_t kind = 0;
  if (!get(p, end, kind)) return false;
  const Census_results& results = *share.results;
  const SquareSet& forms = results.forms();
  switch (kind) {
    case share_forms: {
      uint64_t from = 0, count = 0;
      if (!get(p, end, from) || !get(p, end, count) || p != end) return false;
      const uint64_t n = from < forms.size() ? std::min<uint64_t>(count, forms.size() - from) : 0;
      put_answer_head(answer, true, "", n);
      for (uint64_t k = from; k < from + n; k++) put_cells(answer, forms.begin()[static_cast<ptrdiff_t>(k)]);
      return true;
    }
    case share_numbers: {
      uint64_t from = 0, n = 0;
      if (!get(p, end, from) || !get_count(p, end, 8, n) || from != share.numbers.size() ||
          forms.size() - from < n)
        return false;
      for (uint64_t k = 0; k < n; k++) {
        uint64_t number = 0;
        get(p, end, number);
        share.numbers.push_back(number);
      }
      if (p != end) return false;
      put_answer_head(answer, true, "", n);
      return true;
    }
    case share_sizes:
    case share_writing: {
      if (share.numbers.size() != forms.size())
        return put_answer_head(answer, false, "a share was asked for its rows before its forms' numbers", 0),
               true;
      uint64_t most = 0;
      if (!get(p, end, most) || most == 0) return false;
      if (kind == share_sizes) {
        if (p != end) return false;
        size_stretches(share, most, threads, stop, answer);
        return true;
      }
      uint8_t lines = 0;
      Files_at files;
      uint64_t n = 0;
      if (!get(p, end, lines) || lines > 1 || !get_files(p, end, files) || !get_count(p, end, 40, n))
        return false;
      const uint64_t stretches = stretches_of(share, most).size();
      std::vector<std::pair<uint64_t, Stretch_bytes>> asked(static_cast<size_t>(n));
      for (auto& [k, at] : asked)
        if (!get(p, end, k) || k >= stretches || !get_bytes(p, end, at)) return false;
      if (p != end) return false;
      write_stretches(share, most, lines != 0 ? Layout::lines : Layout::blocks, files, asked, threads, stop,
                      answer);
      return true;
    }
    case share_sync: {
      Files_at files;
      if (!get_files(p, end, files) || p != end) return false;
      sync_files(files, answer);
      return true;
    }
    default: return false;
  }
}

namespace {

// ---------------------------------------------------------------------------
// The merging process's side.

// A stretch as a holder told it: its holder, its place among the holder's
// stretches, its first position and squares, and its bytes.
struct Told_stretch {
  unsigned holder = 0;
  uint64_t index = 0, first = 0, count = 0;
  Stretch_bytes bytes, at;
};

class Shares_merge {
 public:
  Shares_merge(const Result_folder& output, Stop& stop, const Share_merge& how, std::string& why)
      : output_(output), stop_(stop), how_(how), why_(why), commit_(output, stop), numbers_(how.holders) {}

  Exit run();

 private:
  bool damaged(const std::string& what) {
    why_ = "a damaged answer to a merge of shares: " + what;
    return false;
  }
  // An answer's head up to its count: false, with why, when the holder
  // could not take the request (its own line) or the head is damaged.
  bool head(const char*& p, const char* end) {
    uint8_t ok = 0;
    std::string theirs;
    if (!get(p, end, ok) || !get_text(p, end, theirs)) return damaged("its head");
    if (ok == 0) return why_ = theirs, false;
    return true;
  }
  // ... with the count of what it answers, which must be expected.
  bool head(const char*& p, const char* end, uint64_t expected, const std::string& what) {
    uint64_t n = 0;
    if (!head(p, end)) return false;
    if (!get(p, end, n) || n != expected) return damaged(what);
    return true;
  }
  // One request to every holder that has one, the answers in their place.
  bool pass(std::vector<std::string>& requests) {
    how_.send(requests);
    return answers(requests);
  }
  // The answers to the requests sent before, in their place.
  bool answers(std::vector<std::string>& requests) {
    if (!how_.receive(requests, why_)) {
      if (why_.empty()) why_ = "the shares' holders cannot take the merge";
      return false;
    }
    return true;
  }
  bool merge_forms();
  bool tell_numbers();
  bool size_stretches();
  bool write_stretches();
  Exit finish();

  const Result_folder& output_;
  Stop& stop_;
  const Share_merge& how_;
  std::string& why_;
  Result_commit commit_;
  Merge_file forms_out_, table_, ortogon_, mates_;
  std::map<uint64_t, std::unique_ptr<Merge_file>> groups_;
  uint64_t forms_ = 0;
  std::vector<std::vector<uint64_t>> numbers_;  // holder h's form k is form numbers_[h][k]
  std::vector<Told_stretch> stretches_;         // in database order
  std::map<uint64_t, uint64_t> group_sizes_;
  // Each file's bytes and hash, as they were written.
  struct Hashed_file {
    uint64_t bytes = 0;
    Xxh64 hash;
  };
  std::map<std::string, Hashed_file> hashes_;

  uint64_t stretch_squares() const { return how_.stretch_squares != 0 ? how_.stretch_squares : most_squares; }
};

// The holders' sorted forms merged into one sorted list without repeats,
// written into out_kf_mates.txt, each holder's form k numbered by its
// place in it.  Each holder sends a chunk at a time, asked for the next
// once the merge has taken the last of the one before.
bool Shares_merge::merge_forms() {
  const unsigned holders = how_.holders;
  const uint64_t chunk =
      how_.forms_chunk != 0 ? how_.forms_chunk : std::max<uint64_t>(1024, forms_at_once / holders);
  std::vector<std::vector<Square>> held(holders);
  std::vector<size_t> next(holders, 0);
  std::vector<bool> ended(holders, false);
  // Asks every holder in asking for its next chunk.
  auto ask = [&](const std::vector<unsigned>& asking) {
    std::vector<std::string> requests(holders);
    for (unsigned h : asking) {
      put<uint8_t>(requests[h], share_forms);
      put<uint64_t>(requests[h], numbers_[h].size());  // the forms it has sent, all taken
      put<uint64_t>(requests[h], chunk);
    }
    if (!pass(requests)) return false;
    for (unsigned h : asking) {
      const char* p = requests[h].data();
      const char* const end = p + requests[h].size();
      uint64_t n = 0;
      if (!head(p, end)) return false;
      if (!get(p, end, n) || n > chunk || static_cast<uint64_t>(end - p) != n * raz)
        return damaged("the forms of a share");
      held[h].resize(static_cast<size_t>(n));
      next[h] = 0;
      for (Square& f : held[h])
        if (!get_cells(p, end, f)) return damaged("the forms of a share");
      ended[h] = n < chunk;
    }
    return true;
  };
  std::vector<unsigned> all;
  for (unsigned h = 0; h < holders; h++) all.push_back(h);
  if (!ask(all)) return false;
  Piece out(forms_out_.fd(), 0, stream_buffer_size);
  using Entry = std::pair<Square, unsigned>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heads;
  std::vector<Square> last_of(holders);
  for (unsigned h = 0; h < holders; h++)
    if (!held[h].empty()) heads.push({held[h][0], h});
  Square last{};
  Hashed_file& forms_hash = hashes_[result_name::mate_forms];
  while (!heads.empty()) {
    if ((forms_ & 65535) == 0 && stop_.requested()) return false;
    const auto [form, h] = heads.top();
    heads.pop();
    if (!numbers_[h].empty() && !SquareLess()(last_of[h], form)) return damaged("forms not ascending");
    last_of[h] = form;
    if (forms_ == 0 || last != form) {
      if (how_.files) {
        char block[raz_kvb];
        square_text(form, how_.layout, block);
        const std::string_view text(block, square_text_bytes(how_.layout));
        out.put(text);
        forms_hash.hash.add(text.data(), text.size());
        forms_hash.bytes += text.size();
      }
      last = form;
      forms_++;
    }
    numbers_[h].push_back(forms_ - 1);
    if (++next[h] == held[h].size() && !ended[h] && !ask({h})) return false;
    if (next[h] < held[h].size()) heads.push({held[h][next[h]], h});
  }
  forms_out_.failed(out.flush());
  return true;
}

// Each holder told its forms' places in the merged list, in messages of
// numbers_at_once at most.
bool Shares_merge::tell_numbers() {
  const unsigned holders = how_.holders;
  std::vector<uint64_t> told(holders, 0), sent(holders, 0);
  for (;;) {
    std::vector<std::string> requests(holders);
    bool any = false;
    for (unsigned h = 0; h < holders; h++) {
      sent[h] = std::min<uint64_t>(numbers_at_once, numbers_[h].size() - told[h]);
      if (sent[h] == 0) continue;
      put<uint8_t>(requests[h], share_numbers);
      put<uint64_t>(requests[h], told[h]);
      put<uint64_t>(requests[h], sent[h]);
      requests[h].append(reinterpret_cast<const char*>(numbers_[h].data() + told[h]),
                         sent[h] * sizeof(uint64_t));
      told[h] += sent[h];
      any = true;
    }
    if (!any) return true;
    if (!pass(requests)) return false;
    for (unsigned h = 0; h < holders; h++) {
      if (sent[h] == 0) continue;
      const char* p = requests[h].data();
      const char* const end = p + requests[h].size();
      if (!head(p, end, sent[h], "its forms' numbers")) return false;
      if (p != end) return damaged("its forms' numbers");
    }
  }
}

// Every holder's stretches and their bytes: together they hold every
// square of the database once; placed one after another in database
// order.
bool Shares_merge::size_stretches() {
  const unsigned holders = how_.holders;
  std::vector<std::string> requests(holders);
  for (std::string& r : requests) put<uint8_t>(r, share_sizes), put<uint64_t>(r, stretch_squares());
  if (!pass(requests)) return false;
  for (unsigned h = 0; h < holders; h++) {
    const char* p = requests[h].data();
    const char* const end = p + requests[h].size();
    uint64_t n = 0;
    if (!head(p, end)) return false;
    if (!get_count(p, end, 48, n)) return damaged("its stretches");
    uint64_t before = 0;
    for (uint64_t k = 0; k < n; k++) {
      Told_stretch s;
      s.holder = h, s.index = k;
      if (!get(p, end, s.first) || !get(p, end, s.count) || !get_bytes(p, end, s.bytes))
        return damaged("a stretch");
      // A holder's stretches ascend, each of one square at least and of
      // no more than asked.
      if (s.count == 0 || s.count > stretch_squares() || s.first < before || s.first >= how_.squares ||
          how_.squares - s.first < s.count)
        return damaged("a stretch");
      before = s.first + s.count;
      stretches_.push_back(std::move(s));
    }
    std::string failed;
    int32_t error = 0;
    bool stopped = false;
    if (!get_tail(p, end, failed, error, stopped) || p != end) return damaged("its end");
    if (stopped) stop_.request(Stop_reason::other_process, SIGTERM);
  }
  if (stop_.requested()) return false;
  std::sort(stretches_.begin(), stretches_.end(),
            [](const Told_stretch& a, const Told_stretch& b) { return a.first < b.first; });
  uint64_t position = 0;
  for (const Told_stretch& s : stretches_) {
    if (s.first != position) {
      why_ = s.first > position ? "Square " + std::to_string(position + 1) + " is in no share"
                                : "Square " + std::to_string(s.first + 1) + " is in two shares";
      return false;
    }
    position += s.count;
  }
  if (position != how_.squares) {
    why_ = "Square " + std::to_string(position + 1) + " is in no share";
    return false;
  }
  Stretch_bytes at;
  for (Told_stretch& s : stretches_) {
    s.at = at;
    at.table += s.bytes.table, at.ortogon += s.bytes.ortogon, at.mates += s.bytes.mates;
    for (const auto& [mates, n] : s.bytes.groups) at.groups[mates] += n;
  }
  group_sizes_ = at.groups;
  return true;
}

// Every holder's stretches written at their places, a window of the files
// at a time: the stretches of a stretch of positions, each written by its
// holder, which answers with their bytes, held to the sizes they were
// placed for (a stretch whose bytes differ would leave a gap or overwrite
// its neighbour's) and hashed here in database order, file by file, for
// the manifest: no file is read back.  Then every holder syncs the files.
bool Shares_merge::write_stretches() {
  const unsigned holders = how_.holders;
  if (!table_.open(output_, result_name::table)) commit_.fail(result_name::table, errno);
  if (!ortogon_.open(output_, result_name::ortogon)) commit_.fail(result_name::ortogon, errno);
  if (!mates_.open(output_, result_name::mates)) commit_.fail(result_name::mates, errno);
  for (const auto& [mates, n] : group_sizes_) {
    std::unique_ptr<Merge_file>& file = groups_[mates];
    file = std::make_unique<Merge_file>();
    if (!file->open(output_, result_name::group(mates))) commit_.fail(result_name::group(mates), errno);
  }
  if (!commit_.going()) return true;
  std::string files;  // where they are, as the holders see them
  put<uint64_t>(files, 3 + groups_.size());
  for (const auto& [name, file] : std::vector<std::pair<std::string, const Merge_file*>>{
           {result_name::table, &table_}, {result_name::ortogon, &ortogon_}, {result_name::mates, &mates_}})
    put_text(files, name), put_text(files, from_root(file->tmp()));
  for (const auto& [mates, file] : groups_)
    put_text(files, result_name::group(mates)), put_text(files, from_root(file->tmp()));
  const uint64_t window = how_.window_bytes != 0
                              ? how_.window_bytes
                              : std::max<uint64_t>(window_bytes, holders * (uint64_t{1} << 20));
  const size_t square_bytes = square_text_bytes(how_.layout);
  // A window: stretches in database order up to window bytes (one at
  // least), each holder asked for its own.
  struct Window {
    size_t from = 0, to = 0;
    std::vector<std::vector<size_t>> theirs;
    std::vector<std::string> answers;
  };
  auto window_from = [&](size_t from) {
    Window w;
    w.from = w.to = from;
    for (uint64_t bytes = 0; w.to < stretches_.size() && (w.to == from || bytes < window); w.to++) {
      const Stretch_bytes& b = stretches_[w.to].bytes;
      bytes += b.table + b.ortogon + b.mates;
      for (const auto& [mates, n] : b.groups) bytes += n * square_bytes;
    }
    w.theirs.resize(holders);
    for (size_t k = w.from; k < w.to; k++) w.theirs[stretches_[k].holder].push_back(k);
    w.answers.resize(holders);
    for (unsigned h = 0; h < holders; h++) {
      if (w.theirs[h].empty()) continue;
      std::string& r = w.answers[h];
      put<uint8_t>(r, share_writing);
      put<uint64_t>(r, stretch_squares());
      put<uint8_t>(r, how_.layout == Layout::lines ? 1 : 0);
      r += files;
      put<uint64_t>(r, w.theirs[h].size());
      for (size_t k : w.theirs[h]) put<uint64_t>(r, stretches_[k].index), put_bytes(r, stretches_[k].at);
    }
    how_.send(w.answers);
    return w;
  };
  // A window's answers checked and hashed in database order: a stretch's
  // bytes are its table's, its entries', its mates' rows, then its groups'
  // in order of their mates.  False, with why, for an answer that is not
  // one; a holder that stopped or failed to write ends the windows.
  auto take_window = [&](const Window& w) {
    std::vector<const char*> text(w.to - w.from);
    for (unsigned h = 0; h < holders; h++) {
      if (w.theirs[h].empty()) continue;
      const char* p = w.answers[h].data();
      const char* const end = p + w.answers[h].size();
      if (!head(p, end, w.theirs[h].size(), "its head")) return false;
      std::vector<Stretch_bytes> written(w.theirs[h].size());
      for (Stretch_bytes& b : written)
        if (!get_bytes(p, end, b)) return damaged("a stretch written");
      bool differs = false;
      for (size_t i = 0; i < written.size(); i++) {
        const Stretch_bytes& b = written[i];
        differs = differs || !(b == stretches_[w.theirs[h][i]].bytes);
        uint64_t bytes = b.table + b.ortogon + b.mates;
        for (const auto& [mates, n] : b.groups) bytes += n * square_bytes;
        if (static_cast<uint64_t>(end - p) < bytes) return damaged("a stretch's bytes");
        text[w.theirs[h][i] - w.from] = p;
        p += bytes;
      }
      std::string failed;
      int32_t error = 0;
      bool stopped = false;
      if (!get_tail(p, end, failed, error, stopped) || p != end) return damaged("its end");
      if (stopped) {
        stop_.request(Stop_reason::other_process, SIGTERM);
        return true;
      }
      if (error != 0) {
        commit_.fail(failed, error);
        return true;
      }
      if (differs) return damaged("a stretch's bytes are not those it was placed for");
    }
    // Each file's hash on a thread of its own: a file is one hash, taken in
    // order, and out_ortogon.txt alone is some 40 % of the bytes.
    std::vector<std::pair<Hashed_file*, std::vector<std::pair<const char*, uint64_t>>>> files;
    std::map<std::string, size_t> file_of;
    auto piece = [&](const std::string& name, const char* at, uint64_t n) {
      auto [f, fresh] = file_of.emplace(name, files.size());
      if (fresh) files.push_back({&hashes_[name], {}});
      files[f->second].second.push_back({at, n});
    };
    for (size_t k = w.from; k < w.to; k++) {
      const Stretch_bytes& b = stretches_[k].bytes;
      const char* t = text[k - w.from];
      piece(result_name::table, t, b.table), t += b.table;
      piece(result_name::ortogon, t, b.ortogon), t += b.ortogon;
      piece(result_name::mates, t, b.mates), t += b.mates;
      for (const auto& [mates, n] : b.groups)
        piece(result_name::group(mates), t, n * square_bytes), t += n * square_bytes;
    }
    side_by_side(files.size(), usable_threads(), [&](const Take_task& take) {
      for (size_t i; take(i);)
        for (const auto& [at, n] : files[i].second) {
          files[i].first->hash.add(at, static_cast<size_t>(n));
          files[i].first->bytes += n;
        }
    });
    return true;
  };
  // Two windows are under way: the holders write the next while this
  // process takes the answers to the one before.  Once one fails, those sent are
  // still taken, so that every answer is had before the next request.
  std::deque<Window> under_way;
  size_t next = 0;  // the first stretch of no window yet
  auto launch = [&] {
    under_way.push_back(window_from(next));
    next = under_way.back().to;
  };
  for (int k = 0; k < 2 && next < stretches_.size(); k++) launch();
  bool fault = false;
  while (!under_way.empty()) {
    Window w = std::move(under_way.front());
    under_way.pop_front();
    if (!answers(w.answers)) return false;
    if (!fault && commit_.going() && !stop_.requested() && next < stretches_.size()) launch();
    if (!fault && !take_window(w)) fault = true;
  }
  if (fault) return false;
  if (!commit_.going() || stop_.requested()) return true;
  std::vector<std::string> requests(holders);
  for (std::string& r : requests) put<uint8_t>(r, share_sync), r += files;
  if (!pass(requests)) return false;
  for (unsigned h = 0; h < holders; h++) {
    const char* p = requests[h].data();
    const char* const end = p + requests[h].size();
    std::string failed;
    int32_t error = 0;
    bool stopped = false;
    if (!head(p, end, 0, "its head")) return false;
    if (!get_tail(p, end, failed, error, stopped) || p != end) return damaged("its end");
    if (error != 0) commit_.fail(failed, error);
  }
  return true;
}

Exit Shares_merge::run() {
  if (how_.holders == 0 || !how_.send || !how_.receive) {
    why_ = "a merge of shares without their holders";
    return Exit::failed;
  }
  if (how_.files && !commit_.lock()) return commit_.stopped() ? stop_.exit_code() : Exit::failed;
  if (how_.files && !forms_out_.open(output_, result_name::mate_forms))
    commit_.fail(result_name::mate_forms, errno);
  if (!merge_forms() || !tell_numbers() || !size_stretches())
    return stop_.requested() && why_.empty() ? stop_.exit_code() : Exit::failed;
  if (!how_.files) {
    how_.report(census_report(how_.squares, group_sizes_, forms_));
    return Exit::done;
  }
  if (!write_stretches()) return Exit::failed;
  if (stop_.requested()) return stop_.exit_code();
  return finish();
}

// The report, then the files handed to the commit in the order dravex
// writes them, with the manifest of their hashes, and put in place.
Exit Shares_merge::finish() {
  if (commit_.going()) how_.report(census_report(how_.squares, group_sizes_, forms_));
  ortogon_.finish(commit_);
  std::set<uint32_t> group_numbers;
  for (auto& [n, file] : groups_) {
    file->finish(commit_);
    group_numbers.insert(static_cast<uint32_t>(n));
  }
  forms_out_.finish(commit_);
  table_.finish(commit_);
  mates_.finish(commit_);
  if (how_.manifest && commit_.going()) {
    Census_manifest m = how_.manifest();
    m.build = census_fingerprint();
    m.database_hash = how_.database;
    m.squares = how_.squares;
    m.trans_limit = how_.trans_limit;
    std::vector<Written_file> files;
    for (const auto& [name, tmp] : commit_.written_files()) {
      Hashed_file& f = hashes_[name];
      files.push_back({name, f.bytes, f.hash.digest()});
    }
    commit_.write(result_name::census_manifest, [&](std::ostream& os) { os << m.text(files); });
  }
  if (!commit_.commit(&group_numbers, how_.after_file))
    return commit_.stopped() ? stop_.exit_code() : Exit::failed;
  return Exit::done;
}

}  // namespace

Exit merge_shares(const Result_folder& output, Stop& stop, const Share_merge& how, std::string& why) {
  why.clear();
  return Shares_merge(output, stop, how, why).run();
}
