#include "database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <memory>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "dls_form.h"

namespace {

// The number of squares a database file holds, estimated from the share
// of digits in its first 64 KiB: a file of 100-digit lines holds one square
// in 101 bytes, the program's own text blocks one in 212, and reserving by
// either rule for the other would ask twice the room or grow the set.
// Only the bytes the file occupies on the disk count, so that a large
// sparse file reserves nothing it cannot fill.
size_t squares_to_reserve(int fd, const struct stat& st) {
  char sample[65536];
  ssize_t n = ::pread(fd, sample, sizeof sample, 0);
  if (n <= 0) return 0;
  size_t digits = 0;
  for (ssize_t i = 0; i < n; i++) digits += static_cast<unsigned char>(sample[i] - '0') <= 9;
  off_t stored = std::min<off_t>(st.st_size, static_cast<off_t>(st.st_blocks) * 512);
  if (stored <= 0) return 0;
  double per_byte = static_cast<double>(digits) / static_cast<double>(n);
  return static_cast<size_t>(static_cast<double>(stored) * per_byte / raz) + 1;
}

// Replaces every DLS of squares by its canonical form (dls_form.h) on
// threads threads; the others stay as they are.
void replace_by_forms(std::vector<Square>& squares, uint32_t threads) {
  // Forms cost some 30 microseconds a square: shared among threads in
  // interleaved slices, which even out whatever the order.
  const size_t count = squares.size();
  const size_t workers = std::max<size_t>(1, std::min<size_t>(threads, count / 64));
  auto slice = [&](size_t w) {
    Dls_canonizer canonizer;
    for (size_t i = w; i < count; i += workers)
      if (is_dlk(squares[i])) canonizer.form(squares[i], squares[i]);
  };
  std::vector<std::thread> pool;
  try {
    for (size_t w = 1; w < workers; w++) pool.emplace_back(slice, w);
  } catch (const std::system_error&) {
    // Fewer threads: the slices of those that did not start are done here.
    for (size_t w = pool.size() + 1; w < workers; w++) slice(w);
  }
  slice(0);
  for (std::thread& t : pool) t.join();
}

}  // namespace

Database::~Database() { release_lock(); }

void Database::bound_memory(uint64_t budget, std::string folder, uint32_t form_threads) {
  budget_ = budget;
  spill_folder_ = std::move(folder);
  form_threads_ = form_threads;
}

size_t Database::runs() const { return spilled_ ? spilled_->runs() : 0; }

std::string Database::spill_error() const { return spilled_ ? spilled_->error() : ""; }

const SquareSet& Database::squares() {
  if (spilled_) {
    if (spilled_->to_set(squares_)) spilled_.reset();
  }
  return squares_;
}

bool Database::each(const std::function<void(const Square&)>& take) {
  if (spilled_) return spilled_->each(take);
  for (const Square& s : squares_) take(s);
  return true;
}

uint64_t Database::distinct() {
  if (!spilled_) return squares_.size();
  if (distinct_ == UINT64_MAX) {
    uint64_t n = 0;
    if (spilled_->each([&](const Square&) { n++; })) distinct_ = n;
  }
  return distinct_ == UINT64_MAX ? 0 : distinct_;
}

void Database::unreadable(const std::string& reason) {
  if (!unreadable_) why_unreadable_ = reason;
  unreadable_ = true;
}

void Database::release_lock() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void Database::load(bool for_writeback, bool note_non_dls) {
  int fd = -1;
  if (for_writeback) {
    fd = open_for_writeback();
  } else if (is_standard_input(name_)) {
    fd = ::dup(STDIN_FILENO);  // the buffer below closes what it is given
    if (fd < 0) unreadable(reason_of(errno));
  } else {
    // Reading alone takes whatever the name opens: a FIFO or a device too.
    fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) unreadable(reason_of(errno));
  }
  if (fd >= 0 && budget_ != 0) {
    load_bounded(fd, for_writeback, note_non_dls);
  } else if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) squares_.reserve(squares_to_reserve(fd, st));
    // The descriptor stays open while the write-back needs its lock.
    Fd_streambuf buffer(for_writeback ? ::dup(fd) : fd, stream_buffer_size);
    std::istream file(&buffer);
    // The check of a square costs some 100 ns, nothing beside its census,
    // but a load for anything else goes without it.
    if (note_non_dls)
      read_ = load_squares(squares_, file, &facts_, [this](const Square& s, uint64_t line) {
        if (!is_dlk(s))
          note_not_dls(s, line);
        else
          not_latin_run_ = 0;
      });
    else
      read_ = load_squares(squares_, file, &facts_);
    // A read error part-way (a directory, a failing disk) ends the input early.
    if (buffer.read_failed() || buffer.fd() < 0)
      unreadable(reason_of(buffer.error() != 0 ? buffer.error() : EIO));
  }
  missing_ = fd < 0 && !unreadable_;
}

void Database::load_bounded(int fd, bool for_writeback, bool note_non_dls) {
  std::function<void(std::vector<Square>&)> prepare;
  if (form_threads_ != 0) {
    // -f's forms are taken while the squares are read, a run at a time:
    // no more memory than the squares themselves.
    const uint32_t threads = form_threads_;
    prepare = [threads](std::vector<Square>& squares) { replace_by_forms(squares, threads); };
    forms_taken_ = true;
  }
  auto sorted = std::make_unique<Sorted_squares>(budget_, spill_folder_, prepare);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) sorted->reserve(squares_to_reserve(fd, st));
  Fd_streambuf buffer(for_writeback ? ::dup(fd) : fd, stream_buffer_size);
  std::istream file(&buffer);
  read_ = read_squares(file, &facts_, [&](const Square& s, uint64_t line) {
    if (note_non_dls && !is_dlk(s))
      note_not_dls(s, line);
    else
      not_latin_run_ = 0;
    sorted->add(s);
  });
  if (buffer.read_failed() || buffer.fd() < 0)
    unreadable(reason_of(buffer.error() != 0 ? buffer.error() : EIO));
  sorted->finish();
  // Squares that fit are kept as any load keeps them.
  if (sorted->runs() == 0 && sorted->error().empty())
    sorted->to_set(squares_);
  else
    spilled_ = std::move(sorted);
}

