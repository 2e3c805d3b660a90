// Files replaced whole: read under a lock, written beside their final name
// into a file created afresh, synced, and renamed into place, so that a
// reader, a crash or a full disk never sees a file half-written, and a link
// or a file planted at a temporary name is never written through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// What identifies a file's contents between two looks at it: the file
// itself (device and inode), its size and its modification time.
struct File_identity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {0, 0};

  bool operator==(const File_identity& o) const;
  bool operator!=(const File_identity& o) const { return !(*this == o); }
};

// The identity of the open file fd, or of the file at path (links
// followed); exists is false where there is none.
File_identity identity_of(int fd);
File_identity identity_at(const std::string& path);

// The folder of path: "." for a bare name.
std::string directory_of(const std::string& path);
// path as every process can find it whatever its working directory: from
// the root (path itself when the working directory is not known).
std::string from_root(const std::string& path);

// Writes all size bytes at data to fd, again after a short write or an
// interrupted one.  0, or the errno of the write that failed (ENOSPC for a
// write that wrote nothing).
int write_all(int fd, const void* data, size_t size);
// The same at offset, with pwrite: threads may write disjoint parts of one
// file at once.
int pwrite_all(int fd, const void* data, size_t size, uint64_t offset);

// Flushes the data of path to the disk (a folder too, with O_DIRECTORY in
// flags).  True on success.
bool sync_path(const std::string& path, int flags);

// A stream buffer on a file descriptor that it owns, for reading or for
// writing, through one buffer of the given size.  Write errors make the
// stream fail (overflow and sync return eof / -1); read errors end the input
// and set read_failed.
class Fd_streambuf : public std::streambuf {
 public:
  Fd_streambuf(int fd, size_t buffer_size);
  ~Fd_streambuf() override;
  Fd_streambuf(const Fd_streambuf&) = delete;
  Fd_streambuf& operator=(const Fd_streambuf&) = delete;

  int fd() const { return fd_; }
  bool read_failed() const { return read_failed_; }
  // The errno of the first read or write that failed, or 0.
  int error() const { return error_; }
  // Writes what is buffered, syncs the file to the disk and closes it.
  // True when every byte reached the disk.
  bool sync_and_close();

 protected:
  int_type underflow() override;
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();
  int fd_;
  char* buffer_;
  size_t size_;
  bool read_failed_ = false;
  bool write_failed_ = false;
  int error_ = 0;
};

// A new file for writing, created exclusively (never an existing file,
// never through a link) with permission bits mode & ~umask.  Returns the
// descriptor, or -1 with errno set.
int create_exclusive(const std::string& path, mode_t mode);

// A new file beside path, named path + ".HOST.PID.N" (this machine, this
// process and a counter), created exclusively with permission bits
// mode & ~umask (by default those a new file at path would get).  Returns
// the descriptor and sets tmp_path, or -1.
int create_beside(const std::string& path, std::string& tmp_path, mode_t mode = 0666);

// True when suffix (what follows a file's name and a dot) names a
// temporary file of create_beside whose process, on this machine, no
// longer runs: it can never be renamed into place.  A process of that
// number that started after last_written (the file's modification time)
// is another one, where the system tells when processes start.
bool left_by_dead_process(const std::string& suffix, time_t last_written);

// Large databases and result files move through 1 MiB stream buffers: the
// default 8 KiB buffer costs a system call every 40 squares.
constexpr size_t stream_buffer_size = size_t{1} << 20;

// Writes the file at name whole: body writes it into a new file beside
// the name (with the attributes of like, if given: take_attributes), which
// is synced and renamed into place, and the folder synced, so that a kill,
// a crash or a full disk never leaves a file cut short under its name, and
// a link planted at the name is replaced, not followed.  True once it is
// in place; on a failure nothing is left behind and the old file stays,
// and error, if given, receives the errno of what failed.
bool replace_file(const std::string& name, const std::function<void(std::ostream&)>& body,
                  int* error = nullptr, const struct stat* like = nullptr);

// The first half of replace_file, for files that must go into place
// together: body writes a new file beside name, which is synced to the
// disk, with the attributes of like if given (take_attributes).  True with
// tmp_name its path; else false, error (if given) set, nothing left behind
// and tmp_name empty.
bool write_beside(const std::string& name, std::string& tmp_name,
                  const std::function<void(std::ostream&)>& body, int* error = nullptr,
                  const struct stat* like = nullptr);

// Gives the open file fd the permission bits of like and, where this
// process may set them, its owner and group (else its group alone, where
// it may): a file that replaces another keeps what its owner set.  False
// when the permission bits could not be set.
bool take_attributes(int fd, const struct stat& like);

// The line that reports a file that could not be written ("Wrtiting" is
// how it has always read: scripts match it), and with a reason a second
// line that gives it, as "NAME: No space left on device".
std::string write_error_line(const std::string& name, const std::string& reason = "");

// The reason errno gives, for such lines: strerror's text.
std::string reason_of(int error);

// The bytes of the regular file at path, if it holds at most most of
// them; "" for anything else (missing, a FIFO, a link, too large,
// unreadable).
std::string read_small_file(const std::string& path, size_t most);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later takes one of them and receives
// what is meant for a standard stream; the stream still fails as a closed
// one (EBADF).  Called first by every main.
void open_closed_standard_descriptors();

// Raises the soft limit of open descriptors to the hard one, as far as the
// system allows: a merge holds two descriptors a shard for each of its
// segments at once (99 shards on 64 threads would be some 12,700), far
// above the usual soft limit of 1,024 that a login or a batch system sets.
// Called by the mains of the programs that merge.
void raise_open_file_limit();

// The descriptors this process may still open under its soft limit: the
// limit less those open now (as /proc/self/fd lists them; where it cannot
// be read, none are counted).  UINT64_MAX without a limit.
uint64_t open_files_left();
