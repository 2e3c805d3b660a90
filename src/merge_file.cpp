/*
 * Keeps the first errno of a file or a piece, so that writing can run on and the failure is told
 * at the flush or the finish.
 */
#include "merge_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "safe_file.h"

Merge_file::~Merge_file() {
  if (fd_ >= 0) ::close(fd_);
  // Empty after attach, and once finish has handed the file over: neither is removed here.
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

bool Merge_file::open(const Result_folder& folder, const std::string& name) {
  name_ = name;
  fd_ = create_beside(folder.path(name), tmp_);
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

bool Merge_file::attach(const std::string& tmp) {
  fd_ = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) error_ = errno;
  return fd_ >= 0;
}

int Merge_file::sync_and_close() {
  if (fd_ >= 0) {
    if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    // Closed even after a failed sync, whose errno outlives the close's.
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
  }
  return error_;
}

void Merge_file::finish(Result_commit& commit) {
  sync_and_close();
  if (error_ == 0 && !tmp_.empty()) {
    commit.written(name_, tmp_);
    tmp_.clear();
  } else {
    commit.fail(name_, error_);
  }
}

int Piece::flush() {
  if (fd_ >= 0 && !buffer_.empty() && error_ == 0) {
    error_ = pwrite_all(fd_, buffer_.data(), buffer_.size(), offset_);
    offset_ += buffer_.size();
  }
  // Emptied after a failed write too, so later puts don't pile up behind it.
  buffer_.clear();
  return error_;
}
