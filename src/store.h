// The census store: every square's result, kept across runs, databases
// and folders in an SQLite database, so that a census of a database that
// grew computes only its new squares.  A square's result is what its
// journal record holds (its diagonal transversals and its mates in the
// census's order and labelling), under the transversal limit that
// produced it; the mates' forms are found again, as for a journal.
//
// Schema (version 1, in PRAGMA user_version; PRAGMA application_id is
// store_application_id):
//   results(key, trans_limit, transversals, mates, mate_keys)
//     key        the square, two cells a byte, so that hex(key) is its
//                100 digits, row by row
//     transversals  -1 for a square that is not a DLS
//     mates      its number of mates; mate_keys, the mates in order, 50
//                bytes each (NULL for none)
//   squares(square, trans_limit, transversals, mates)   a view: the
//                squares as 100-digit text
//   mates(square, trans_limit, mate, mate_square)       a view: one row a
//                mate, numbered from 1 as out_ortogon.txt numbers them
//   journals(hash)  the journals of stopped censuses whose every record
//                the store holds
// Everything read back is checked as a journal's records are; a row that
// does not hold up is not used, and its square is taken again.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "journal.h"
#include "kvio.h"

// "drvx": what a store says it is.
constexpr int32_t store_application_id = 0x64727678;
constexpr int store_schema_version = 1;

// The default store of a census with result files, in their folder.
constexpr const char* store_file_name = "dravex-store.sqlite";

class Census_store {
 public:
  Census_store() = default;
  ~Census_store();
  Census_store(const Census_store&) = delete;
  Census_store& operator=(const Census_store&) = delete;

  // What open() made of the file.
  enum class Opened { open, refused, unusable };
  // Opens the store at path, making it when there is none (or an empty
  // file), and waits, saying so once in wait_line, while another process
  // holds it.  open; refused, with the one line in why, for a file that
  // is not a store this build reads (not an SQLite file, an SQLite file
  // of something else, a newer schema), nothing written into it; or
  // unusable, with why, when it cannot be opened, made or read (a full
  // disk, a folder that cannot be written).
  Opened open(const std::string& path, const std::function<void(const std::string&)>& wait_line,
              std::string& why);
  const std::string& path() const { return path_; }
  // Closes the store, and with remove removes its files: the store of a
  // run that made it and failed.
  void close(bool remove = false);

  // What the store holds of each square of squares under trans_limit, for
  // each position p that wanted(p): take(record) for every row read whole
  // (its position set), which says whether it took it.  Returns the rows
  // found that were not read whole or not taken.  False, with why, when
  // the store could not be read.
  bool restore(const SquareSet& squares, int32_t trans_limit, const std::function<bool(uint64_t)>& wanted,
               const std::function<bool(Journal_record&)>& take, uint64_t& refused, std::string& why);

  // Adds the records of squares (the journal's encoding, positions into
  // squares) found under trans_limit, in one transaction; a square held
  // already is replaced.  Thread-safe.  False once a write failed: then
  // failure() says why, and nothing more is written.
  bool add(const SquareSet& squares, int32_t trans_limit, const char* records, size_t size);

  // A square's result as the store keeps it.
  struct Row {
    Square square;
    int32_t transversals = -1;
    MateList mates;
  };
  // Adds rows found under trans_limit, in one transaction, as add does.
  bool add_rows(int32_t trans_limit, const std::vector<Row>& rows);

  // A journal file: the hash its header names its census by, the file
  // (device and inode) and its size.
  struct Journal_file {
    uint64_t hash = 0, device = 0, inode = 0, bytes = 0;
  };
  // The journal holds nothing the store does not while it is that file
  // and at most that long: said of a census's journal once the store is
  // joined to it (join_store), as it is then; every batch add() writes
  // from then on counts its bytes in the same transaction, so a journal
  // that outgrows what the store took (a write of the store failed, or a
  // run without the store went on with it) is no longer vouched for, nor
  // is a copy.  Asked of the journals of other databases found in a
  // folder, as they are.
  bool note_journal(const Journal_file& journal);
  bool holds_journal(const Journal_file& journal);

  bool failed() const;
  std::string failure() const;

 private:
  bool exec(const char* sql);
  // One row into the open transaction; false, failed, when it fails.
  bool insert(const Square& square, int32_t trans_limit, int32_t transversals, const MateList& mates);
  // rows() in one write transaction, committed when it and the commit
  // succeed, else rolled back.  The lock is held.
  bool write_transaction(const std::function<bool()>& rows);
  void fail(const std::string& what);

  mutable std::mutex mutex_;  // held by every call that uses db_ once it is open
  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::function<void(const std::string&)> wait_line_;
  bool waited_ = false;
  bool failed_ = false;
  std::string failure_;
  std::string failure_detail_;  // what the last statement that failed said
  std::vector<uint8_t> keys_;   // a row's key and its mates', reused
  bool vouching_ = false;       // note_journal said of this run's journal
  Journal_file vouched_;
  friend int store_busy(void* store, int count);
};

class Census;

// What a census took from a store: its squares, and the rows that did not
// hold up (their squares are taken again).
struct Store_restored {
  uint64_t squares = 0, refused = 0;
};

// Joins store to census before it starts: the results its journals gave
// back (from_journals, in the journal's encoding) go into store, every
// square of squares not done yet that store holds under the census's limit
// is restored, and from here every batch journal writes goes into store
// first.  False, with why, when the store cannot be read.
bool join_store(Census_store& store, Census& census, const SquareSet& squares, Census_journal& journal,
                const std::string& from_journals, Store_restored& restored, std::string& why);

// The 50-byte key of a square (two cells a byte), written at key, and the
// square of one.
constexpr size_t store_key_bytes = raz / 2;
void store_key(const Square& s, uint8_t* key);
bool square_of_store_key(const void* key, size_t size, Square& s);
