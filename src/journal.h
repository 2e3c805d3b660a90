// The journal of a census: the result of every finished square, appended
// as it finishes, so that a census stopped by a signal, a kill or a crash
// resumes where it was instead of starting again.
//
// Layout: a header (magic, then a frame holding the number of database
// squares, a hash of the sorted squares, the transversal limit and the
// program's version), then records, each a frame of its own.  A frame is
// its payload's length and a checksum of it (32 bits each), then the
// payload, so that a record torn by a crash is recognised and dropped,
// never read as data.  A record's payload is the square's position in the
// sorted database, its number of diagonal transversals (-1 for a square
// that is not diagonal Latin), its number of mates and the mates.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kvio.h"

// What a journal must match to be resumed.
struct Journal_key {
  uint64_t squares = 0;
  // The squares' database_hash (square_file.h): the one name of a
  // database, whoever hashed it, one process or the ranks of a job.
  uint64_t hash = 0;
  // The name that builds before database_hash gave the same squares (their
  // bytes in one FNV-1a pass), 0 for none: a journal that such a build
  // kept, under its name and with this hash in its header, is this
  // census's journal too, so that an upgrade resumes a stopped census.
  uint64_t earlier_hash = 0;
  int32_t trans_limit = 0;
  std::string version;
};

// The key of a census of these squares with this transversal limit,
// without its earlier_hash.
Journal_key journal_key(const SquareSet& squares, int32_t trans_limit);
// The key's earlier_hash, from the squares it names: a pass over all of
// them, wanted only where a journal may be there to resume.
void add_earlier_hash(Journal_key& key, const SquareSet& squares);
// The key of a census of a database of squares known by its hash, as the
// ranks of a job know it (no earlier build kept their journals).
Journal_key journal_key(uint64_t squares, uint64_t hash, int32_t trans_limit);

// One finished square.  transversals is -1 for a square that is not
// diagonal Latin.
struct Journal_record {
  uint64_t position = 0;
  int32_t transversals = 0;
  MateList mates;
};

// Appends the encoded frame of a record to out.
void encode_record(uint64_t position, int32_t transversals, const MateList& mates, std::string& out);

// Walks the whole records in size bytes at data, in order, calling take
// for each, and returns the number of bytes they fill: a torn or damaged
// record, one of a position not below squares, and everything after it
// are left out.  Records travel in this encoding between processes too.
size_t decode_records(const char* data, size_t size, uint64_t squares,
                      const std::function<void(Journal_record&)>& take);

// Walks the whole records of a journal's bytes in order, calling take for
// each, and returns the number of bytes they and the header fill; a torn
// or damaged record and everything after it are left out.  Returns 0 when
// the header is not whole or does not match key.
size_t read_journal(const std::string& bytes, const Journal_key& key,
                    const std::function<void(Journal_record&)>& take);

// The journal's file name for a census: "dravex-" and the hash of the
// sorted squares in 16 hex digits, ".journal", so that censuses of
// different databases in one folder never touch each other's journal.
std::string journal_file_name(const Journal_key& key);
// The name an earlier build gave the journal of this census (by its
// earlier_hash), or "" when there is none.
std::string earlier_journal_file_name(const Journal_key& key);
// Whether name is a journal's file name, as journal_file_name gives them.
bool is_journal_file_name(const std::string& name);
// A census runs with the journal at path: it holds its lock.
bool journal_in_use(const std::string& path);
// The hash that the header of the journal at path names its census by;
// false when path holds no journal's header.
bool journal_hash_of(const std::string& path, uint64_t& hash);

class Census_journal {
 public:
  ~Census_journal();

  // Opens the journal at path for this census.  A journal of this census,
  // owned by this user and writable by no one else, is read a block at a
  // time (take is called for each whole record and says whether it took
  // it), cut after its last whole record and kept for appending.  A file
  // of another user, or one that others may write, is left alone and the
  // census runs without a journal; any other file at path (another
  // database or version, or unreadable) is kept as path + ".old" and a new
  // journal begun, readable by this user alone.  note receives the line to
  // tell the user, if any.  Returns false when no journal can be written.
  // The journal is locked while this object has it open: a census that
  // finds it locked by another gets false and busy().
  bool open(const std::string& path, const Journal_key& key, uint64_t total,
            const std::function<bool(Journal_record&)>& take, std::string& note);

