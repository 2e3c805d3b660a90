#include "result_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "decimal.h"
#include "kvio.h"
#include "safe_file.h"
#include "square_file.h"

namespace {

const char group_prefix[] = "out_kf_";
const char group_suffix[] = ".txt";
const char* const other_results[] = {
    result_name::ortogon,        result_name::mate_forms,     result_name::table,
    result_name::mates,          result_name::graph_edges,    result_name::graph_vertices,
    result_name::graphml,        result_name::structures,     result_name::classes,
    result_name::triples,        result_name::graph_switches, result_name::closure_db,
    result_name::census_manifest};
// The files of the graph (-g), of its closure and the census's manifest,
// among them: a census writes them, or they are not of this census.
const char* const* const graph_results = other_results + 4;
// The file prove_writable creates and removes at once.
const char probe_name[] = ".dravex-probe";

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Named like a group file, loosely: what a user could take for one.
bool looks_like_group(const std::string& name) {
  return name.size() > sizeof group_prefix - 1 + sizeof group_suffix - 1 && starts_with(name, group_prefix) &&
         ends_with(name, group_suffix) && name != result_name::mate_forms;
}

// A regular file (not a link) of squares as the program writes databases:
// its first bytes a square in either layout (text blocks, or one a line),
// and its size a whole number of them.
bool holds_squares(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Square_file file;
  std::string why;
  return file.open(path, why);
}

// The file at path, or where it would be: its device and inode, or its
// folder's real path and its name.
struct Place {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string where;
};

Place place_of(const std::string& path) {
  Place p;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    p.exists = true;
    p.device = st.st_dev;
    p.inode = st.st_ino;
    return p;
  }
  char* real = ::realpath(directory_of(path).c_str(), nullptr);
  if (real != nullptr) {
    const size_t slash = path.rfind('/');
    p.where = std::string(real) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::free(real);
  }
  return p;
}

bool same_place(const Place& a, const Place& b) {
  if (a.exists || b.exists) return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
  return !a.where.empty() && a.where == b.where;
}

}  // namespace

std::string result_name::group(uint64_t mates) { return group_prefix + std::to_string(mates) + group_suffix; }

std::string result_name::shard_folder(uint64_t index, uint64_t count, bool ranks) {
  return (ranks ? "rank-" : "part-") + std::to_string(index + 1) + "-of-" + std::to_string(count);
}

bool result_name::read_shard_folder(const std::string& name, uint64_t& index, uint64_t& count, bool& ranks) {
  const std::string_view n(name);
  if (n.size() < 5 || (n.substr(0, 5) != "part-" && n.substr(0, 5) != "rank-")) return false;
  uint64_t k = 0;
  const size_t digits = decimal_prefix(n.substr(5), k);
  const std::string_view rest = n.substr(5 + digits);
  if (digits == 0 || k == 0 || rest.substr(0, 4) != "-of-" || !parse_decimal(rest.substr(4), count))
    return false;
  index = k - 1;
  ranks = n[0] == 'r';
  return true;
}

std::string shard_folder_name(const Part& part) {
  return result_name::shard_folder(part.index, part.count, part.ranks);
}

std::string Result_folder::path(const std::string& name) const {
  return dir_.empty() ? name : dir_ + "/" + name;
}

std::vector<std::string> Result_folder::steps() const {
  // Each folder up to a slash (a leading one names the root, which is
  // there), then the folder itself.
  std::vector<std::string> out;
  if (dir_.empty()) return out;
  for (size_t at = dir_.find('/', 1); at != std::string::npos; at = dir_.find('/', at + 1))
    out.push_back(dir_.substr(0, at));
  out.push_back(dir_);
  return out;
}

void Result_folder::make() const {
  for (const std::string& step : steps()) ::mkdir(step.c_str(), 0777);
}

