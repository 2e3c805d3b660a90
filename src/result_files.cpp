/*
 * Turns census results into the result files and puts them into a folder as one set. The
 * formatters append rows to strings, and write_rows spreads that work over threads while keeping
 * the order of the bytes. Result_commit takes the folder's lock, writes each file under a
 * temporary name and renames them together in commit; its failure and stop state turns later
 * writes into no-ops. write_result_files runs that sequence, with the manifest last because it
 * lists the files hashed before it. Census_manifest writes the manifest's text and reads a few of
 * its fields back.
 */
#include "result_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>

#include "census_results.h"
#include "decimal.h"
#include "dls_form.h"
#include "record.h"
#include "result_folder.h"
#include "safe_file.h"
#include "side_by_side.h"
#include "stop.h"

namespace {

// The bytes of items 0 .. count - 1 in order, each appended to a string by
// format(i, text).  Chunks of items are formatted side by side on every
// usable processor, a round of them at a time, then written in order, so
// that the bytes are those of one thread: formatting is what a result file
// costs (212 bytes a square in two of them), and a million squares' files
// took a second on one thread.  A caller that follows the rows (at_row,
// called before each) has them one at a time on its own thread.  Stops
// after a round that os refused.
void write_rows(std::ostream& os, size_t count,
                const std::function<void(size_t i, std::string& text)>& format,
                const std::function<void(size_t i)>& at_row = nullptr) {
  // One string serves every row here, and at_row(i) runs before row i is formatted, so the
  // callback may prepare what format needs.
  if (at_row) {
    std::string text;
    for (size_t i = 0; i < count; i++) {
      at_row(i);
      text.clear();
      format(i, text);
      os.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    return;
  }
  // 1,024 items a chunk: some 220 KB of text each, a few MB a round.
  constexpr size_t chunk = 1024;
  const unsigned threads = usable_threads();
  std::vector<std::string> texts(std::max(1u, threads));
  // A round holds as many chunks as there are buffers, and os is tested again before each round.
  for (size_t from = 0; from < count && os; from += chunk * texts.size()) {
    // Rounded up, so a short last chunk counts: 2,500 items left give 3 chunks when there are at
    // least 3 buffers.
    const size_t chunks = std::min<size_t>(texts.size(), (count - from + chunk - 1) / chunk);
    side_by_side(chunks, threads, [&](const Take_task& take) {
      for (size_t c; take(c);) {
        // The buffer belongs to the chunk, not the thread: whichever thread takes chunk c, its
        // text lands in place c for the ordered writing below. clear() usually keeps the capacity
        // for the next round.
        std::string& text = texts[c];
        text.clear();
        const size_t first = from + c * chunk, last = std::min(count, first + chunk);
        for (size_t i = first; i < last; i++) format(i, text);
      }
    });
    for (size_t c = 0; c < chunks; c++)
      os.write(texts[c].data(), static_cast<std::streamsize>(texts[c].size()));
  }
}

// Square s's bytes in the layout, appended to text.
void append_square(std::string& text, const Square& s, Layout layout) {
  // The text grows by the layout's exact size and the square is written in place, without a string
  // of its own.
  const size_t at = text.size();
  text.resize(at + square_text_bytes(layout));
  square_text(s, layout, &text[at]);
}

}  // namespace

// A square without a census (transversals below 0) adds nothing, while one whose census found no
// mate still gets its heading with the count 0 and its own square.
void append_ortogon_entry(std::string& text, const Census_results& results, size_t i) {
  if (results.transversals(i) < 0) return;
  const Squares_view mates = results.mates(i);
  text += ortogon_heading(mates.size());
  append_square(text, results.square(i), Layout::blocks);
  uint64_t number = 1;
  for (const Square& m : mates) {
    text += ortogon_mate_line(number++);
    append_square(text, m, Layout::blocks);
  }
}
void write_ortogon(std::ostream& os, const Census_results& results,
                   const std::function<void(size_t i)>& at_row) {
  write_rows(
      os, results.size(), [&](size_t i, std::string& text) { append_ortogon_entry(text, results, i); },
      at_row);
}

// The constructor and destructor stand here because unique_ptr needs the complete Dls_canonizer to
// delete it.
Mates_rows::Mates_rows() : canonizer_(std::make_unique<Dls_canonizer>()) {}
Mates_rows::~Mates_rows() = default;

// Replaces what row held, so a caller can reuse one string for all rows. The canonizer is a
// member, kept from row to row, and its work on the mate gives the last cell. bytes() must change
// along with the cells written here.
void Mates_rows::row(std::string& row, std::string_view position, uint64_t k, std::string_view square,
                     const Square& mate, std::string_view form) {
  Square mate_class;
  canonizer_->form(mate, mate_class);
  row.assign(position);
  row += '\t';
  row += std::to_string(k);
  row += '\t';
  row += square;
  row += '\t';
  row += square_digits(mate);
  row += '\t';
  row += form;
  row += '\t';
  row += square_digits(mate_class);
  row += '\n';
}

// Gives the length of a row without building it: position "12", k 3 and form "7" make 2 + 1 + 1 +
// 300 + 6 = 310 bytes when raz is 100.
uint64_t Mates_rows::bytes(std::string_view position, uint64_t k, std::string_view form) {
  // Three squares of digits, six cells' ends.
  return position.size() + std::to_string(k).size() + form.size() + 3 * raz + 6;
}

void write_mates_table(std::ostream& os, const Census_results& results) {
  os << mates_table_header;
  Mates_rows rows;
  std::string row;
  for (size_t i = 0; i < results.size(); i++) {
    const Squares_view mates = results.mates(i);
    // Squares without mates have no row; leaving here also spares making their digits.
    if (mates.size() == 0) continue;
    const std::string position = std::to_string(i + 1), square = square_digits(results.square(i));
    for (size_t m = 0; m < mates.size(); m++) {
      // Mates and forms are counted from 0 in memory and from 1 in the file.
      rows.row(row, position, m + 1, square, mates[m],
               std::to_string(static_cast<uint64_t>(results.mate_form_index(i, m)) + 1));
      os << row;
    }
  }
}

// Splits a row into exactly seven cells; fewer or more tabs than six give false, with some cells
// perhaps already set. Empty cells are accepted. The cells are views into row, so row must outlive
// them and stay unchanged.
bool census_table_cells(const std::string& row, std::string_view (&cell)[7]) {
  size_t start = 0;
  for (int i = 0; i < 7; i++) {
    const size_t end = i < 6 ? row.find('\t', start) : row.size();
    // The first six cells must end at a tab; the seventh runs to the end of the row and may hold
    // none.
    if (end == std::string::npos || (i == 6 && row.find('\t', start) != std::string::npos)) return false;
    cell[i] = std::string_view(row).substr(start, end - start);
    start = end + 1;
  }
  return true;
}

// The line "All" is the sum of the group sizes, not the squares argument: groups {1: 5, 2: 3}
// print count[1]: 5, count[2]: 3 and All: 8, whatever squares is. The map's order makes the lines
// ascend by number of mates.
std::string census_report(uint64_t squares, const std::map<uint64_t, uint64_t>& group_sizes, uint64_t forms) {
  std::string report = "Fancy CF: " + std::to_string(squares) + "\nFound Fancy CF: \n";
  uint64_t all = 0;
  for (const auto& [mates, size] : group_sizes) {
    report += "count[" + std::to_string(mates) + "]: " + std::to_string(size) + "\n";
    all += size;
  }
  return report + "All: " + std::to_string(all) + "\nFound CF co-squares: " + std::to_string(forms) + "\n";
}

std::string ortogon_heading(uint64_t mates) { return "DLK(" + std::to_string(mates) + "):\r\n"; }

std::string ortogon_mate_line(uint64_t k) { return "mate#" + std::to_string(k) + "\r\n"; }

// The size of what append_ortogon_entry appends for a square with this many mates, found without
// formatting it. A change to the heading or the mate line is picked up here, since both are
// measured.
uint64_t ortogon_entry_bytes(uint64_t mates) {
  uint64_t bytes = ortogon_heading(mates).size() + raz_kvb;
  // The mate lines: "mate#\r\n" and the digits of k.
  const uint64_t mate_line = ortogon_mate_line(0).size() - 1;
  // Each step covers the mate numbers with the same count of digits: for 12 mates, 9 lines with
  // one digit (1 to 9), then 3 with two (10 to 12), and low = 100 ends the loop.
  for (uint64_t digits = 1, low = 1; low <= mates; digits++, low *= 10)
    bytes += (std::min(mates, low * 10 - 1) - low + 1) * (mate_line + digits + raz_kvb);
  return bytes;
}

// positions are indices into results, and the squares come out in the order of that list.
void write_group(std::ostream& os, const Census_results& results, const std::vector<uint64_t>& positions,
                 Layout layout) {
  write_rows(os, positions.size(),
             [&](size_t k, std::string& text) { append_square(text, results.square(positions[k]), layout); });
}

void write_mate_forms(std::ostream& os, const Census_results& results, Layout layout) {
  for (const Square& s : results.forms()) out_square(os, s, layout);
}

// Numbers are written into the row in place: a table of a billion rows is
// written without a string a number.
void append_census_row(std::string& row, const Census_results& results, size_t i, uint64_t position,
                       const uint64_t* numbers) {
  auto number = [&row](uint64_t v) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
    // room; it writes no terminator, hence the append up to its end pointer.
    char digits[20];
    row.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  };
  number(position + 1);
  row += '\t';
  const size_t at = row.size();
  row.resize(at + raz);
  const Square& square = results.square(i);
  for (int k = 0; k < raz; k++) row[at + static_cast<size_t>(k)] = static_cast<char>('0' + square[k]);
  const int32_t transversals = results.transversals(i);
  if (transversals < 0) {
    // The last four cells stay empty, so the row still has the seven cells that census_table_cells
    // asks for.
    row += "\t0\t\t\t\t\n";
    return;
  }
  const size_t mates = results.mates(i).size();
  row += "\t1\t";
  number(static_cast<uint64_t>(transversals));
  row += '\t';
  number(mates);
  row += '\t';
  size_t first, second;
  const int32_t best = best_mate_pair(results.mates(i), first, second);
  // A negative result leaves the cell empty, but its tab is still written.
  if (best >= 0) number(static_cast<uint64_t>(best));
  row += '\t';
  for (size_t m = 0; m < mates; m++) {
    if (m > 0) row += ',';
    const uint64_t form = results.mate_form_index(i, m);
    // numbers, when given, maps an index among these results' forms to another numbering: form 4
    // with numbers[4] = 10 is written as 11, and without numbers as 5.
    number((numbers != nullptr ? numbers[form] : form) + 1);
  }
  row += '\n';
}

