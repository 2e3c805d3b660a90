// The result files of a complete census, each written to a stream:
//   out_ortogon.txt   every DLS with its mates, in database order
//   out_kf_N.txt      the DLS with N mates, in database order
//   out_kf_mates.txt  the distinct canonical forms of the mates, ascending
//   out_census.tsv    one row a square, for scripts and plots
// Text blocks and "\r\n" line ends are the files' layout since their
// first users; out_census.tsv has plain "\n".  The stream's state is the
// caller's to check.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kvio.h"
#include "result_folder.h"
#include "stop.h"

class Census_results;

// Each DLS: "DLK(M):", its text block, then "mate#k" and the block of its
// mate k for k = 1..M.  at_row(i), when given, is called before the bytes
// of square i (of every square, a DLS or not), so that a caller can mark
// where each square's bytes begin.
void write_ortogon(std::ostream& os, const Census_results& results,
                   const std::function<void(size_t i)>& at_row = nullptr);
// Square i's entry in out_ortogon.txt, appended to text: its heading, its
// block and each mate's line and block; nothing for a square that is not
// a DLS.
void append_ortogon_entry(std::string& text, const Census_results& results, size_t i);
// The lines of an entry of out_ortogon.txt, with their "\r\n": the heading
// of a DLS with mates mates, and the line before its mate k.
std::string ortogon_heading(uint64_t mates);
std::string ortogon_mate_line(uint64_t k);
// The bytes of the entry of a DLS with mates mates.
uint64_t ortogon_entry_bytes(uint64_t mates);

// The text blocks of the squares at these positions.
void write_group(std::ostream& os, const Census_results& results, const std::vector<uint64_t>& positions,
                 Layout layout = Layout::blocks);

// The text blocks of the distinct canonical forms of the mates.
void write_mate_forms(std::ostream& os, const Census_results& results, Layout layout = Layout::blocks);

// The report of a census on standard output: its squares, the number of
// squares with each number of mates (group_sizes, by mates), their sum,
// and the number of distinct forms of the mates.
std::string census_report(uint64_t squares, const std::map<uint64_t, uint64_t>& group_sizes, uint64_t forms);

// The first line of out_mates.tsv.
constexpr const char* mates_table_header = "position\tmate\tsquare\tmate_square\tmate_form\tmate_class\n";

class Dls_canonizer;
// The rows of out_mates.tsv, a mate at a time, each row's mate class from
// a canonizer of this writer's own (one a thread).
class Mates_rows {
 public:
  Mates_rows();
  ~Mates_rows();
  // Into row (replaced): the row of mate k (from 1) of the square at
  // position (as out_census.tsv writes it) with digits square, its
  // canonical form's position form.
  void row(std::string& row, std::string_view position, uint64_t k, std::string_view square,
           const Square& mate, std::string_view form);
  // Its bytes, which do not depend on the squares.
  static uint64_t bytes(std::string_view position, uint64_t k, std::string_view form);

 private:
  std::unique_ptr<Dls_canonizer> canonizer_;
};

// out_mates.tsv, one row a mate of a database square: the square's
// position (from 1, as out_census.tsv), the mate's number (from 1, in the
// census's order), the square and the mate as 100 digits, the position of
// the mate's canonical form in out_kf_mates.txt (as out_census.tsv gives
// it) and the mate's DLS class (its form under -f) as 100 digits; from a
// census's results.  A merge writes the same rows, a segment at a time,
// through Mates_rows.
void write_mates_table(std::ostream& os, const Census_results& results);

// The tab-separated cells of a row of out_census.tsv (without its line
// end), viewing row: false unless it has seven.
bool census_table_cells(const std::string& row, std::string_view (&cell)[7]);

// The first line of out_census.tsv.
constexpr const char* census_table_header =
    "position\tsquare\tdls\ttransversals\tmates\tbest_mate_pair\tmate_forms\n";

// A header, then one row a database square, in database order: its
// position (from 1), its digits, whether it is a DLS, and for a DLS its
// number of diagonal transversals, of mates, the best_mate_pair of its
// mates (empty with fewer than two), and the positions (from 1) of its
// mates' canonical forms in out_kf_mates.txt, in the order of the mates.
// The rows carry positions first + step * i + 1 for square i (a part of a
// larger database gives its own).  at_row as for write_ortogon.
void write_census_table(std::ostream& os, const Census_results& results, uint64_t first = 0,
                        uint64_t step = 1, const std::function<void(size_t i)>& at_row = nullptr);
// Square i's row of the table, the square at position (from 0), appended
// to row with its line end; the positions of its mates' forms as numbers
// gives them for the results' forms (numbers[k] for forms()[k], from 0:
// the forms' places in a merged list), or as the results number them.
void append_census_row(std::string& row, const Census_results& results, size_t i, uint64_t position,
                       const uint64_t* numbers = nullptr);
// The same with square i at positions[i] (from 0) of the database.
void write_census_table(std::ostream& os, const Census_results& results,
                        const std::vector<uint64_t>& positions,
                        const std::function<void(size_t i)>& at_row = nullptr);

