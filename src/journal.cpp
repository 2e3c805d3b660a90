#include "journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "record.h"
#include "safe_file.h"
#include "square_file.h"

namespace {

const char magic[] = "dravex journal\n";
// Journals whose records are laid out otherwise (1: 32-bit positions) are
// another census's.
constexpr uint32_t record_layout = 2;
constexpr size_t magic_size = sizeof magic - 1;

std::string header_of(const Journal_key& key, uint64_t hash) {
  std::string out(magic, magic_size);
  put_frame(out, [&](std::string& payload) {
    put(payload, key.squares);
    put(payload, hash);
    put(payload, key.trans_limit);
    // The layout of the records: 2, positions of 64 bits.
    put(payload, record_layout);
    payload += key.version;
  });
  return out;
}

// The length of the header of key's census that bytes begin with, the
// header an earlier build wrote among them; 0 for none.
size_t header_in(const std::string& bytes, const Journal_key& key) {
  for (const uint64_t hash : {key.hash, key.earlier_hash}) {
    const std::string header = header_of(key, hash);
    if (bytes.compare(0, header.size(), header) == 0) return header.size();
    if (key.earlier_hash == 0) break;
  }
  return 0;
}

// True when bytes begin with a journal's magic and an intact header frame,
// of whatever census.
bool whole_header(const std::string& bytes) {
  if (bytes.compare(0, magic_size, magic) != 0) return false;
  const char* p = bytes.data() + magic_size;
  const char* payload;
  uint32_t size;
  return get_frame(p, bytes.data() + bytes.size(), payload, size);
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

Journal_key journal_key(const SquareSet& squares, int32_t trans_limit) {
  return journal_key(squares.size(), database_hash(squares), trans_limit);
}

void add_earlier_hash(Journal_key& key, const SquareSet& squares) {
  uint64_t h = fnv1a_basis;
  for (const Square& s : squares) h = fnv1a(s.data(), s.size(), h);
  key.earlier_hash = h;
}

Journal_key journal_key(uint64_t squares, uint64_t hash, int32_t trans_limit) {
  Journal_key key;
  key.squares = squares;
  key.hash = hash;
  key.trans_limit = trans_limit;
  key.version = DRAVEX_VERSION;
  return key;
}

void encode_record(uint64_t position, int32_t transversals, const MateList& mates, std::string& out) {
  put_frame(out, [&](std::string& payload) {
    put(payload, position);
    put(payload, transversals);
    put(payload, static_cast<uint32_t>(mates.size()));
    for (const Square& m : mates) payload.append(reinterpret_cast<const char*>(m.data()), m.size());
  });
}

size_t decode_records(const char* data, size_t size, uint64_t squares,
                      const std::function<void(Journal_record&)>& take) {
  const char* p = data;
  const char* end = data + size;
  Journal_record record;
  for (;;) {
    const char* payload;
    uint32_t payload_size;
    const char* next = p;
    if (!get_frame(next, end, payload, payload_size)) break;
    const char* q = payload;
    const char* stop = payload + payload_size;
    uint32_t mates = 0;
    if (!get(q, stop, record.position) || !get(q, stop, record.transversals) || !get(q, stop, mates)) break;
    if (record.position >= squares || static_cast<size_t>(stop - q) != size_t{mates} * raz) break;
    record.mates.resize(mates);
    for (Square& m : record.mates) {
      std::memcpy(m.data(), q, raz);
      q += raz;
    }
    take(record);
    p = next;
  }
  return static_cast<size_t>(p - data);
}

size_t read_journal(const std::string& bytes, const Journal_key& key,
                    const std::function<void(Journal_record&)>& take) {
  const size_t header = header_in(bytes, key);
  if (header == 0) return 0;
  return header + decode_records(bytes.data() + header, bytes.size() - header, key.squares, take);
}

Census_journal::~Census_journal() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A record's frame is never larger than this (some 670,000 mates): a
// larger length is damage, and is not waited for.
constexpr uint32_t max_frame = 64u << 20;

// The bytes the frame at p needs to be whole, given avail bytes there; 0
// when it can never be whole.
size_t frame_needs(const char* p, size_t avail) {
  if (avail < frame_head_bytes) return frame_head_bytes;
  uint32_t size;
  std::memcpy(&size, p, sizeof size);
  return size > max_frame ? 0 : frame_head_bytes + size;
}

// Reads the records after the header at offset start of fd, a block at a
// time, and returns the offset after the last whole one: the file is
// never held whole, however large it is.
off_t read_records(int fd, off_t start, uint64_t squares, const std::function<void(Journal_record&)>& take) {
  constexpr size_t block = size_t{1} << 20;
  std::string buffer;
  off_t used_to = start, read_to = start;
  for (;;) {
    const size_t used = decode_records(buffer.data(), buffer.size(), squares, take);
    buffer.erase(0, used);
    used_to += static_cast<off_t>(used);
    const size_t needs = frame_needs(buffer.data(), buffer.size());
    // Damaged, or whole and refused all the same: the records end here.
    if (needs == 0 || buffer.size() >= needs) break;
    const size_t have = buffer.size();
    buffer.resize(have + std::max(block, needs - have));
    const ssize_t n = ::pread(fd, &buffer[have], buffer.size() - have, read_to);
    if (n <= 0) break;  // the end, or a file that cannot be read further
    buffer.resize(have + static_cast<size_t>(n));
    read_to += n;
  }
  return used_to;
}

}  // namespace

namespace {
std::string journal_file_name(uint64_t hash) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("dravex-") + hex + ".journal";
}
}  // namespace