std::string Result_folder::link_of_another_user() const {
  // Each folder on the way, as the kernel's protected-symlinks rule sees
  // it: a link in a sticky folder that others may write is followed only
  // by its owner, or when it belongs to the folder's owner.
  for (const std::string& step : steps()) {
    struct stat link, folder;
    if (::lstat(step.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
        ::stat(directory_of(step).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
        (folder.st_mode & S_IWOTH) != 0 && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid)
      return step;
  }
  return "";
}

std::string Result_folder::prove_writable(std::vector<std::string>& made) const {
  made.clear();
  const std::string link = link_of_another_user();
  if (!link.empty()) return link + " is another user's link in a folder that others may write; not followed";
  for (const std::string& step : steps()) {
    struct stat st;
    if (::stat(step.c_str(), &st) != 0 && errno == ENOENT) made.push_back(step);
  }
  make();
  std::string probe;
  const int fd = create_beside(path(probe_name), probe);
  const int error = errno;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  if (fd < 0) {
    remove_if_empty(made);
    return std::strerror(error);
  }
  return "";
}

void Result_folder::remove_if_empty(const std::vector<std::string>& made) {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
}

bool Result_folder::group_number(const std::string& name, uint32_t& n) {
  const size_t prefix = sizeof group_prefix - 1, suffix = sizeof group_suffix - 1;
  if (name.size() <= prefix + suffix || !starts_with(name, group_prefix) || !ends_with(name, group_suffix))
    return false;
  uint64_t value = 0;
  if (!parse_written_decimal(std::string_view(name).substr(prefix, name.size() - prefix - suffix), value) ||
      value > UINT32_MAX)
    return false;
  n = static_cast<uint32_t>(value);
  return true;
}

std::vector<std::string> Result_folder::names() const {
  std::vector<std::string> out;
  DIR* dir = ::opendir(dir_.empty() ? "." : dir_.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) out.push_back(entry->d_name);
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Result_folder::result_names() const {
  std::vector<std::string> out(std::begin(other_results), std::end(other_results));
  uint32_t n;
  for (const std::string& name : names())
    if (group_number(name, n)) out.push_back(name);
  return out;
}

std::string Result_folder::clash_with(const std::string& database, bool journals, bool output) const {
  const Place input = place_of(database);
  std::vector<std::string> candidates;
  if (journals)
    for (const std::string& name : names())
      if (starts_with(name, "dravex-") && (ends_with(name, ".journal") || ends_with(name, ".journal.old")))
        candidates.push_back(name);
  if (output) {
    const std::vector<std::string> results = result_names();
    candidates.insert(candidates.end(), results.begin(), results.end());
  }
  for (const std::string& name : candidates)
    if (same_place(input, place_of(path(name)))) return path(name);
  return "";
}

namespace {

// Removes a file of an earlier census (a "group", or a "file" of the
// graph), saying so; false, with the reason, when it stays.
bool remove_stale(const std::string& file, const char* what) {
  if (::unlink(file.c_str()) == 0) {
    std::cerr << "Removed " << file << ": not a " << what << " of this census" << std::endl;
  } else if (errno != ENOENT) {
    const std::string reason = std::strerror(errno);
    std::cerr << "Cannot remove " << file << ", a " << what << " of an earlier census: " << reason
              << std::endl;
    return false;
  }
  return true;
}

}  // namespace

bool Result_folder::remove_stale_groups(const std::set<uint32_t>& groups) const {
  std::vector<std::string> left;
  bool all_removed = true;
  for (const std::string& name : names()) {
    if (!looks_like_group(name)) continue;
    uint32_t n;
    const bool group_file = group_number(name, n) && (groups.count(n) != 0 || holds_squares(path(name)));
    if (!group_file) {
      left.push_back(name);
    } else if (groups.count(n) == 0) {
      all_removed = remove_stale(path(name), "group") && all_removed;
    }
  }
  if (!left.empty()) {
    std::string line = "Left as they are, not group files of this program:";
    for (const std::string& name : left) line += " " + path(name);
    std::cerr << line << std::endl;
  }
  return all_removed;
}

bool Result_folder::remove_stale_graph(const std::set<std::string>& written) const {
  bool all_removed = true;
  for (const char* const* name = graph_results; name != std::end(other_results); ++name) {
    const std::string file = path(*name);
    struct stat st;
    if (written.count(file) != 0 || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    all_removed = remove_stale(file, "file") && all_removed;
  }
  return all_removed;
}

namespace {
// What a lock file says of its holder, made safe to print: its first line,
// printable characters only, at most 200 of them.
std::string holder_of(int fd) {
  char text[201] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  std::string holder;
  for (ssize_t i = 0; i < n && text[i] != '\n'; i++)
    holder += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
  return holder.empty() ? "another process" : holder;
}

// The same file: what fd has open is what path names now.
bool same_file(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}
}  // namespace

bool Folder_lock::take(const std::function<bool()>& stopping) {
  bool waiting = false;
  for (;;) {
    if (stopping()) {
      if (waiting) std::cerr << "Gave up waiting for the output folder " << folder_ << std::endl;
      return false;
    }
    bool created = true;
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) {
      // Left by a run that was killed, or held by another: locked as it is.
      created = false;
      fd = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0 && errno == EACCES)
        fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0 && errno == ENOENT) continue;  // its holder let go meanwhile
    }
    std::string why = fd < 0 ? std::strerror(errno) : "";
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
      why = "not a regular file";
    }
    if (fd < 0) {
      std::cerr << "Cannot lock the output folder " << folder_ << ": " << path_ << ": " << why << std::endl;
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error != EWOULDBLOCK) {
        // A file system without locks (some network ones): the files are
        // still written whole, only not kept from another census's.
        std::cerr << "The output folder " << folder_ << " cannot be locked (" << std::strerror(error)
                  << "); its files are written without the lock" << std::endl;
        if (created) ::unlink(path_.c_str());
        ::close(fd);
        return true;
      }
      if (!waiting)
        std::cerr << "The output folder " << folder_ << " is in use by " << holder_of(fd)
                  << "; waiting for it" << std::endl;
      waiting = true;
      ::close(fd);
      ::usleep(100000);
      continue;
    }
    // A holder that let go removed the file: this one may be locked but
    // gone, or replaced by a newer one.
    if (!same_file(fd, path_)) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    ours_ = created || st.st_uid == ::geteuid();
    if (ours_) {
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
      char since[32] = {};
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      ::localtime_r(&now, &local);
      std::strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", &local);
      const std::string holder =
          "process " + std::to_string(::getpid()) + " on " + host + " since " + since + "\n";
      if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, holder.data(), holder.size(), 0) < 0) {
        // Who holds it is a courtesy to a waiting run; the lock holds without.
      }
    }
    return true;
  }
}

