#include "store.h"

#include "census.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The schema of version 1.  The views give what users query: squares as
// 100-digit text (hex of the key, whose nibbles are the cells), and one
// row a mate.
const char* const schema =
    "CREATE TABLE results(key BLOB NOT NULL, trans_limit INTEGER NOT NULL, transversals INTEGER NOT NULL,"
    " mates INTEGER NOT NULL, mate_keys BLOB, PRIMARY KEY(key, trans_limit)) WITHOUT ROWID;"
    "CREATE TABLE journals(hash INTEGER NOT NULL, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " bytes INTEGER NOT NULL, PRIMARY KEY(hash, device, inode));"
    "CREATE VIEW squares AS SELECT hex(key) AS square, trans_limit, transversals, mates FROM results;"
    "CREATE VIEW mates AS WITH RECURSIVE m(key, trans_limit, mate, rest) AS ("
    " SELECT key, trans_limit, 1, mate_keys FROM results WHERE mates > 0"
    " UNION ALL SELECT key, trans_limit, mate + 1, substr(rest, 51) FROM m WHERE length(rest) > 50)"
    " SELECT hex(key) AS square, trans_limit, mate, hex(substr(rest, 1, 50)) AS mate_square FROM m;";

constexpr size_t key_bytes = store_key_bytes;

// How long a run waits for a store that another process holds, in all,
// and between looks.
constexpr int busy_looks = 30000;
constexpr auto busy_pause = std::chrono::milliseconds(20);

// A statement, finalized when it goes.
struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

// One integer that a query of one row gives; false when it fails.
bool query_int(sqlite3* db, const char* sql, int64_t& value, int& rc) {
  Statement st;
  rc = sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr);
  if (rc != SQLITE_OK) return false;
  rc = sqlite3_step(st.s);
  if (rc != SQLITE_ROW) return false;
  value = sqlite3_column_int64(st.s, 0);
  rc = SQLITE_OK;
  return true;
}

// The condition that picks the row of a journal file in the journals
// table (numbers as SQLite's signed integers).
std::string journal_is(const Census_store::Journal_file& journal) {
  return "hash = " + std::to_string(static_cast<int64_t>(journal.hash)) +
         " AND device = " + std::to_string(static_cast<int64_t>(journal.device)) +
         " AND inode = " + std::to_string(static_cast<int64_t>(journal.inode));
}

}  // namespace

void store_key(const Square& s, uint8_t* key) {
  for (size_t i = 0; i < key_bytes; i++) key[i] = static_cast<uint8_t>(s[2 * i] << 4 | s[2 * i + 1]);
}

bool square_of_store_key(const void* key, size_t size, Square& s) {
  if (key == nullptr || size != key_bytes) return false;
  const auto* k = static_cast<const uint8_t*>(key);
  for (size_t i = 0; i < key_bytes; i++) {
    const uint8_t high = k[i] >> 4, low = k[i] & 15;
    if (high > 9 || low > 9) return false;
    s[2 * i] = high;
    s[2 * i + 1] = low;
  }
  return true;
}

int store_busy(void* store, int count) {
  auto* self = static_cast<Census_store*>(store);
  if (!self->waited_ && self->wait_line_)
    self->wait_line_("Waiting for the store " + self->path_ + ", which another process is writing");
  self->waited_ = true;
  if (count >= busy_looks) return 0;
  std::this_thread::sleep_for(busy_pause);
  return 1;
}

Census_store::~Census_store() { close(); }

void Census_store::close(bool remove) {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  if (remove)
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
}

bool Census_store::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  failure_detail_ = error != nullptr ? error : sqlite3_errmsg(db_);
  sqlite3_free(error);
  if (insert_ != nullptr) fail(failure_detail_);
  return false;
}

void Census_store::fail(const std::string& what) {
  if (failed_) return;
  failed_ = true;
  failure_ = "The store " + path_ + " could not be written: " + what;
}