std::string journal_file_name(const Journal_key& key) { return journal_file_name(key.hash); }

std::string earlier_journal_file_name(const Journal_key& key) {
  return key.earlier_hash != 0 ? journal_file_name(key.earlier_hash) : "";
}

bool is_journal_file_name(const std::string& name) {
  const std::string prefix = "dravex-", suffix = ".journal";
  return name.size() == prefix.size() + 16 + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         name.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + 16;
}

bool journal_in_use(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

bool journal_hash_of(const std::string& path, uint64_t& hash) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  std::string head(4096, '\0');
  struct stat st;
  const ssize_t n =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::pread(fd, head.data(), head.size(), 0) : -1;
  ::close(fd);
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (!whole_header(head)) return false;
  const char* p = head.data() + magic_size;
  const char* payload;
  uint32_t size;
  uint64_t squares = 0;
  if (!get_frame(p, head.data() + head.size(), payload, size)) return false;
  const char* q = payload;
  return get(q, payload + size, squares) && get(q, payload + size, hash);
}

bool Census_journal::open(const std::string& path, const Journal_key& key, uint64_t total,
                          const std::function<bool(Journal_record&)>& take, std::string& note) {
  path_ = path;
  note.clear();
  busy_ = false;
  open_error_ = 0;
  const std::string header = header_of(key, key.hash);
  header_size_ = static_cast<off_t>(header.size());
  squares_ = key.squares;
  // A new journal is made whole beside its name and linked into place, so
  // that no one ever opens it without its header; two censuses that start
  // together find each other's journal locked.
  for (int attempt = 0; attempt < 8; attempt++) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
      const Found found = take_found(fd, key, total, take, note);
      if (found != Found::set_aside) return found == Found::taken;
    } else if (errno != ENOENT) {
      open_error_ = errno;
      note = path + " cannot be opened; the census runs without a journal\n";
      return false;
    }
    const Begun begun = begin_new(header, note);
    if (begun != Begun::lost_race) return begun == Begun::begun;
    // Another census put its journal there first: look at it again.
  }
  open_error_ = EAGAIN;
  note += path + " keeps changing; the census runs without a journal\n";
  return false;
}

Census_journal::Found Census_journal::take_found(int fd, const Journal_key& key, uint64_t total,
                                                 const std::function<bool(Journal_record&)>& take,
                                                 std::string& note) {
  struct stat st;
  // Only a journal of this user's own, that no one else may have written,
  // is trusted; anything else is left as it is.
  if (fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    open_error_ = EACCES;
    ::close(fd);
    note = path_ +
           " is not this user's own journal (its owner or permissions differ); left alone, the census runs "
           "without a journal\n";
    return Found::refused;
  }
  // A census that runs holds its journal's lock until it ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    open_error_ = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    busy_ = open_error_ == EBUSY;
    note = busy_ ? "Another census of this database is running in this folder: " + path_ + " is locked\n"
                 : path_ + " cannot be locked; the census runs without a journal\n";
    return Found::refused;
  }
  std::string head(4096, '\0');
  const bool readable = S_ISREG(st.st_mode);
  const ssize_t n = readable ? ::pread(fd, head.data(), head.size(), 0) : -1;
  head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (header_in(head, key) != 0) {
    uint64_t taken = 0;
    const off_t used = read_records(fd, header_size_, squares_, [&](Journal_record& r) {
      if (take(r)) taken++;
    });
    if (::ftruncate(fd, used) == 0 && ::lseek(fd, 0, SEEK_END) == used) {
      fd_ = fd;
      owned_ = true;
      records_ = taken;
      last_sync_ = now_seconds();
      note = "Resuming the census from " + path_ + ": " + std::to_string(taken) + " of " +
             std::to_string(total) + " squares done\n";
      return Found::taken;
    }
  }
  // Not this census's journal: kept aside, never overwritten.
  const std::string old = path_ + ".old";
  const char* why =
      readable && whole_header(head) ? " belongs to another database or version" : " cannot be read";
  const bool moved = std::rename(path_.c_str(), old.c_str()) == 0;
  ::close(fd);
  if (!moved) {
    note = path_ + why + " and cannot be moved aside; the census runs without a journal\n";
    return Found::refused;
  }
  note = path_ + why + "; kept as " + old + ", starting afresh\n";
  return Found::set_aside;
}