namespace {

// The table with square i at position_of(i) (from 0).
template <class Position_of>
void write_table(std::ostream& os, const Census_results& results, Position_of position_of,
                 const std::function<void(size_t i)>& at_row) {
  os << census_table_header;
  write_rows(
      os, results.size(),
      [&](size_t i, std::string& text) { append_census_row(text, results, i, position_of(i)); }, at_row);
}

}  // namespace

// For squares that stand at regular steps in a larger list: with first 2 and step 3, squares 0, 1,
// 2 have positions 2, 5, 8 and are shown as 3, 6, 9.
void write_census_table(std::ostream& os, const Census_results& results, uint64_t first, uint64_t step,
                        const std::function<void(size_t i)>& at_row) {
  write_table(
      os, results, [&](size_t i) { return first + step * i; }, at_row);
}

// positions needs an entry for each square of results, as it is indexed by the square's place
// there.
void write_census_table(std::ostream& os, const Census_results& results,
                        const std::vector<uint64_t>& positions, const std::function<void(size_t i)>& at_row) {
  write_table(
      os, results, [&](size_t i) { return positions[i]; }, at_row);
}

// An empty failure means the file was written; commit passes its outcomes to after_file in the
// same form.
void tell_file_written(const std::string& path, const std::string& failure) {
  if (failure.empty())
    std::cerr << "Written file: " << path << std::endl;
  else
    std::cerr << write_error_line(path, failure) << std::flush;
}