Census_store::Opened Census_store::open(const std::string& path,
                                        const std::function<void(const std::string&)>& wait_line,
                                        std::string& why) {
  path_ = path;
  wait_line_ = wait_line;
  // A store this call made and could not finish is not left behind.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  auto unusable = [&](const std::string& what) {
    why = "The store " + path + " cannot be used: " + what;
    if (!existed) close(true);
    return Opened::unusable;
  };
  auto refused = [&](const std::string& what) {
    why = path + " " + what + "; nothing was done";
    return Opened::refused;
  };
  // mutex_ keeps the connection to one thread at a time, so SQLite need
  // not lock it again at every call (a lock for each column read of a
  // row restored).
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return unusable(db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
  sqlite3_busy_handler(db_, store_busy, this);
  // What the file is, read under the write lock, so that of two runs that
  // find no store one makes it and the other waits and finds it made; a
  // file that is not a store is left as it was.
  int64_t id = 0, version = 0, objects = 0;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK && (!query_int(db_, "PRAGMA application_id", id, rc) ||
                          !query_int(db_, "PRAGMA user_version", version, rc) ||
                          !query_int(db_, "SELECT count(*) FROM sqlite_master", objects, rc)))
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT)
      return refused("is not an SQLite database, so not a store");
    return unusable(sqlite3_errmsg(db_));
  }
  // A new store gets its schema in the same transaction.
  const std::string pragmas = "PRAGMA application_id = " + std::to_string(store_application_id) +
                              "; PRAGMA user_version = " + std::to_string(store_schema_version) + ";";
  const bool made = id == 0 && objects == 0;
  if ((made && (!exec(schema) || !exec(pragmas.c_str()))) || !exec("COMMIT")) {
    const std::string what = failure_detail_;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return unusable(what);
  }
  if (made) id = store_application_id, version = store_schema_version;
  if (id != store_application_id)
    return refused("is an SQLite database of something else, not a store of dravex's");
  if (version > store_schema_version)
    return refused("is a store of schema version " + std::to_string(version) + ", newer than this build's " +
                   std::to_string(store_schema_version));
  // Readers do not wait for the writer, and a commit costs no sync of the
  // file: a power cut may lose the last seconds, as it may the journal's.
  if (!exec("PRAGMA journal_mode = WAL") || !exec("PRAGMA synchronous = NORMAL"))
    return unusable(failure_detail_);
  if (sqlite3_prepare_v2(db_,
                         "INSERT OR REPLACE INTO results(key, trans_limit, transversals, mates, mate_keys)"
                         " VALUES(?, ?, ?, ?, ?)",
                         -1, &insert_, nullptr) != SQLITE_OK)
    return unusable(sqlite3_errmsg(db_));
  return Opened::open;
}

namespace {

// The rows of the results table in key order, for a merge with squares in
// theirs: reaching the next square's key steps the cursor forward while
// it is a few rows away and seeks otherwise, so that a store that holds
// about the database costs a step a row, not a search, and a store that
// holds much more costs a search a square.
class Key_scan {
 public:
  explicit Key_scan(sqlite3_stmt* select) : s_(select) {}

  // Puts the cursor at the first row whose key is at least key: SQLITE_ROW,
  // SQLITE_DONE when there is none, or what SQLite says went wrong.
  int reach(const uint8_t* key) {
    const bool forward = last_ && std::memcmp(key, last_key_, key_bytes) > 0;
    std::memcpy(last_key_, key, key_bytes);
    last_ = true;
    if (forward && rc_ == SQLITE_DONE) return SQLITE_DONE;
    if (forward && rc_ == SQLITE_ROW) {
      for (int n = 0; n < steps_before_seeking; n++) {
        if (row_against(key) >= 0) return SQLITE_ROW;
        if (next() != SQLITE_ROW) break;
      }
      if (rc_ == SQLITE_ROW && row_against(key) >= 0) return SQLITE_ROW;
      if (rc_ == SQLITE_DONE) return SQLITE_DONE;
    }
    sqlite3_reset(s_);
    sqlite3_bind_blob(s_, 1, key, static_cast<int>(key_bytes), SQLITE_STATIC);
    return rc_ = sqlite3_step(s_);
  }
  // The next row: SQLITE_ROW, SQLITE_DONE, or an error, after which the
  // next reach seeks.
  int next() {
    rc_ = sqlite3_step(s_);
    if (rc_ != SQLITE_ROW && rc_ != SQLITE_DONE) last_ = false;
    return rc_;
  }
  // The row's key against key, as SQLite orders blobs: bytes, then length
  // (the blob asked for before its size, as SQLite advises).
  int row_against(const uint8_t* key) const {
    const void* row = sqlite3_column_blob(s_, 0);
    const int n = sqlite3_column_bytes(s_, 0);
    if (n <= 0 || row == nullptr) return -1;
    const int c = std::memcmp(row, key, std::min(static_cast<size_t>(n), key_bytes));
    return c != 0 ? c : n - static_cast<int>(key_bytes);
  }