Folder_lock::~Folder_lock() {
  if (fd_ < 0) return;
  // Removed while still locked, so that a run that opens it after this
  // finds it gone and makes a new one.
  if (ours_ && same_file(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
}

std::vector<std::string> Result_folder::share_folders() const {
  std::vector<std::string> out;
  for (const std::string& name : names()) {
    uint64_t k = 0, n = 0;
    bool ranks = false;
    struct stat st;
    if (result_name::read_shard_folder(name, k, n, ranks) && ranks && ::lstat(path(name).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      out.push_back(path(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Result_folder::remove_dead_temporaries(Temporaries which) const {
  for (const std::string& name : names()) {
    // A file's name, a dot, and what create_beside added: HOST.PID.N.
    size_t end = std::string::npos;
    if (which == Temporaries::result_files) {
      end = name.find(".txt.");
      if (end == std::string::npos) end = name.find(".tsv.");
      if (end != std::string::npos) end += 4;
      if (end == std::string::npos && (end = name.find(".graphml.")) != std::string::npos) end += 8;
      uint32_t n;
      if (end != std::string::npos && !group_number(name.substr(0, end), n) &&
          std::find(std::begin(other_results), std::end(other_results), name.substr(0, end)) ==
              std::end(other_results) &&
          name.substr(0, end) != sorted_copy_name)
        end = std::string::npos;
      if (end == std::string::npos && starts_with(name, probe_name + std::string(".")))
        end = sizeof probe_name - 1;
    } else if (which == Temporaries::spills) {
      if (starts_with(name, spill_name + std::string("."))) end = std::string(spill_name).size();
    } else {
      // dravex-HASH.journal, HASH in 16 hex digits.
      const size_t journal_name = sizeof "dravex-0123456789abcdef.journal" - 1;
      if (name.size() > journal_name + 1 && starts_with(name, "dravex-") &&
          name.compare(journal_name - 8, 9, ".journal.") == 0 &&
          name.find_first_not_of("0123456789abcdef", 7) == journal_name - 8)
        end = journal_name;
    }
    if (end == std::string::npos) continue;
    struct stat st;
    if (::lstat(path(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        !left_by_dead_process(name.substr(end + 1), st.st_mtime))
      continue;
    if (::unlink(path(name).c_str()) == 0)
      std::cerr << "Removed " << path(name) << ": left by a run that was killed" << std::endl;
  }
}