Census_journal::Begun Census_journal::begin_new(const std::string& header, std::string& note) {
  // A journal is the user's own: no one else may read or change it.
  std::string tmp;
  // 0600 from its creation: a reader let in before a chmod would keep
  // reading what the journal gets.
  const int fd = create_beside(path_, tmp, 0600);
  int error = fd < 0 ? errno : 0;
  if (error == 0 && ::fchmod(fd, 0600) != 0) error = errno;
  if (error == 0) error = write_all(fd, header.data(), header.size());
  if (error == 0 && (::fsync(fd) != 0 || ::flock(fd, LOCK_EX) != 0)) error = errno;
  if (error != 0) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
    }
    open_error_ = error;
    note += path_ + " cannot be written; the census runs without a journal\n";
    return Begun::failed;
  }
  const bool linked = ::link(tmp.c_str(), path_.c_str()) == 0;
  const int link_error = errno;
  ::unlink(tmp.c_str());
  if (linked) {
    fd_ = fd;
    owned_ = true;
    last_sync_ = now_seconds();
    return Begun::begun;
  }
  ::close(fd);
  if (link_error != EEXIST) {
    open_error_ = link_error;
    note += path_ + " cannot be written; the census runs without a journal\n";
    return Begun::failed;
  }
  return Begun::lost_race;
}

void Census_journal::on_failure(std::function<void(const std::string&)> report) {
  report_ = std::move(report);
}

void Census_journal::fail(const char* what, int error) {
  // The first failure is the one reported; the journal stays as it was
  // after the last write that succeeded.
  if (failed_) return;
  failed_ = true;
  failure_ = std::string(what) + ": " + std::strerror(error);
  // A write that failed part-way may have left whole records: the line
  // says what a rerun will find, counted on the disk.
  // (A new journal's descriptor is for writing only: its name is opened
  // again for reading, if it still leads to the same file.)
  const int reader =
      fd_ >= 0 && header_size_ > 0 ? ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  struct stat mine, named;
  if (reader >= 0 && ::fstat(fd_, &mine) == 0 && ::fstat(reader, &named) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
    uint64_t on_disk = 0;
    read_records(reader, header_size_, squares_, [&](Journal_record&) { on_disk++; });
    records_ = on_disk;
  }
  if (reader >= 0) ::close(reader);
  if (report_)
    report_("Writing the journal " + path_ + " failed (" + failure_ + "); it holds " +
            std::to_string(records_) + " squares\n");
}

void Census_journal::mirror(std::function<void(const std::string& encoded)> to) {
  std::lock_guard<std::mutex> lock(mutex_);
  mirror_ = std::move(to);
}

void Census_journal::write(std::string& encoded, uint64_t records) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (mirror_ && !encoded.empty()) mirror_(encoded);
  if (fd_ >= 0 && !failed_ && !encoded.empty()) {
    const int error = write_all(fd_, encoded.data(), encoded.size());
    if (error != 0) {
      fail("write", error);
    } else {
      records_ += records;
      // At most a few seconds of work are lost to a power cut.
      int64_t now = now_seconds();
      if (now - last_sync_ >= 5) {
        if (::fdatasync(fd_) != 0) fail("sync", errno);
        last_sync_ = now;
      }
    }
  }
  encoded.clear();
}

void Census_journal::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0 && !failed_ && ::fdatasync(fd_) != 0) fail("sync", errno);
}

uint64_t Census_journal::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

bool Census_journal::intact() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fd_ >= 0 && !failed_;
}

bool Census_journal::file(uint64_t& device, uint64_t& inode, uint64_t& bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  bytes = static_cast<uint64_t>(st.st_size);
  return true;
}

void Census_journal::remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  // Only the journal this run created or took over, and only while its
  // name still leads to it.
  struct stat mine, named;
  if (owned_ && fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  owned_ = false;
}

Journal_batch::Journal_batch(Census_journal* journal, size_t bytes, std::chrono::steady_clock::duration age)
    : journal_(journal), bytes_(bytes), age_(age), last_write_(std::chrono::steady_clock::now()) {}

void Journal_batch::add(uint64_t position, int32_t transversals, const MateList& mates) {
  encode_record(position, transversals, mates, buffer_);
  records_++;
  written_if_due();
}

void Journal_batch::add_encoded(const char* data, size_t size, uint64_t records) {
  buffer_.append(data, size);
  records_ += records;
  written_if_due();
}

void Journal_batch::written_if_due() {
  const auto now = std::chrono::steady_clock::now();
  if (buffer_.size() >= bytes_ || now - last_write_ >= age_) {
    flush();
    last_write_ = now;
  }
}

void Journal_batch::flush() {
  if (journal_ != nullptr && !buffer_.empty()) journal_->write(buffer_, records_);
  buffer_.clear();
  records_ = 0;
}
