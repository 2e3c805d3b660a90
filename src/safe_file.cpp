#include "safe_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decimal.h"

bool File_identity::operator==(const File_identity& o) const {
  if (exists != o.exists) return false;
  return !exists || (device == o.device && inode == o.inode && size == o.size &&
                     modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec);
}

namespace {
File_identity identity_from(const struct stat& st) {
  File_identity id;
  id.exists = true;
  id.device = st.st_dev;
  id.inode = st.st_ino;
  id.size = st.st_size;
  id.modified = st.st_mtim;
  return id;
}
}  // namespace

File_identity identity_of(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? identity_from(st) : File_identity{};
}

File_identity identity_at(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? identity_from(st) : File_identity{};
}

std::string directory_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string from_root(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char here[4096];
  if (::getcwd(here, sizeof here) == nullptr) return path;
  return path.empty() ? std::string(here) : std::string(here) + "/" + path;
}

bool sync_path(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

Fd_streambuf::Fd_streambuf(int fd, size_t buffer_size)
    : fd_(fd), buffer_(new char[buffer_size]), size_(buffer_size) {
  setp(buffer_, buffer_ + size_);
}

Fd_streambuf::~Fd_streambuf() {
  if (fd_ >= 0) ::close(fd_);
  delete[] buffer_;
}

int write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing is the disk's way of saying it is full.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int pwrite_all(int fd, const void* data, size_t size, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return 0;
}

// Writes the whole buffer; false once a write fails.
bool Fd_streambuf::drain() {
  if (!write_failed_ && pptr() > pbase()) {
    const int error = write_all(fd_, pbase(), static_cast<size_t>(pptr() - pbase()));
    if (error != 0) {
      if (error_ == 0) error_ = error;
      write_failed_ = true;
    }
  }
  setp(buffer_, buffer_ + size_);
  return !write_failed_;
}

Fd_streambuf::int_type Fd_streambuf::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int Fd_streambuf::sync() { return drain() ? 0 : -1; }

Fd_streambuf::int_type Fd_streambuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, size_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error_ == 0) error_ = errno;
      read_failed_ = true;
    }
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

bool Fd_streambuf::sync_and_close() {
  bool ok = drain();
  if (ok && ::fsync(fd_) != 0) {
    error_ = errno;
    ok = false;
  }
  if (::close(fd_) != 0 && ok) {
    error_ = errno;
    ok = false;
  }
  fd_ = -1;
  return ok;
}

int create_exclusive(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {
// This machine's name as it goes into a temporary file's name: letters
// and digits as they are, any other byte as '-' and its two hex digits, so
// that the name's dots still part its fields and two machines never get
// one tag ("node.1" is node-2e1, "node-1" is node-2d1).
std::string host_tag() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  static const char hex[] = "0123456789abcdef";
  std::string tag;
  for (const char* p = name; *p != '\0'; p++) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c)) {
      tag += static_cast<char>(c);
    } else {
      tag += '-';
      tag += hex[c >> 4];
      tag += hex[c & 15];
    }
  }
  return tag;
}

// When the process pid started, in seconds since the epoch, where /proc
// tells (its start in clock ticks after boot, and the boot time); -1
// where it does not.
double process_start(pid_t pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return -1;
  char line[1024] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  // The command's name, in parentheses, may hold blanks: the fields are
  // counted after its last ')'.  The start is field 22, the 20th after it.
  const char* p = read ? std::strrchr(line, ')') : nullptr;
  if (p == nullptr) return -1;
  for (int field = 0; field < 20 && p != nullptr; field++) p = std::strchr(p + 1, ' ');
  if (p == nullptr) return -1;
  const double ticks = std::strtod(p + 1, nullptr);
  std::FILE* system = std::fopen("/proc/stat", "r");
  if (system == nullptr) return -1;
  long long boot = -1;
  while (std::fgets(line, sizeof line, system) != nullptr)
    if (std::sscanf(line, "btime %lld", &boot) == 1) break;
  std::fclose(system);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || per_second <= 0) return -1;
  return static_cast<double>(boot) + ticks / static_cast<double>(per_second);
}
}  // namespace