 private:
  static constexpr int steps_before_seeking = 8;
  sqlite3_stmt* s_;
  int rc_ = SQLITE_DONE;
  bool last_ = false;
  uint8_t last_key_[key_bytes] = {};
};

}  // namespace

bool Census_store::restore(const SquareSet& squares, int32_t trans_limit,
                           const std::function<bool(uint64_t)>& wanted,
                           const std::function<bool(Journal_record&)>& take, uint64_t& refused,
                           std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused = 0;
  Statement select;
  if (sqlite3_prepare_v2(db_,
                         "SELECT key, trans_limit, transversals, mates, mate_keys FROM results WHERE key >= ?"
                         " ORDER BY key, trans_limit",
                         -1, &select.s, nullptr) != SQLITE_OK ||
      sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    why = "Cannot read the store " + path_ + ": " + sqlite3_errmsg(db_);
    return false;
  }
  Key_scan scan(select.s);
  Journal_record record;
  uint64_t position = 0;
  bool ok = true;
  for (auto it = squares.begin(); it != squares.end(); ++it, position++) {
    if (!wanted(position)) continue;
    uint8_t key[key_bytes];
    store_key(*it, key);
    int rc = scan.reach(key);
    bool found = false;
    for (; rc == SQLITE_ROW && scan.row_against(key) == 0; rc = scan.next()) {
      if (sqlite3_column_type(select.s, 1) != SQLITE_INTEGER ||
          sqlite3_column_int64(select.s, 1) != trans_limit)
        continue;
      // The types first: reading a column may convert it.
      const bool typed = sqlite3_column_type(select.s, 2) == SQLITE_INTEGER &&
                         sqlite3_column_type(select.s, 3) == SQLITE_INTEGER &&
                         (sqlite3_column_type(select.s, 4) == SQLITE_BLOB ||
                          sqlite3_column_type(select.s, 4) == SQLITE_NULL);
      const int64_t transversals = sqlite3_column_int64(select.s, 2),
                    mates = sqlite3_column_int64(select.s, 3);
      const void* keys = sqlite3_column_blob(select.s, 4);
      const auto bytes = static_cast<uint64_t>(sqlite3_column_bytes(select.s, 4));
      bool whole = typed && transversals >= -1 && transversals <= INT32_MAX && mates >= 0 &&
                   bytes == static_cast<uint64_t>(mates) * key_bytes && (mates == 0 || keys != nullptr);
      record.position = position;
      record.transversals = static_cast<int32_t>(transversals);
      record.mates.resize(whole ? static_cast<size_t>(mates) : 0);
      for (size_t m = 0; whole && m < record.mates.size(); m++)
        whole = square_of_store_key(static_cast<const uint8_t*>(keys) + m * key_bytes, key_bytes,
                                    record.mates[m]);
      if (!whole || !take(record)) refused++;
      found = true;
    }
    if (found || rc == SQLITE_ROW || rc == SQLITE_DONE) continue;
    // A damaged page costs the squares on it, which are taken again.
    if (rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB) {
      refused++;
      continue;
    }
    why = "Cannot read the store " + path_ + ": " + sqlite3_errmsg(db_);
    ok = false;
    break;
  }
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return ok;
}

