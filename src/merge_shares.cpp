// The ranks' shares merged where they are held (merge.h tells the steps).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <vector>

#include "census.h"
#include "census_results.h"
#include "merge.h"
#include "merge_file.h"
#include "merge_wire.h"
#include "record.h"
#include "result_files.h"
#include "safe_file.h"
#include "side_by_side.h"
#include "stop.h"

using namespace merge_wire;

namespace {

// A request's first byte, beside files_to_hash (merge_wire.h), which a
// share answers too.
enum : uint8_t { share_forms = 16, share_numbers = 17, share_sizes = 18, share_writing = 19 };

// Forms a share sends at a time, and form numbers told at a time, unless
// asked: under a megabyte a holder in all, in messages far below 2 GB.
constexpr uint64_t forms_at_once = uint64_t{1} << 18;
constexpr uint64_t numbers_at_once = uint64_t{1} << 24;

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

// The stretches of a share: where each begins among its squares, and how
// many it holds.
std::vector<std::pair<size_t, size_t>> stretches_of(const std::vector<uint64_t>& positions) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < positions.size(); i++)
    if (i > 0 && positions[i] == positions[i - 1] + 1)
      out.back().second++;
    else
      out.push_back({i, 1});
  return out;
}

// Where a stretch's bytes go: a piece of each file from its place on, and
// of each group's (opened by its first square).
struct Stretch_pieces {
  Piece table, ortogon, mates;
  std::map<uint64_t, Piece> groups;
};

// The result files a holder writes into, made by the merging process.
struct Attached_files {
  Layout layout = Layout::blocks;
  Merge_file table, ortogon, mates;
  std::map<uint64_t, std::unique_ptr<Merge_file>> groups;
};

// The rows of the share's squares first .. first + count - 1: counted
// into bytes, or with files written at the places at gives.  False once
// the stop came.
bool stretch_rows(const Share& share, size_t first, size_t count, Attached_files* files,
                  const Stretch_bytes* at, Mates_rows& writer, Stop& stop, Stretch_bytes& bytes,
                  std::string& failed_file, int& error) {
  const Census_results& results = *share.results;
  const uint64_t* numbers = share.numbers.data();
  Stretch_pieces pieces;
  const bool writing = files != nullptr;
  if (writing) {
    pieces.table = Piece(files->table.fd(), at->table, stream_buffer_size);
    pieces.ortogon = Piece(files->ortogon.fd(), at->ortogon, stream_buffer_size);
    pieces.mates = Piece(files->mates.fd(), at->mates, stream_buffer_size);
  }
  if (share.positions[first] == 0)
    pieces.table.put(census_table_header), pieces.mates.put(mates_table_header);
  std::string row, text, position, digits, form;
  bytes = {};
  for (size_t i = first; i < first + count; i++) {
    if (((i - first) & 4095) == 4095 && stop.requested()) return false;
    row.clear();
    append_census_row(row, results, i, share.positions[i], numbers);
    pieces.table.put(row);
    if (results.transversals(i) < 0) continue;
    const Squares_view mates = results.mates(i);
    if (writing) {
      text.clear();
      append_ortogon_entry(text, results, i);
      pieces.ortogon.put(text);
    } else {
      pieces.ortogon.count(ortogon_entry_bytes(mates.size()));
    }
    if (mates.size() > 0) {
      position = std::to_string(share.positions[i] + 1);
      if (writing) digits = square_digits(results.square(i));
      for (size_t m = 0; m < mates.size(); m++) {
        form = std::to_string(numbers[results.mate_form_index(i, m)] + 1);
        if (writing) {
          writer.row(text, position, m + 1, digits, mates[m], form);
          pieces.mates.put(text);
        } else {
          pieces.mates.count(Mates_rows::bytes(position, m + 1, form));
        }
      }
    }
    bytes.groups[mates.size()]++;
    if (!writing) continue;
    auto g = pieces.groups.find(mates.size());
    if (g == pieces.groups.end()) {
      auto file = files->groups.find(mates.size());
      auto place = at->groups.find(mates.size());
      // A group the merging process did not make fails the stretch.
      const int fd = file != files->groups.end() ? file->second->fd() : -1;
      if (fd < 0 && error == 0) error = ENOENT, failed_file = result_name::group(mates.size());
      const uint64_t from = place != at->groups.end() ? place->second : 0;
      g = pieces.groups.emplace(mates.size(), Piece(fd, from * square_text_bytes(files->layout), 1 << 16))
              .first;
    }
    g->second.put_square(results.square(i), files->layout);
  }
  bytes.table = pieces.table.bytes(), bytes.ortogon = pieces.ortogon.bytes(),
  bytes.mates = pieces.mates.bytes();
  auto flushed = [&](Piece& piece, const std::string& name) {
    const int e = piece.flush();
    if (e != 0 && error == 0) error = e, failed_file = name;
  };
  flushed(pieces.table, result_name::table);
  flushed(pieces.ortogon, result_name::ortogon);
  flushed(pieces.mates, result_name::mates);
  for (auto& [mates, piece] : pieces.groups) flushed(piece, result_name::group(mates));
  return true;
}

