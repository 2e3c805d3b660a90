// A result file written in pieces at their places: beside its name by
// one process, its pieces by threads of that process or of others (the
// ranks of a job), each piece through a buffer of its own, then synced and
// handed to the commit that puts the files of one census in place.  Both
// merges (of shards, and of the ranks' shares) write their files so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvio.h"
#include "result_files.h"
#include "result_folder.h"

// A result file of a merge, made beside its name (or attached to the
// temporary another process made); removed if it is never handed to a
// commit.
class Merge_file {
 public:
  Merge_file() = default;
  ~Merge_file();
  Merge_file(const Merge_file&) = delete;
  Merge_file& operator=(const Merge_file&) = delete;

  // Makes the file beside name in folder: false, with error(), if it
  // cannot be made.
  bool open(const Result_folder& folder, const std::string& name);
  // The temporary that another process created, for writing its pieces
  // into; this one never removes it.
  bool attach(const std::string& tmp);
  // Synced and closed: 0, or the errno of the first failure.
  int sync_and_close();
  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& tmp() const { return tmp_; }
  // A write into it failed with errno error.
  void failed(int error) {
    if (error_ == 0) error_ = error;
  }
  // Synced, closed and handed to commit; else commit hears why.
  void finish(Result_commit& commit);

 private:
  std::string name_, tmp_;
  int fd_ = -1, error_ = 0;
};

// One thread's bytes of one result file: counted only (the fd -1), or
// written from offset on through a buffer of its own.
class Piece {
 public:
  Piece() = default;
  Piece(int fd, uint64_t offset, size_t buffer) : fd_(fd), offset_(offset), buffer_size_(buffer) {}
  Piece(Piece&&) = default;
  Piece& operator=(Piece&&) = default;
  void put(std::string_view s) {
    bytes_ += s.size();
    if (fd_ < 0) return;
    if (buffer_.size() + s.size() > buffer_size_) flush();
    buffer_.append(s);
  }
  // Counts n bytes as written (the sizing of a piece).
  void count(uint64_t n) { bytes_ += n; }
  void put_square(const Square& s, Layout layout) {
    char text[raz_kvb];
    square_text(s, layout, text);
    put(std::string_view(text, square_text_bytes(layout)));
  }
  // Writes what is buffered; 0, or the errno of the first write that failed.
  int flush();
  uint64_t bytes() const { return bytes_; }

 private:
  int fd_ = -1, error_ = 0;
  uint64_t offset_ = 0, bytes_ = 0;
  size_t buffer_size_ = 0;
  std::string buffer_;
};
