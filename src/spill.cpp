#include "spill.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <queue>

#include "decimal.h"
#include "result_folder.h"
#include "safe_file.h"
#include "side_by_side.h"

namespace {

bool same(const Square& a, const Square& b) { return std::memcmp(a.data(), b.data(), raz) == 0; }

// Sorts squares and drops repeats.
void sort_unique(std::vector<Square>& squares) {
  sort_side_by_side(squares.begin(), squares.end(), SquareLess(), usable_threads());
  squares.erase(std::unique(squares.begin(), squares.end(), same), squares.end());
}

// A run read back in blocks of its own.
class Run_reader {
 public:
  Run_reader(int fd, uint64_t squares) : fd_(fd), left_(squares) {}
  // The next square, or false at the run's end or on a failed read
  // (error() then: its errno, EIO for a run that ends early).
  bool next(Square& s) {
    if (at_ == buffer_.size()) {
      if (left_ == 0) return false;
      buffer_.resize(std::min<uint64_t>(left_, block));
      const size_t bytes = buffer_.size() * raz;
      size_t got = 0;
      while (got < bytes) {
        const ssize_t n = ::pread(fd_, reinterpret_cast<char*>(buffer_.data()) + got, bytes - got, offset_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error_ = n < 0 ? errno : EIO;
          return false;
        }
        got += static_cast<size_t>(n);
        offset_ += n;
      }
      left_ -= buffer_.size();
      at_ = 0;
    }
    s = buffer_[at_++];
    return true;
  }
  int error() const { return error_; }

 private:
  // 2,621 squares: 256 KiB a run in memory while merging.
  static constexpr uint64_t block = (256 * 1024) / raz;
  int fd_;
  uint64_t left_;
  off_t offset_ = 0;
  std::vector<Square> buffer_;
  size_t at_ = 0;
  int error_ = 0;
};

}  // namespace

Sorted_squares::Sorted_squares(uint64_t budget, std::string folder,
                               std::function<void(std::vector<Square>&)> prepare)
    : capacity_(budget == 0 ? SIZE_MAX : std::max<size_t>(1, budget / sizeof(Square))),
      folder_(std::move(folder)),
      prepare_(std::move(prepare)) {}

Sorted_squares::~Sorted_squares() {
  for (const Run& r : runs_) ::close(r.fd);
}

bool Sorted_squares::add(const Square& s) {
  if (!error_.empty()) return false;
  if (held_.size() == capacity_ && !spill()) return false;
  held_.push_back(s);
  return true;
}

int Sorted_squares::write_run(
    const std::function<bool(const std::function<bool(const Square*, size_t)>&)>& squares, uint64_t& count) {
  // A file without a name in the folder (O_TMPFILE), so that nothing is
  // left of it whatever ends the process, read back through a descriptor
  // of its own.  Where the file system cannot make one, a named file
  // beside the output, unlinked as soon as it is open for reading back;
  // one that a kill left between the two is removed by a later run, as
  // the temporaries of result files are.
  if (!cleaned_) Result_folder(folder_).remove_dead_temporaries(Result_folder::Temporaries::spills);
  cleaned_ = true;
  int fd = -1, back = -1;
#ifdef O_TMPFILE
  fd = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    back = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (back < 0) {
      ::close(fd);
      fd = -1;
    }
  }
#endif
  if (fd < 0) {
    std::string path;
    fd = create_beside(Result_folder(folder_).path(Result_folder::spill_name), path, 0600);
    if (fd < 0) {
      error_ = "Cannot write a run of sorted squares into " + folder_ + ": " + reason_of(errno);
      return -1;
    }
    back = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::unlink(path.c_str());
  }
  int error = back < 0 ? errno : 0;
  count = 0;
  if (error == 0 && !squares([&](const Square* s, size_t n) {
        error = write_all(fd, s, n * raz);
        count += n;
        return error == 0;
      }) &&
      error == 0)
    error = EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    if (back >= 0) ::close(back);
    if (error_.empty())
      error_ = "Cannot write a run of sorted squares into " + folder_ + ": " + reason_of(error);
    return -1;
  }
  return back;
}