// The sizing or the writing of every stretch of the share, on threads
// threads, into the answer.
void all_stretches(const Share& share, Attached_files* files, const std::vector<Stretch_bytes>* at,
                   unsigned threads, Stop& stop, std::string& answer) {
  const std::vector<std::pair<size_t, size_t>> stretches = stretches_of(share.positions);
  std::vector<Stretch_bytes> bytes(stretches.size());
  std::vector<std::string> failed_files(stretches.size());
  std::vector<int> errors(stretches.size(), 0);
  std::atomic<bool> stopped{false};
  side_by_side(stretches.size(), std::max(1u, threads), [&](const Take_task& take) {
    Mates_rows writer;
    for (size_t k; take(k);) {
      if (stopped.load()) continue;
      if (!stretch_rows(share, stretches[k].first, stretches[k].second, files,
                        at != nullptr ? &(*at)[k] : nullptr, writer, stop, bytes[k], failed_files[k],
                        errors[k]))
        stopped = true;
    }
  });
  std::string failed_file;
  int error = 0;
  for (size_t k = 0; k < stretches.size() && error == 0; k++)
    if (errors[k] != 0) error = errors[k], failed_file = failed_files[k];
  // What was written is on its way to the disk before the merging process
  // puts the files in place.
  if (files != nullptr) {
    std::vector<std::pair<std::string, Merge_file*>> all = {{result_name::table, &files->table},
                                                            {result_name::ortogon, &files->ortogon},
                                                            {result_name::mates, &files->mates}};
    for (auto& [mates, file] : files->groups) all.push_back({result_name::group(mates), file.get()});
    for (auto& [name, file] : all)
      if (const int e = file->sync_and_close(); e != 0 && error == 0) error = e, failed_file = name;
  }
  put_answer_head(answer, true, "", stretches.size());
  for (size_t k = 0; k < stretches.size(); k++) {
    if (files == nullptr) {
      put<uint64_t>(answer, share.positions[stretches[k].first]);
      put<uint64_t>(answer, stretches[k].second);
    }
    put_bytes(answer, bytes[k]);
  }
  put_text(answer, failed_file);
  put<int32_t>(answer, error);
  put<uint8_t>(answer, stopped.load() ? 1 : 0);
}

}  // namespace