bool Census_store::insert(const Square& square, int32_t trans_limit, int32_t transversals,
                          const MateList& mates) {
  // The square's key, then its mates' keys, in one buffer kept between rows.
  keys_.resize(key_bytes * (1 + mates.size()));
  store_key(square, keys_.data());
  for (size_t m = 0; m < mates.size(); m++) store_key(mates[m], keys_.data() + key_bytes * (1 + m));
  sqlite3_reset(insert_);
  sqlite3_bind_blob(insert_, 1, keys_.data(), static_cast<int>(key_bytes), SQLITE_STATIC);
  sqlite3_bind_int(insert_, 2, trans_limit);
  sqlite3_bind_int(insert_, 3, transversals);
  sqlite3_bind_int64(insert_, 4, static_cast<int64_t>(mates.size()));
  if (mates.empty())
    sqlite3_bind_null(insert_, 5);
  else
    sqlite3_bind_blob(insert_, 5, keys_.data() + key_bytes, static_cast<int>(key_bytes * mates.size()),
                      SQLITE_STATIC);
  const bool done = sqlite3_step(insert_) == SQLITE_DONE;
  if (!done) fail(sqlite3_errmsg(db_));
  sqlite3_reset(insert_);
  return done;
}

bool Census_store::write_transaction(const std::function<bool()>& rows) {
  if (failed_) return false;
  if (!exec("BEGIN IMMEDIATE")) return false;
  if (!rows() || !exec("COMMIT")) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

bool Census_store::add(const SquareSet& squares, int32_t trans_limit, const char* records, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (size == 0) return !failed_;
  return write_transaction([&] {
    bool ok = true;
    decode_records(records, size, squares.size(), [&](Journal_record& r) {
      ok = ok &&
           insert(squares.begin()[static_cast<ptrdiff_t>(r.position)], trans_limit, r.transversals, r.mates);
    });
    if (!ok || !vouching_) return ok;
    const std::string sql =
        "UPDATE journals SET bytes = bytes + " + std::to_string(size) + " WHERE " + journal_is(vouched_);
    return exec(sql.c_str());
  });
}

bool Census_store::add_rows(int32_t trans_limit, const std::vector<Row>& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rows.empty()) return !failed_;
  return write_transaction([&] {
    for (const Row& r : rows)
      if (!insert(r.square, trans_limit, r.transversals, r.mates)) return false;
    return true;
  });
}

bool join_store(Census_store& store, Census& census, const SquareSet& squares, Census_journal& journal,
                const std::string& from_journals, Store_restored& restored, std::string& why) {
  const int32_t limit = census.config().trans_limit;
  if (!from_journals.empty()) store.add(squares, limit, from_journals.data(), from_journals.size());
  restored = Store_restored();
  const bool read = store.restore(
      squares, limit, [&](uint64_t p) { return !census.results().known(p); },
      [&](Journal_record& r) {
        if (!census.restore(r)) return false;
        restored.squares++;
        return true;
      },
      restored.refused, why);
  if (read)
    journal.mirror([&store, &squares, limit](const std::string& records) {
      store.add(squares, limit, records.data(), records.size());
    });
  return read;
}

bool Census_store::note_journal(const Journal_file& journal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return false;
  const std::string sql = "INSERT OR REPLACE INTO journals(hash, device, inode, bytes) VALUES(" +
                          std::to_string(static_cast<int64_t>(journal.hash)) + ", " +
                          std::to_string(static_cast<int64_t>(journal.device)) + ", " +
                          std::to_string(static_cast<int64_t>(journal.inode)) + ", " +
                          std::to_string(journal.bytes) + ")";
  if (!exec(sql.c_str())) return false;
  vouching_ = true;
  vouched_ = journal;
  return true;
}

bool Census_store::holds_journal(const Journal_file& journal) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string sql = "SELECT count(*) FROM journals WHERE " + journal_is(journal) +
                          " AND bytes >= " + std::to_string(journal.bytes);
  int64_t n = 0;
  int rc = SQLITE_OK;
  return query_int(db_, sql.c_str(), n, rc) && n > 0;
}

bool Census_store::failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

std::string Census_store::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}