int create_beside(const std::string& path, std::string& tmp_path, mode_t mode) {
  // The machine and the process id keep two runs in one folder apart,
  // also on a file system that several machines share; the counter steps
  // past names that exist already (planted or left by a killed run).
  const std::string stem = path + "." + host_tag() + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 1000; attempt++) {
    tmp_path = stem + std::to_string(attempt);
    int fd = create_exclusive(tmp_path, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool replace_file(const std::string& name, const std::function<void(std::ostream&)>& body, int* error,
                  const struct stat* like) {
  std::string tmp_name;
  int failure = 0;
  const bool written = write_beside(name, tmp_name, body, &failure, like);
  if (written && std::rename(tmp_name.c_str(), name.c_str()) == 0) {
    // The rename itself reaches the disk with the folder.
    sync_path(directory_of(name), O_RDONLY | O_DIRECTORY);
    return true;
  }
  if (written) failure = errno;
  if (!tmp_name.empty()) ::unlink(tmp_name.c_str());
  if (error != nullptr) *error = failure;
  return false;
}

bool take_attributes(int fd, const struct stat& like) {
  if (::fchown(fd, like.st_uid, like.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), like.st_gid);
  return ::fchmod(fd, like.st_mode & 07777) == 0;
}

bool write_beside(const std::string& name, std::string& tmp_name,
                  const std::function<void(std::ostream&)>& body, int* error, const struct stat* like) {
  tmp_name.clear();
  std::string path;
  Fd_streambuf buffer(create_beside(name, path), stream_buffer_size);
  if (buffer.fd() < 0) {
    if (error != nullptr) *error = errno;
    return false;
  }
  if (like != nullptr && !take_attributes(buffer.fd(), *like)) {
    if (error != nullptr) *error = errno;
    ::unlink(path.c_str());
    return false;
  }
  tmp_name = path;
  std::ostream file(&buffer);
  body(file);
  file.flush();
  if (file.good() && buffer.sync_and_close()) return true;
  if (error != nullptr) *error = buffer.error() != 0 ? buffer.error() : EIO;
  ::unlink(tmp_name.c_str());
  tmp_name.clear();
  return false;
}

std::string write_error_line(const std::string& name, const std::string& reason) {
  std::string lines = "Wrtiting " + name + " error!\n";
  if (!reason.empty()) lines += name + ": " + reason + "\n";
  return lines;
}

std::string reason_of(int error) { return error == 0 ? std::string() : std::strerror(error); }

bool left_by_dead_process(const std::string& suffix, time_t last_written) {
  // HOST.PID.N, or PID.N as runs before the machine's name was added
  // wrote them.
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    const size_t dot = suffix.find('.', at);
    fields.push_back(suffix.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (fields.size() == 3) {
    if (fields[0] != host_tag()) return false;
    fields.erase(fields.begin());
  }
  if (fields.size() != 2) return false;
  uint64_t number[2];
  for (size_t i = 0; i < 2; i++)
    if (fields[i].size() > 9 || !parse_decimal(fields[i], number[i])) return false;
  const pid_t pid = static_cast<pid_t>(number[0]);
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A process of that number runs: the file's, unless it started after
  // the file was last written (its number was given again).  Two seconds
  // of slack cover the clocks' rounding.
  const double started = process_start(pid);
  return started >= 0 && static_cast<double>(last_written) + 2 < started;
}

void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, since those below are open.
    // Opened the other way round (standard input for writing, the outputs
    // for reading), so that the stream still fails as a closed one does
    // (EBADF: a database read from a closed standard input is refused, a
    // report written to a closed standard output is a write error), while
    // no file of the program's can take the descriptor.
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::string read_small_file(const std::string& path, size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  std::string bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= most) {
    bytes.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return bytes;
}

uint64_t open_files_left() {
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  uint64_t open_now = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') open_now++;
    ::closedir(dir);
    open_now = open_now > 0 ? open_now - 1 : 0;  // the listing's own
  }
  const uint64_t limit = files.rlim_cur;
  return limit > open_now ? limit - open_now : 0;
}

void raise_open_file_limit() {
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  // Where the hard limit is infinite, some systems take no more than
  // nr_open: the soft limit then stays as it was.
  ::setrlimit(RLIMIT_NOFILE, &files);
}