Result_commit::Result_commit(const Result_folder& folder, Stop& stop)
    : folder_(folder), stop_(stop), listening_(stop), lock_(folder) {}

// Removes the temporaries that commit never dealt with, so leaving early at any point does not
// leave this object's recorded temporaries behind.
Result_commit::~Result_commit() {
  for (const File& f : files_)
    if (!f.in_place) ::unlink(f.tmp.c_str());
}

bool Result_commit::lock() {
  folder_.make();
  // One census at a time writes into a folder, so that two never
  // interleave their files.
  if (!lock_.take([&] { return stop_.requested(); })) {
    // Given up for a stop, or a lock that cannot be taken (its line said
    // why): a failure, not a stop.
    stopped_ = stop_.requested();
    return false;
  }
  // Reached only with the lock held.
  folder_.remove_dead_temporaries(Result_folder::Temporaries::result_files);
  return true;
}

bool Result_commit::going() const { return failed_.empty() && !stop_.requested(); }

// Writes one file under a temporary name. After a failure or a stop request it does nothing, so a
// caller can issue all its writes in a row and learn the outcome from commit.
void Result_commit::write(const std::string& name, const std::function<void(std::ostream&)>& body) {
  if (!going()) return;
  std::string tmp;
  int error = 0;
  Written_file file{name, 0, 0};
  // When hashing, body's bytes pass through write_hashed on their way to the file, so size and
  // hash are known without reading it again.
  const bool whole = !hashing_ ? write_beside(folder_.path(name), tmp, body, &error)
                               : write_beside(
                                     folder_.path(name), tmp,
                                     [&](std::ostream& os) {
                                       std::tie(file.bytes, file.hash) = write_hashed(
                                           os, Hashing_buf::Hash::result_file,
                                           [&](std::ostream& hashing, Hashing_buf&) { body(hashing); });
                                     },
                                     &error);
  // A file that failed never enters files_, and the recorded failure makes commit refuse the whole
  // set.
  if (!whole) return fail(name, error);
  written(name, tmp);
  // Kept in writing order: a body that reads the list sees the files finished before it, not the
  // one it is writing.
  if (hashing_) hashed_.push_back(file);
}