  // Where the line about a failed write goes (once, with its reason).
  void on_failure(std::function<void(const std::string&)> report);

  // Writes out encoded records, records of them (thread-safe), and clears
  // them; syncs to the disk when the last sync is a few seconds old.
  // After a failed write, nothing more is written.
  void write(std::string& encoded, uint64_t records);
  // Every batch of records given to write, before it is written (whether
  // or not a journal is kept): the store takes them so, and never lags
  // behind the journal.
  void mirror(std::function<void(const std::string& encoded)> to);
  // Syncs everything written to the disk.
  void sync();
  // Removes the journal, if this run created or took it over and its name
  // still leads to it: the census it served is complete.
  void remove();

  const std::string& path() const { return path_; }
  // The squares whose records the journal holds: those taken when it was
  // opened and those written since.
  uint64_t records() const;
  // Open, and no write has failed: it holds every record given to it.
  bool intact() const;
  // The journal's file (its device and inode) and its size on disk, its
  // header and records; false when none is open.
  bool file(uint64_t& device, uint64_t& inode, uint64_t& bytes) const;
  // open() found the journal locked: another census of this database runs
  // in this folder.
  bool busy() const { return busy_; }
  // Why open() kept no journal, as an errno (EBUSY when busy(), EACCES for
  // a file not this user's own); 0 when it keeps one.
  int open_error() const { return open_error_; }

 private:
  // The first failure, by the step that failed and its errno.
  void fail(const char* what, int error);

  // What open() did with the file it found at its path.
  enum class Found { taken, set_aside, refused };
  // The file open() found at path_, open as fd (which this takes): taken
  // and read when it is this census's journal (key), set aside as
  // path_ + ".old" when it is some other file, refused (the census runs
  // without a journal) when it is not this user's own, is locked, or
  // cannot be moved aside.  note receives the line to tell.
  Found take_found(int fd, const Journal_key& key, uint64_t total,
                   const std::function<bool(Journal_record&)>& take, std::string& note);
  // What open() did to begin a journal of its own.
  enum class Begun { begun, lost_race, failed };
  // A new journal at path_ holding header, made whole beside its name and
  // linked into place; lost_race when another census put one there first.
  Begun begin_new(const std::string& header, std::string& note);

  mutable std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  bool owned_ = false;
  bool busy_ = false;
  int open_error_ = 0;
  int64_t last_sync_ = 0;
  bool failed_ = false;
  std::string failure_;
  uint64_t records_ = 0;
  off_t header_size_ = 0;  // where the records begin
  uint64_t squares_ = 0;   // the database's, for checking the records
  std::function<void(const std::string&)> report_;
  std::function<void(const std::string&)> mirror_;
};

// Records on their way to a journal, written in batches: one write for
// many records saves a system call a square, and the age limit keeps the
// records of a slow stream of squares from waiting long.  One per thread;
// a batch without a journal drops what it is given.
class Journal_batch {
 public:
  // Writes when the batch holds bytes or more, or its oldest unwritten
  // record is age old.  A worker's batch: 16 KiB or 2 seconds, so that a
  // kill loses seconds of work and the journal is written in few calls.
  static constexpr size_t worker_bytes = 16384;
  static constexpr std::chrono::seconds worker_age{2};
  Journal_batch(Census_journal* journal, size_t bytes = worker_bytes,
                std::chrono::steady_clock::duration age = worker_age);
  Journal_batch(const Journal_batch&) = delete;
  Journal_batch& operator=(const Journal_batch&) = delete;

  void add(uint64_t position, int32_t transversals, const MateList& mates);
  // Records already encoded, as they came: records of them in size bytes.
  void add_encoded(const char* data, size_t size, uint64_t records);
  // Writes what the batch holds.
  void flush();

 private:
  void written_if_due();

  Census_journal* journal_;
  const size_t bytes_;
  const std::chrono::steady_clock::duration age_;
  std::string buffer_;
  uint64_t records_ = 0;
  std::chrono::steady_clock::time_point last_write_;
};