// A name replaced between two of these steps is caught by the identity
// check before the rename; a few retries absorb a concurrent write-back
// that renamed its file in while this one waited for the lock.
int Database::open_for_writeback() {
  target_ = name_;
  struct stat link;
  if (::lstat(name_.c_str(), &link) != 0) {
    if (errno != ENOENT) unreadable(reason_of(errno));
    return -1;
  }
  if (S_ISLNK(link.st_mode)) {
    char* resolved = ::realpath(name_.c_str(), nullptr);
    if (resolved == nullptr) {  // dangling, or a loop
      unreadable(errno == ENOENT ? "a link to nothing" : reason_of(errno));
      return -1;
    }
    target_ = resolved;
    std::free(resolved);
  }
  for (int attempt = 0; attempt < 8; attempt++) {
    struct stat st;
    if (::stat(target_.c_str(), &st) != 0) {
      if (errno != ENOENT) unreadable(reason_of(errno));
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      unreadable(S_ISDIR(st.st_mode) ? reason_of(EISDIR) : "not a regular file");
      return -1;
    }
    // O_NONBLOCK: should a FIFO take the file's place after the check
    // above, opening it must not wait for a writer; it is refused below.
    int fd = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      unreadable("not a regular file");
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      unreadable(reason_of(errno));
      return -1;
    }
    if (::flock(fd, LOCK_EX) != 0) {
      unreadable(reason_of(errno));
      ::close(fd);
      return -1;
    }
    read_identity_ = identity_of(fd);
    if (read_identity_ == identity_at(target_)) {
      lock_fd_ = fd;
      return fd;
    }
    ::close(fd);
  }
  unreadable("replaced again and again while it was opened");
  return -1;
}

bool Database::write_back(std::string& failed_name, std::string& reason, Layout layout) {
  // Never replace a database that was not read to its end, nor something
  // that is not a regular file.
  if (unreadable_ || target_.empty()) {
    failed_name = name_;
    reason = why_unreadable_;
    return false;
  }
  const std::string tmp_name = target_ + ".tmp";
  // Under the lock a leftover temporary file is stale: remove it, then
  // create a new one exclusively, never writing through a link or into a
  // file that someone else planted and still owns.
  struct stat left;
  if (::lstat(tmp_name.c_str(), &left) == 0 && !S_ISDIR(left.st_mode)) ::unlink(tmp_name.c_str());
  auto buffer = std::make_unique<Fd_streambuf>(create_exclusive(tmp_name, 0666), stream_buffer_size);
  if (buffer->fd() < 0) {
    failed_name = tmp_name;
    reason = reason_of(errno);
    return false;
  }
  auto give_up = [&](const std::string& name, int error) {
    buffer.reset();
    ::unlink(tmp_name.c_str());
    failed_name = name;
    reason = reason_of(error);
    return false;
  };
  if (read_identity_.exists) {
    // The new database keeps the old one's permission bits and, where this
    // process may set them, its owner and group.
    struct stat old;
    if (fstat(lock_fd_, &old) == 0 && !take_attributes(buffer->fd(), old)) return give_up(tmp_name, errno);
  }
  {
    std::ostream tmp(buffer.get());
    if (spilled_) {
      // Merged from the runs as they are read back.
      if (!spilled_->each([&](const Square& s) { out_square(tmp, s, layout); })) {
        give_up(tmp_name, EIO);
        reason = spilled_->error();
        return false;
      }
    } else {
      for (const Square& s : squares_) out_square(tmp, s, layout);
    }
    tmp.flush();
    // The data must be on the disk before the rename makes it the
    // database, so that a crash leaves either the old file or the new one.
    if (!tmp.good() || !buffer->sync_and_close())
      return give_up(tmp_name, buffer->error() != 0 ? buffer->error() : EIO);
  }
  // The database must still be the file that was read, unchanged: a
  // program that appended to it meanwhile would lose its squares.
  if (identity_at(target_) != read_identity_) {
    give_up(name_, 0);
    reason = "changed by another program while it was read; nothing was rewritten";
    return false;
  }
  if (std::rename(tmp_name.c_str(), target_.c_str()) != 0) return give_up(name_, errno);
  sync_path(directory_of(target_), O_RDONLY | O_DIRECTORY);
  buffer.reset();
  release_lock();
  return true;
}

void Database::note_not_dls(const Square& s, uint64_t line) {
  non_dls_lines_.emplace(s, line);
  if (is_lk(s)) {
    not_latin_run_ = 0;
    return;
  }
  if (not_latin_run_++ == 0) not_latin_line_ = line;
}

uint64_t Database::line_of_non_dls(const Square& s) const {
  const auto at = non_dls_lines_.find(s);
  return at == non_dls_lines_.end() ? 0 : at->second;
}

void Database::to_dls_forms(uint32_t threads) {
  if (forms_taken_) return;  // taken while the squares were read
  std::vector<Square> squares(squares_.begin(), squares_.end());
  replace_by_forms(squares, threads);
  SquareSet forms;
  forms.reserve(squares.size());
  for (const Square& s : squares) forms.insert(s);
  forms.size();
  squares_ = std::move(forms);
}