// Returns 0 or the errno of the failure. When the file cannot be opened, bytes is 0 and hash is
// left alone; after a failed read both cover only the part that was read.
int hash_file(const std::string& path, uint64_t& bytes, uint64_t& hash) {
  Xxh64 h;
  bytes = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::vector<char> buffer(size_t{1} << 20);
  ssize_t n;
  while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
    h.add(buffer.data(), static_cast<size_t>(n));
    bytes += static_cast<uint64_t>(n);
  }
  // Saved before close, which may change errno.
  const int error = n < 0 ? errno : 0;
  ::close(fd);
  hash = h.digest();
  return error;
}

// Pairs each final file name, without its folder, with the path of the temporary that holds its
// contents.
std::vector<std::pair<std::string, std::string>> Result_commit::written_files() const {
  std::vector<std::pair<std::string, std::string>> out;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole path.
  for (const File& f : files_) out.push_back({f.path.substr(f.path.rfind('/') + 1), f.tmp});
  return out;
}

// Hashes the temporaries, not the final paths, so it belongs between the writes and commit. The
// results stand in the order of files_, whichever thread took which file.
std::vector<Written_file> Result_commit::hash_written(unsigned threads) const {
  std::vector<Written_file> out(files_.size());
  std::atomic<size_t> next{0};
  auto hash_some = [&] {
    // The atomic counter hands each index to one thread, so no two threads write the same element
    // of out.
    for (size_t i; (i = next++) < files_.size();) {
      const std::string& path = files_[i].path;
      out[i].name = path.substr(path.rfind('/') + 1);
      hash_file(files_[i].tmp, out[i].bytes, out[i].hash);
    }
  };
  std::vector<std::thread> helpers;
  // Counts from 1 because the calling thread hashes too: 8 threads and 3 files start 2 helpers.
  for (unsigned t = 1; t < std::max(1u, threads) && t < files_.size(); t++) {
    try {
      helpers.emplace_back(hash_some);
    } catch (const std::system_error&) {
      break;  // the others take its files
    }
  }
  hash_some();
  // The helpers use next and out by reference, so they must end before the function returns.
  for (std::thread& t : helpers) t.join();
  return out;
}