// Writes the four kinds of file into folder as one census: under the
// folder's lock (waiting while another run holds it), each is written
// beside its name and synced, and only when all are written do they
// replace their earlier copies; then the groups of an earlier census and
// the temporaries of killed runs are removed.  after_file(path, failure)
// follows each file, failure "" once it is in place, else the reason it
// could not be written.  A file that fails, or a stop (stop listens
// throughout; stopped says it came before the files went into place), ends
// the writing, removes what it wrote and leaves the earlier files as they
// were.  True when every file is in place and every
// stale group removed.  written_beside, if given, is told of each
// temporary file once it is written.
// extra, when given, are further files of the census (the orthogonality
// graph's), written with the others.
// manifest, when given, writes the census's manifest (dravex-census.txt),
// last, from the names, sizes and hashes of the files written before it.
struct Result_extra {
  std::string name;
  std::function<void(std::ostream&)> body;
};
struct Written_file {
  std::string name;
  uint64_t bytes = 0, hash = 0;  // FNV-1a of its bytes
};
using Result_manifest = std::function<void(std::ostream&, const std::vector<Written_file>& files)>;
bool write_result_files(
    const Result_folder& folder, const Census_results& results, Layout layout, Stop& stop, bool& stopped,
    const std::function<void(const std::string& path, const std::string& failure)>& after_file,
    const std::function<void(const std::string& tmp)>& written_beside = nullptr,
    const std::vector<Result_extra>& extra = {}, const Result_manifest& manifest = nullptr);

// What made a folder's result files: the census's manifest,
// dravex-census.txt, one "key: value" line a field, for scripts:
//   format: dravex-census 1
//   program: dravex VERSION        build: the census fingerprint (hex)
//   command: the command line      database: its name
//   database_bytes: its size (empty for standard input)
//   database_hash: its database_hash (hex)    squares: the distinct squares
//   trans_limit, dls_form (0/1), graph (0/1), closure (0/1), closure_rounds
//   started, ended: UTC, as 2027-01-04T15:04:05Z
//   from_store, from_journal, computed: the squares of the census each way
//   file: NAME BYTES HASH      one line a result file, as written
struct Census_manifest {
  std::string program, command, database, database_bytes, started, ended;
  uint64_t build = 0, database_hash = 0, squares = 0;
  int32_t trans_limit = 0;
  bool dls_form = false, graph = false, closure = false;
  uint64_t closure_rounds = 0, from_store = 0, from_journal = 0, computed = 0;
  // How the squares were had is known (not by a merge of parts).
  bool counts = true;

  // A manifest of program (its name; the version is this build's) run as
  // command, begun at started (seconds since the epoch) and ending now.
  static Census_manifest of_run(const std::string& program, const std::string& command, int64_t started);

  // The manifest's text, with the files written before it.
  std::string text(const std::vector<Written_file>& files) const;
  // Reads what it can of a manifest's text (a file of another build may
  // lack fields); false when text is not one.  Values are kept printable.
  static bool parse(const std::string& text, Census_manifest& m);
};

// A time as the manifest writes it, in UTC.
std::string utc_time(int64_t seconds);

// What the programs say on standard error after each result file: "Written
// file: " and its path, or the write-error line with failure.
void tell_file_written(const std::string& path, const std::string& failure);

// Files written into a folder as one whole, as the result files of one
// census are: the folder's lock is taken first (waiting while another run
// holds it), every file is written beside its name and synced, and commit
// puts them all into place together, or none when one failed or a stop
// came; what is not put into place is removed.  The stop listens
// throughout.
// The size of the file at path and the XXH64 of its bytes, as a census's
// manifest gives them: 0, or the errno of a failure to read it to its end.
int hash_file(const std::string& path, uint64_t& bytes, uint64_t& hash);

class Result_commit {
 public:
  Result_commit(const Result_folder& folder, Stop& stop);
  ~Result_commit();
  Result_commit(const Result_commit&) = delete;
  Result_commit& operator=(const Result_commit&) = delete;

  // Makes the folder, takes its lock and removes the temporaries of killed
  // runs.  False when a stop ended the wait (stopped()) or the lock cannot
  // be taken (a line said why).
  bool lock();
  // No file has failed and no stop has come.
  bool going() const;
  // Writes the file name beside its name with body, unless a file failed
  // or a stop came before; its size and hash go into hashed() when asked.
  void write(const std::string& name, const std::function<void(std::ostream&)>& body);
  // From here, write() hashes what it writes.
  void hash_files() { hashing_ = true; }
  // The files write() wrote and hashed, in order.
  const std::vector<Written_file>& hashed() const { return hashed_; }
  // Every file written so far, in order, with its size and hash, read
  // back from beside its name, on up to threads threads (for files the
  // caller wrote).
  std::vector<Written_file> hash_written(unsigned threads) const;
  // Every file written so far, in order: its name, and where it was
  // written beside it.
  std::vector<std::pair<std::string, std::string>> written_files() const;
  // The file name, written and synced by the caller beside its name at tmp.
  void written(const std::string& name, const std::string& tmp);
  // The file name could not be written, for the reason errno error gives.
  void fail(const std::string& name, int error);
  // Told of each temporary file once it is written (a seam for tests).
  void on_written_beside(std::function<void(const std::string& tmp)> told) {
    written_beside_ = std::move(told);
  }
  // Puts every file into place, then removes the group files of an
  // earlier census that groups does not hold and the graph's files it did
  // not write (none with nullptr: a shard); after_file follows each file
  // as write_result_files says.  True when every file is in place and
  // every stale file removed.
  bool commit(const std::set<uint32_t>* groups,
              const std::function<void(const std::string& path, const std::string& failure)>& after_file);
  // A stop came before the files went into place (or while waiting).
  bool stopped() const { return stopped_; }

 private:
  struct File {
    std::string path, tmp;
    bool in_place;
  };

  const Result_folder& folder_;
  Stop& stop_;
  Stop::Listening listening_;
  Folder_lock lock_;
  std::vector<File> files_;
  std::string failed_, failure_;
  bool stopped_ = false;
  std::function<void(const std::string& tmp)> written_beside_;
  bool hashing_ = false;
  std::vector<Written_file> hashed_;
};