bool answer_share_request(const std::string& request, Share& share, Stop& stop, unsigned threads,
                          std::string& answer) {
  answer.clear();
  const char* p = request.data();
  const char* const end = p + request.size();
  uint8_t kind = 0;
  if (!get(p, end, kind)) return false;
  if (kind == files_to_hash) return answer_hash_request(request, answer);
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
      if (kind == share_sizes) {
        if (p != end) return false;
        all_stretches(share, nullptr, nullptr, threads, stop, answer);
        return true;
      }
      Attached_files files;
      uint8_t lines = 0;
      std::string table, ortogon, mates;
      uint64_t groups = 0, n = 0;
      if (!get(p, end, lines) || lines > 1 || !get_text(p, end, table) || !get_text(p, end, ortogon) ||
          !get_text(p, end, mates) || !get_count(p, end, 16, groups))
        return false;
      files.layout = lines != 0 ? Layout::lines : Layout::blocks;
      files.table.attach(table), files.ortogon.attach(ortogon), files.mates.attach(mates);
      for (uint64_t g = 0; g < groups; g++) {
        uint64_t m = 0;
        std::string path;
        if (!get(p, end, m) || !get_text(p, end, path)) return false;
        std::unique_ptr<Merge_file>& file = files.groups[m];
        file = std::make_unique<Merge_file>();
        file->attach(path);
      }
      if (!get_count(p, end, 32, n) || n != stretches_of(share.positions).size()) return false;
      std::vector<Stretch_bytes> at(static_cast<size_t>(n));
      for (Stretch_bytes& b : at)
        if (!get_bytes(p, end, b)) return false;
      if (p != end) return false;
      all_stretches(share, &files, &at, threads, stop, answer);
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
  // One request to every holder that has one, the answers in their place.
  bool pass(std::vector<std::string>& requests) {
    if (!how_.pass(requests, why_)) {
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
      uint8_t ok = 0;
      uint64_t n = 0;
      std::string theirs;
      if (!get(p, end, ok) || !get_text(p, end, theirs)) return damaged("its head");
      if (ok == 0) return why_ = theirs, false;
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
  while (!heads.empty()) {
    if ((forms_ & 65535) == 0 && stop_.requested()) return false;
    const auto [form, h] = heads.top();
    heads.pop();
    if (!numbers_[h].empty() && !SquareLess()(last_of[h], form)) return damaged("forms not ascending");
    last_of[h] = form;
    if (forms_ == 0 || last != form) {
      if (how_.files) out.put_square(form, how_.layout);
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
      if (!get_answer_head(p, end, sent[h], "a damaged answer to a merge of shares: its forms' numbers",
                           why_))
        return false;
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
  for (std::string& r : requests) put<uint8_t>(r, share_sizes);
  if (!pass(requests)) return false;
  for (unsigned h = 0; h < holders; h++) {
    const char* p = requests[h].data();
    const char* const end = p + requests[h].size();
    uint8_t ok = 0;
    uint64_t n = 0;
    std::string theirs;
    if (!get(p, end, ok) || !get_text(p, end, theirs)) return damaged("its head");
    if (ok == 0) return why_ = theirs, false;
    if (!get_count(p, end, 48, n)) return damaged("its stretches");
    uint64_t before = 0;
    for (uint64_t k = 0; k < n; k++) {
      Told_stretch s;
      s.holder = h, s.index = k;
      if (!get(p, end, s.first) || !get(p, end, s.count) || !get_bytes(p, end, s.bytes))
        return damaged("a stretch");
      // A holder's stretches ascend, apart, each of one square at least.
      if (s.count == 0 || s.first < before || s.first >= how_.squares || how_.squares - s.first < s.count)
        return damaged("a stretch");
      before = s.first + s.count + 1;
      stretches_.push_back(std::move(s));
    }
    std::string failed;
    int32_t error = 0;
    uint8_t stopped = 0;
    if (!get_text(p, end, failed) || !get(p, end, error) || !get(p, end, stopped) || p != end)
      return damaged("its end");
    if (stopped != 0) stop_.request(Stop_reason::other_process, SIGTERM);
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

// Every holder's stretches written at their places, and their bytes held
// to their sizes: a stretch whose bytes differ would leave a gap or
// overwrite its neighbour's.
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
  std::vector<std::vector<const Told_stretch*>> theirs(holders);
  for (const Told_stretch& s : stretches_) theirs[s.holder].push_back(&s);
  std::vector<std::string> requests(holders);
  for (unsigned h = 0; h < holders; h++) {
    std::string& r = requests[h];
    put<uint8_t>(r, share_writing);
    put<uint8_t>(r, how_.layout == Layout::lines ? 1 : 0);
    put_text(r, from_root(table_.tmp())), put_text(r, from_root(ortogon_.tmp())),
        put_text(r, from_root(mates_.tmp()));
    put<uint64_t>(r, groups_.size());
    for (const auto& [mates, file] : groups_) put<uint64_t>(r, mates), put_text(r, from_root(file->tmp()));
    std::sort(theirs[h].begin(), theirs[h].end(),
              [](const Told_stretch* a, const Told_stretch* b) { return a->index < b->index; });
    put<uint64_t>(r, theirs[h].size());
    for (const Told_stretch* s : theirs[h]) put_bytes(r, s->at);
  }
  if (!pass(requests)) return false;
  for (unsigned h = 0; h < holders; h++) {
    const char* p = requests[h].data();
    const char* const end = p + requests[h].size();
    if (!get_answer_head(p, end, theirs[h].size(), "a damaged answer to a merge of shares: its head", why_))
      return false;
    bool differs = false;
    for (const Told_stretch* s : theirs[h]) {
      Stretch_bytes written;
      if (!get_bytes(p, end, written)) return damaged("a stretch written");
      differs = differs || !(written == s->bytes);
    }
    std::string failed;
    int32_t error = 0;
    uint8_t stopped = 0;
    if (!get_text(p, end, failed) || !get(p, end, error) || !get(p, end, stopped) || p != end)
      return damaged("its end");
    if (stopped != 0) {
      stop_.request(Stop_reason::other_process, SIGTERM);
      continue;
    }
    if (error != 0) {
      commit_.fail(failed, error);
      continue;
    }
    if (differs) return damaged("a stretch's bytes are not those it was placed for");
  }
  return true;
}

Exit Shares_merge::run() {
  if (how_.holders == 0 || !how_.pass) {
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
// writes them, hashed by the holders for the manifest, and put in place.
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
    if (!hash_files_elsewhere(commit_, how_.holders, how_.pass, usable_threads(), files, why_))
      return Exit::failed;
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