void Result_commit::written(const std::string& name, const std::string& tmp) {
  files_.push_back({folder_.path(name), tmp, false});
  if (written_beside_) written_beside_(tmp);
}

void Result_commit::fail(const std::string& name, int error) {
  // Only the first failure is kept.
  if (!failed_.empty()) return;
  failed_ = folder_.path(name);
  // EIO stands in when the failure came without an error number.
  failure_ = reason_of(error != 0 ? error : EIO);
}

// Puts the whole set into place, or nothing if a write failed, a stop was requested or a folder
// holds one of the names. after_file hears of each file's outcome, with an empty failure for
// success. True means that every rename and every removal of stale files succeeded. With groups
// null, no stale file is removed.
bool Result_commit::commit(
    const std::set<uint32_t>* groups,
    const std::function<void(const std::string& path, const std::string& failure)>& after_file) {
  // Read once: a stop that arrives later no longer holds back the renames.
  stopped_ = stop_.requested();
  // A name held by a folder cannot take a file: found before any file
  // goes into place.
  for (const File& f : files_) {
    struct stat st;
    // lstat does not follow links, so a symbolic link to a folder passes: rename replaces the link
    // itself.
    if (failed_.empty() && ::lstat(f.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      failed_ = f.path;
      failure_ = reason_of(EISDIR);
    }
  }
  if (!failed_.empty() || stopped_) {
    for (const File& f : files_) ::unlink(f.tmp.c_str());
    // Leaves the destructor nothing to remove.
    files_.clear();
    // A stop without a failure is not reported here; the caller sees it from stopped().
    if (!failed_.empty()) after_file(failed_, failure_);
    return false;
  }
  // The renames, a few microseconds each, are not interrupted.
  bool all_in_place = true;
  for (File& f : files_) {
    f.in_place = std::rename(f.tmp.c_str(), f.path.c_str()) == 0;
    if (!f.in_place) {
      // Called before unlink, which could overwrite errno.
      after_file(f.path, reason_of(errno));
      ::unlink(f.tmp.c_str());
      f.in_place = true;  // nothing left to remove
      // The empty path keeps the last loop from reporting this file as written.
      f.path.clear();
      all_in_place = false;
    }
  }
  sync_path(folder_.name(), O_RDONLY | O_DIRECTORY);
  // The groups of an earlier census go last: until the new files are in
  // place, they are part of a whole census.
  if (groups != nullptr) {
    std::set<std::string> written;
    for (const File& f : files_) written.insert(f.path);
    // The call stands left of &&, so it runs even when all_in_place is already false.
    all_in_place = folder_.remove_stale_groups(*groups) && all_in_place;
    all_in_place = folder_.remove_stale_graph(written) && all_in_place;
  }
  for (const File& f : files_)
    if (!f.path.empty()) after_file(f.path, "");
  return all_in_place;
}

// Seconds since 1970 as text: 0 gives 1970-01-01T00:00:00Z. A time that gmtime_r cannot convert
// gives an empty string.
std::string utc_time(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  char text[32] = "";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {
// Padded to 16 digits, the length parse asks of a hash; the 17th byte is the terminator.
std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}
}  // namespace

// The end time is the clock at this call, so it belongs after the work that the manifest
// describes.
Census_manifest Census_manifest::of_run(const std::string& program, const std::string& command,
                                        int64_t started) {
  Census_manifest m;
  // The two adjacent literals join at compile time, so the version macro must be a string literal.
  m.program = program + " " DRAVEX_VERSION;
  m.command = command;
  m.started = utc_time(started);
  m.ended = utc_time(static_cast<int64_t>(std::time(nullptr)));
  return m;
}

// One "key: value" line a field, then a line for each file with its name, size and hash. parse
// compares the first line and looks up keys by name, so a change to either must be made in both.
std::string Census_manifest::text(const std::vector<Written_file>& files) const {
  std::ostringstream os;
  os << "format: dravex-census 1\n"
     << "program: " << program << "\n"
     << "build: " << hex(build) << "\n"
     << "command: " << command << "\n"
     << "database: " << database << "\n"
     << "database_bytes: " << database_bytes << "\n"
     << "database_hash: " << hex(database_hash) << "\n"
     << "squares: " << squares << "\n"
     << "trans_limit: " << trans_limit << "\n"
     << "dls_form: " << dls_form << "\n"
     << "graph: " << graph << "\n"
     << "closure: " << closure << "\n"
     << "closure_rounds: " << closure_rounds << "\n"
     << "started: " << started << "\n"
     << "ended: " << ended << "\n";
  // The three counts are left out altogether when counts is not set, not written as 0.
  if (counts)
    os << "from_store: " << from_store << "\n"
       << "from_journal: " << from_journal << "\n"
       << "computed: " << computed << "\n";
  for (const Written_file& f : files)
    os << "file: " << f.name << " " << f.bytes << " " << hex(f.hash) << "\n";
  return os.str();
}

// Reads only database, ended, squares and database_hash; other keys are passed over. False means
// only that the first line differs. A field that is missing or malformed keeps the value m had,
// and of repeated keys the last valid one wins.
bool Census_manifest::parse(const std::string& text, Census_manifest& m) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != "format: dravex-census 1") return false;
  while (std::getline(in, line)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || line.size() > 4096) continue;
    const std::string key = line.substr(0, colon);
    std::string value;
    // Bytes outside printable ASCII become '?'. Whether char is signed or not, a byte of 0x80 or
    // more fails one of the two tests.
    for (char c : line.substr(colon + 2)) value += c >= 0x20 && c < 0x7f ? c : '?';
    uint64_t n = 0;
    if (key == "database") m.database = value;
    if (key == "ended") m.ended = value;
    if (key == "squares" && parse_decimal(value, n)) m.squares = n;
    // With exactly 16 hexadecimal digits the value fits 64 bits, so stoull cannot throw.
    if (key == "database_hash" && value.size() == 16 &&
        value.find_first_not_of("0123456789abcdef") == std::string::npos)
      m.database_hash = std::stoull(value, nullptr, 16);
  }
  return true;
}