bool Sorted_squares::spill() {
  if (prepare_) prepare_(held_);
  sort_unique(held_);
  uint64_t count = 0;
  const int fd = write_run(
      [&](const std::function<bool(const Square*, size_t)>& write) {
        return write(held_.data(), held_.size());
      },
      count);
  if (fd < 0) return false;
  runs_.push_back({fd, count, 0});
  spilled_++;
  held_.clear();
  return compact();
}

bool Sorted_squares::compact() {
  // Runs are merged fan_in at a time, those of one level into one run of
  // the next: each square is rewritten once a level, a logarithm of the
  // runs in all, and no more than fan_in runs of each level are open.
  // Runs are kept in order of level, highest first, so that the last
  // fan_in runs are those of one level when they are merged.
  while (runs_.size() >= fan_in && runs_[runs_.size() - fan_in].level == runs_.back().level) {
    const std::vector<Run> merged(runs_.end() - fan_in, runs_.end());
    uint64_t count = 0;
    std::vector<Square> block;
    block.reserve(4096);
    const int fd = write_run(
        [&](const std::function<bool(const Square*, size_t)>& write) {
          bool ok = true;
          const bool read = merge(merged, [&](const Square& s) {
            block.push_back(s);
            if (block.size() == 4096 && ok) {
              ok = write(block.data(), block.size());
              block.clear();
            }
          });
          return read && ok && write(block.data(), block.size());
        },
        count);
    if (fd < 0) return false;
    for (const Run& r : merged) ::close(r.fd);
    runs_.resize(runs_.size() - fan_in);
    runs_.push_back({fd, count, merged.back().level + 1});
  }
  return true;
}

bool Sorted_squares::finish() {
  if (!error_.empty()) return false;
  if (!runs_.empty()) return held_.empty() || spill();
  if (prepare_) prepare_(held_);
  sort_unique(held_);
  return true;
}

bool Sorted_squares::each(const std::function<void(const Square&)>& take) {
  if (runs_.empty()) {
    for (const Square& s : held_) take(s);
    return true;
  }
  return merge(runs_, take);
}

bool Sorted_squares::merge(const std::vector<Run>& runs, const std::function<void(const Square&)>& take) {
  std::vector<std::unique_ptr<Run_reader>> readers;
  using Entry = std::pair<Square, size_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heads;
  for (const Run& r : runs) {
    readers.push_back(std::make_unique<Run_reader>(r.fd, r.squares));
    Square s;
    if (readers.back()->next(s)) heads.push({s, readers.size() - 1});
  }
  Square last;
  bool any = false;
  while (!heads.empty()) {
    const auto [s, r] = heads.top();
    heads.pop();
    if (!any || !same(s, last)) take(s);
    last = s;
    any = true;
    Square next;
    if (readers[r]->next(next)) heads.push({next, r});
  }
  for (const auto& reader : readers)
    if (reader->error() != 0) {
      if (error_.empty())
        error_ =
            "Cannot read back a run of sorted squares from " + folder_ + ": " + reason_of(reader->error());
      return false;
    }
  return true;
}

bool Sorted_squares::to_set(SquareSet& set) {
  set = SquareSet();
  if (runs_.empty()) {
    for (const Square& s : held_) set.insert(s);
    held_ = std::vector<Square>();
    return true;
  }
  return each([&](const Square& s) { set.insert(s); });
}

namespace {

// The cgroup (v2) memory limit of this process, or 0.
uint64_t cgroup_memory_limit() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroup, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return 0;
  std::ifstream max("/sys/fs/cgroup" + path + "/memory.max");
  std::string text;
  uint64_t limit = 0;
  if (!(max >> text) || !parse_decimal(text, limit)) return 0;
  return limit;
}

}  // namespace

uint64_t default_memory_budget() {
  uint64_t limit = 0;
  struct rlimit address_space;
  if (::getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY)
    limit = address_space.rlim_cur;
  const uint64_t cgroup = cgroup_memory_limit();
  if (cgroup != 0 && (limit == 0 || cgroup < limit)) limit = cgroup;
  return limit / 2;
}