// Returns true when all files went into place and the stale ones were removed. On false, stopped
// tells a stop from a failure.
bool write_result_files(
    const Result_folder& folder, const Census_results& results, Layout layout, Stop& stop, bool& stopped,
    const std::function<void(const std::string& path, const std::string& failure)>& after_file,
    const std::function<void(const std::string& tmp)>& written_beside, const std::vector<Result_extra>& extra,
    const Result_manifest& manifest) {
  // From here a stop signal is a request: the writing ends between two
  // files and takes back what it wrote.  Every file is written beside its
  // name first; only when all of them are on the disk do they go into
  // place, so that a full disk or a stop leaves the earlier census whole.
  Result_commit commit(folder, stop);
  commit.on_written_beside(written_beside);
  // Must come before the first write, since each write looks at the setting for its own file.
  if (manifest) commit.hash_files();
  stopped = false;
  if (!commit.lock()) {
    stopped = commit.stopped();
    return false;
  }
  commit.write(result_name::ortogon, [&](std::ostream& os) { write_ortogon(os, results); });
  std::set<uint32_t> groups;
  for (const auto& entry : results.groups()) {
    const std::vector<uint64_t>& group = entry.second;
    // These keys go to commit, which uses them to tell this census's groups from those of an
    // earlier one.
    groups.insert(entry.first);
    commit.write(result_name::group(entry.first),
                 [&](std::ostream& os) { write_group(os, results, group, layout); });
  }
  commit.write(result_name::mate_forms, [&](std::ostream& os) { write_mate_forms(os, results, layout); });
  commit.write(result_name::table, [&](std::ostream& os) { write_census_table(os, results); });
  commit.write(result_name::mates, [&](std::ostream& os) { write_mates_table(os, results); });
  for (const Result_extra& file : extra) commit.write(file.name, file.body);
  // Written last, so that hashed() already holds every file before it; the manifest does not list
  // itself.
  if (manifest)
    commit.write(result_name::census_manifest, [&](std::ostream& os) { manifest(os, commit.hashed()); });
  const bool all = commit.commit(&groups, after_file);
  stopped = commit.stopped();
  return all;
}
