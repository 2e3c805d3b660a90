#include "dravex.h"

#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "bit_cover.h"
#include "journal.h"
#include "kanon.h"
#include "safe_file.h"
#include "stop_signals.h"

namespace {
const char help_text[] =
    "Program ...\n"
    "dravex.exe -wco input\n"
    " -w : write sorted and unique cf odls back to input file\n"
    " -c : count cf odls grouped by number of their co-squares\n"
    " -o : write out_ortogon.txt and out_kf_N.txt files\n"
    " input : database of fancy diagonal latin squares\n"
    " -d DIR, --output-dir=DIR : write the result files and the journal into DIR (created if missing)\n"
    " -h, --help : print this text and exit\n"
    " --version : print the program's name and version and exit\n";
}  // namespace

uint32_t usable_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  return std::thread::hardware_concurrency();
}

namespace {

[[noreturn]] void fail_writing(const std::string& name) {
  std::cerr << "Wrtiting " << name << " error!" << std::endl;
  std::exit(4);
}

// Large databases and result files move through 1 MiB stream buffers: the
// default 8 KiB buffer costs a system call every 40 squares.
constexpr size_t stream_buffer_size = size_t{1} << 20;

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

// A line from a census worker: one write of the whole line, so that lines
// of two workers never interleave, then a flush.
void write_worker_line(const std::string& line) {
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
}

// The lines a worker writes for a finished square: a square that is not a
// DLS (transversals -1) takes no part in the census; a square whose
// transversals the engine could not all hold (more than limit) was not
// searched for mates.  Written outside any lock.
void report_square(uint32_t position, int32_t transversals, int32_t limit) {
  if (transversals < 0)
    write_worker_line("Warning: non-DLS in Kez set! (square " + std::to_string(position + 1) +
                      " of the sorted database)\n");
  else if (transversals > limit)
    write_worker_line("Число трансверсалей " + std::to_string(transversals) + " превышает максимум " +
                      std::to_string(limit) + "\n");
}

// Writes squares as text blocks, with nothing between them.
void write_blocks(std::ostream& os, const SquareSet& squares) {
  for (const Square& s : squares) out_kvadrat(os, s);
}
}  // namespace

std::string progress_line(uint32_t done, uint32_t total, uint32_t done_since, int64_t seconds_since,
                          uint32_t workers) {
  return progress_line_at_rate(done, total,
                               static_cast<float>(done_since) / static_cast<float>(seconds_since), workers);
}

std::string progress_line_at_rate(uint32_t done, uint32_t total, float rate, uint32_t workers) {
  float percent = static_cast<float>(done) / static_cast<float>(total) * 100;
  std::ostringstream line;
  line << std::fixed << "Progress: " << std::setw(5) << std::setprecision(1) << percent << "% "
       << std::setw(4) << std::setprecision(0) << rate << "/s * " << workers << " threads\n";
  return line.str();
}

int Dravex::read_command_line(int argc, char** argv, std::string& error) {
  opt_write = opt_count = opt_output = false;
  info.clear();
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {"output-dir", required_argument, nullptr, 'd'},
                                        {nullptr, 0, nullptr, 0}};
  // 0 starts getopt afresh, so that a second parse in one process reads
  // its own arguments; "+" keeps GNU getopt from reordering: an option
  // after the file name stays an argument.
  optind = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, "+wcohd:", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'w': opt_write = true; break;
      case 'c': opt_count = true; break;
      case 'o': opt_output = true; break;
      case 'd': output_dir = optarg; break;
      case 'h': info = help_text; return 0;
      case 'V': info = std::string("dravex ") + DRAVEX_VERSION + "\n"; return 0;
      default: error = std::string("Unknown Option\n") + help_text; return 2;
    }
  }
  if (argc - optind != 1) {
    error = std::string("Expect 1 command line argument: input file name\n") + help_text;
    return 2;
  }
  input_name = argv[optind++];
  return 0;
}

void Dravex::parse_args(int argc, char** argv) {
  std::string error;
  if (read_command_line(argc, argv, error) != 0) {
    std::cerr << error << std::flush;
    std::exit(2);
  }
  if (!info.empty()) {
    std::cout << info << std::flush;
    std::exit(std::cout ? 0 : 4);
  }
}

void Dravex::init() {
  int fd = -1;
  if (opt_write) {
    fd = open_for_writeback();
  } else {
    // Reading alone takes whatever the name opens: a FIFO or a device too.
    fd = ::open(input_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) input_unreadable = errno != ENOENT;
  }
  uint32_t n = 0;
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) input_squares.reserve(squares_to_reserve(fd, st));
    // The descriptor stays open while the write-back needs its lock.
    Fd_streambuf buffer(opt_write ? ::dup(fd) : fd, stream_buffer_size);
    std::istream file(&buffer);
    n = load_squares(input_squares, file);
    // A read error part-way (a directory, a failing disk) ends the input early.
    if (buffer.read_failed() || buffer.fd() < 0) input_unreadable = true;
  }
  // A missing database is an empty one (scripts create databases with -w),
  // but a typo in its name should not pass unnoticed.
  if (fd < 0 && !input_unreadable)
    std::cerr << input_name << " does not exist: an empty database" << std::endl;
  uint64_t unique = input_squares.size();
  std::cout << "Squares in input: " << n << std::endl;
  std::cout << "Unique: " << unique << std::endl;
  std::cout << "Duplicate: " << (n - unique) << std::endl;
  // A database that exists but cannot be read to its end (a folder, no
  // permission, a failing disk) must not pass for a small one.  With -w
  // the write-back reports it; without, this does, with the code of the
  // other failures to read or write a named file.
  if (input_unreadable && !opt_write) {
    std::cerr << "Cannot read " << input_name << " to its end" << std::endl;
    std::exit(4);
  }
}

// Opens the database for a write-back: refuses what is not a regular file
// (without opening it, which could block) and a dangling link, follows a
// link to the file it names, and takes the advisory lock that serialises
// write-backs of one database, then records what was locked.  Returns the
// locked descriptor, or -1 for a database that does not exist yet (or that
// is refused, with input_unreadable set).
int Dravex::open_for_writeback() {
  writeback_target = input_name;
  struct stat link;
  if (::lstat(input_name.c_str(), &link) != 0) {
    input_unreadable = errno != ENOENT;
    return -1;
  }
  if (S_ISLNK(link.st_mode)) {
    char* resolved = ::realpath(input_name.c_str(), nullptr);
    if (resolved == nullptr) {  // dangling, or a loop
      input_unreadable = true;
      return -1;
    }
    writeback_target = resolved;
    std::free(resolved);
  }
  // A name replaced between two of these steps is caught by the identity
  // check before the rename; a few retries absorb a concurrent write-back
  // that renamed its file in while this one waited for the lock.
  for (int attempt = 0; attempt < 8; attempt++) {
    struct stat st;
    if (::stat(writeback_target.c_str(), &st) != 0) {
      input_unreadable = errno != ENOENT;
      return -1;
    }
    if (!S_ISREG(st.st_mode)) {
      input_unreadable = true;
      return -1;
    }
    // O_NONBLOCK: should a FIFO take the file's place after the check
    // above, opening it must not wait for a writer; it is refused below.
    int fd = ::open(writeback_target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      input_unreadable = true;
      return -1;
    }
    if (::flock(fd, LOCK_EX) != 0) {
      ::close(fd);
      input_unreadable = true;
      return -1;
    }
    read_identity = identity_of(fd);
    if (read_identity == identity_at(writeback_target)) {
      lock_fd = fd;
      return fd;
    }
    ::close(fd);
  }
  input_unreadable = true;
  return -1;
}

int Dravex::exit_code() const {
  if (stop_signal != 0) return 128 + stop_signal;
  std::cout.flush();
  return output_failed || !std::cout ? 4 : 0;
}

Dravex::~Dravex() {
  if (lock_fd >= 0) ::close(lock_fd);
}

void Dravex::writeback() {
  if (!opt_write) return;
  // Never replace a database that was not read to its end, nor something
  // that is not a regular file.
  if (input_unreadable) fail_writing(input_name);
  const std::string tmp_name = writeback_target + ".tmp";
  // Under the lock a leftover temporary file is stale: remove it, then
  // create a new one exclusively, never writing through a link or into a
  // file that someone else planted and still owns.
  struct stat left;
  if (::lstat(tmp_name.c_str(), &left) == 0 && !S_ISDIR(left.st_mode)) ::unlink(tmp_name.c_str());
  auto buffer = std::make_unique<Fd_streambuf>(create_exclusive(tmp_name, 0666), stream_buffer_size);
  if (buffer->fd() < 0) fail_writing(tmp_name);
  auto give_up = [&](const std::string& name) {
    buffer.reset();
    ::unlink(tmp_name.c_str());
    fail_writing(name);
  };
  if (read_identity.exists) {
    // The new database keeps the old one's permission bits and, where this
    // process may set them, its owner and group.
    struct stat old;
    if (fstat(lock_fd, &old) == 0) {
      if (::fchown(buffer->fd(), old.st_uid, old.st_gid) != 0)
        (void)::fchown(buffer->fd(), static_cast<uid_t>(-1), old.st_gid);
      if (::fchmod(buffer->fd(), old.st_mode & 07777) != 0) give_up(tmp_name);
    }
  }
  {
    std::ostream tmp(buffer.get());
    write_blocks(tmp, input_squares);
    tmp.flush();
    // The data must be on the disk before the rename makes it the
    // database, so that a crash leaves either the old file or the new one.
    if (!tmp.good() || !buffer->sync_and_close()) give_up(tmp_name);
  }
  // The database must still be the file that was read, unchanged: a
  // program that appended to it meanwhile would lose its squares.
  if (identity_at(writeback_target) != read_identity) give_up(input_name);
  if (std::rename(tmp_name.c_str(), writeback_target.c_str()) != 0) give_up(input_name);
  sync_path(directory_of(writeback_target), O_RDONLY | O_DIRECTORY);
  buffer.reset();
  if (lock_fd >= 0) {
    ::close(lock_fd);
    lock_fd = -1;
  }
  std::cerr << input_name << ": sorted and duplicates removed" << std::endl;
}

namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

// Squares are handed out in chunks from a shared counter: a worker that
// finishes early takes more, so a run of costly squares (they sort
// together) does not leave the others idle.  A chunk is an eighth of a
// worker's fair share, between 1 and 32 squares: small enough that the last
// chunks even out (32 transversal-rich squares take a few tens of
// milliseconds), large enough that even 64 workers at 10,000 squares a
// second each touch the counter a few thousand times a second.
uint32_t Dravex::chunk_for(size_t pending) const {
  if (chunk_size > 0) return chunk_size;
  size_t chunk = pending / (8 * size_t{workers});
  return static_cast<uint32_t>(std::clamp<size_t>(chunk, 1, 32));
}

Square_census::Square_census(int32_t trans_limit) : engine_(std::make_unique<Bit_cover>(trans_limit)) {}

Square_census::~Square_census() = default;

int32_t Square_census::take(const Square& s, MateList& mates) {
  mates.clear();
  if (!is_dlk(s)) return -1;
  return engine_->search_mate(s, mates);
}

const Square& Square_census::form_of(const Square& mate) {
  kanonizator_.kanon(mate, form_);
  return form_;
}

void Dravex::work() {
  if (!opt_count) return;
  const auto start = std::chrono::steady_clock::now();
  const size_t total = input_squares.size();
  results.assign(total, Census_result{});
  // Squares finished by an earlier, stopped run of this census come from
  // its journal; the others are pending.
  std::string note;
  journal = std::make_unique<Census_journal>();
  make_output_dir();
  journal->open(
      out_path(journal_name), journal_key(input_squares, trans_limit), static_cast<uint32_t>(total),
      [this](Journal_record& r) {
        Census_result& slot = results[r.position];
        slot.mates = std::move(r.mates);
        slot.transversals = r.transversals;
        slot.done = slot.from_journal = true;
      },
      note);
  if (!note.empty()) std::cerr << note << std::flush;
  pending.clear();
  for (size_t i = 0; i < total; i++)
    if (!results[i].done) pending.push_back(static_cast<uint32_t>(i));
  next_pending = 0;

  // Tiny censuses run on fewer workers than there are processors; helpers
  // run as many as their own processors allow, and this process's main
  // thread serves them instead of taking squares.
  const uint32_t local_workers =
      static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(hw_threads, pending.size() / 4)));
  workers = local_workers;
  if (helpers != nullptr) workers += helpers->workers(pending.size());
  const uint32_t chunk = chunk_for(pending.size());
  std::cerr << "dravex " DRAVEX_VERSION ": census of " << total << " squares on " << workers << " workers"
            << std::endl;
  progress_total = static_cast<uint32_t>(total);
  progress_done = static_cast<uint32_t>(total - pending.size());
  progress_reported = progress_done.load();
  resumed = progress_done;

  // Memory that runs out on a worker is reported by the main thread, as
  // everywhere else, once the workers are done.
  std::atomic<bool> out_of_memory{false};
  std::vector<SquareSet> forms(local_workers);
  {
    Stop_signals signals;
    auto run = [&](uint32_t w) {
      try {
        census_worker(chunk, forms[w]);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
        request_stop(SIGTERM);  // the others stop too; nothing is reported
      }
    };
    std::vector<std::thread> threads;
    threads.reserve(local_workers);
    for (uint32_t w = helpers != nullptr ? 0 : 1; w < local_workers; w++) threads.emplace_back(run, w);
    if (helpers != nullptr)
      helpers->serve(*this, chunk);
    else
      run(0);
    for (auto& t : threads) t.join();
    stop_signal = take_stop_request();
  }
  journal->sync();
  pending = std::vector<uint32_t>();
  if (out_of_memory) throw std::bad_alloc();
  if (stop_signal != 0) {
    std::cerr << "Census stopped: " << progress_done.load() << " of " << total
              << " squares done; the same command resumes it from " << out_path(journal_name) << std::endl;
    return;
  }

  // The canonical forms of the mates, collected per worker and merged; the
  // mates taken from the journal are canonized here.
  for (SquareSet& f : forms)
    for (const Square& s : f) mate_forms.insert(s);
  for (const Square& s : helper_forms) mate_forms.insert(s);
  helper_forms = SquareSet();
  Kanonizator_lk kanonizator;
  Square form;
  for (size_t i = 0; i < total; i++)
    if (results[i].transversals >= 0)
      groups[static_cast<uint32_t>(results[i].mates.size())].push_back(static_cast<uint32_t>(i));
  for (size_t i = 0; i < total; i++)
    if (results[i].from_journal)
      for (const Square& m : results[i].mates) {
        kanonizator.kanon(m, form);
        mate_forms.insert(form);
      }
  const size_t done_now = progress_done - resumed;
  double elapsed = seconds_since(start);
  std::ostringstream line;
  line << std::fixed << std::setprecision(1) << "Census done: " << done_now << " squares in " << elapsed
       << " s, " << std::setprecision(0) << static_cast<double>(done_now) / std::max(elapsed, 1e-3)
       << " squares/s\n";
  std::cerr << line.str() << std::flush;
}

std::pair<size_t, size_t> Dravex::claim(size_t n) {
  const size_t first = std::min(next_pending.fetch_add(n), pending.size());
  return {first, std::min(first + n, pending.size())};
}

void Dravex::finish_square(uint32_t position, int32_t transversals) {
  report_square(position, transversals, trans_limit);
  results[position].transversals = transversals;
  results[position].done = true;
}

bool Dravex::take_results(const char* records, size_t size, std::string& journal_buffer) {
  bool valid = true;
  const size_t used = decode_records(records, size, results.size(), [&](Journal_record& r) {
    Census_result& slot = results[r.position];
    if (slot.done) {
      valid = false;  // a square is handed out once
      return;
    }
    slot.mates = std::move(r.mates);
    finish_square(r.position, r.transversals);
    progress();
  });
  // The records are journalled in the bytes they came in.
  journal_buffer.append(records, used);
  return valid && used == size;
}

void Dravex::census_worker(uint32_t chunk, SquareSet& forms) {
  Square_census census(trans_limit);
  std::string journal_buffer;
  int64_t last_write = static_cast<int64_t>(std::time(nullptr));
  // A stop abandons the squares not yet begun: those in progress finish
  // (a few milliseconds at most) and go to the journal.
  while (stop_request() == 0) {
    const auto [first, last] = claim(chunk);
    if (first == last) break;
    for (size_t i = first; i < last && stop_request() == 0; i++) {
      const uint32_t position = pending[i];
      Census_result& result = results[position];
      const int32_t transversals = census.take(input_squares.begin()[position], result.mates);
      for (const Square& m : result.mates) forms.insert(census.form_of(m));
      finish_square(position, transversals);
      encode_record(position, transversals, result.mates, journal_buffer);
      int64_t now = static_cast<int64_t>(std::time(nullptr));
      if (journal_buffer.size() >= 16384 || now - last_write >= 2) {
        journal->write(journal_buffer);
        last_write = now;
      }
      progress();
      if (stop_after != 0 && progress_done - resumed >= stop_after) request_stop(SIGINT);
    }
  }
  journal->write(journal_buffer);
}

void Dravex::progress() {
  const uint32_t done = ++progress_done;
  if (done - progress_reported <= 399) return;
  // One line at a time: a worker that finds another writing skips its turn.
  std::unique_lock<std::mutex> lock(progress_mutex, std::try_to_lock);
  if (!lock.owns_lock() || done - progress_reported <= 399) return;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now - last_report_time <= 29) return;
  // Squares a second per worker, over all workers: rate times workers is
  // the census's speed.
  float rate = static_cast<float>(done - progress_reported) / static_cast<float>(now - last_report_time) /
               static_cast<float>(workers);
  std::cerr << progress_line_at_rate(done, progress_total, rate, workers) << std::flush;
  last_report_time = now;
  progress_reported = done;
}

void Dravex::counts() {
  if (!opt_count || stop_signal != 0) return;
  std::cout << "Fancy CF: " << static_cast<uint64_t>(input_squares.size()) << std::endl;
  std::cout << "Found Fancy CF: " << std::endl;
  uint32_t all = 0;
  for (const auto& [n, group] : groups) {
    std::cout << "count[" << n << "]: " << static_cast<uint64_t>(group.size()) << std::endl;
    all += static_cast<uint32_t>(group.size());
  }
  std::cout << "All: " << all << std::endl;
  std::cout << "Found CF co-squares: " << static_cast<uint64_t>(mate_forms.size()) << std::endl;
  // Without result files the report is the census's end.
  if (!opt_output && std::cout) journal->remove();
}

// One row a database square, in database order: its position (from 1),
// its digits, whether it is a DLS, and for a DLS its number of diagonal
// transversals, of mates, and the positions (from 1) of its mates'
// canonical forms in out_kf_mates.txt, in the order of the mates.
void Dravex::write_census_table(std::ostream& os) {
  os << "position\tsquare\tdls\ttransversals\tmates\tmate_forms\n";
  Kanonizator_lk kanonizator;
  Square form;
  std::string row;
  for (size_t i = 0; i < results.size(); i++) {
    const Square& s = input_squares.begin()[static_cast<std::ptrdiff_t>(i)];
    const Census_result& r = results[i];
    row = std::to_string(i + 1) + "\t";
    for (uint8_t d : s) row += static_cast<char>('0' + d);
    if (r.transversals < 0) {
      row += "\t0\t\t\t\n";
    } else {
      row += "\t1\t" + std::to_string(r.transversals) + "\t" + std::to_string(r.mates.size()) + "\t";
      for (size_t m = 0; m < r.mates.size(); m++) {
        // The forms were found in the census; finding them again for the
        // rare square with mates costs less than keeping them all.
        kanonizator.kanon(r.mates[m], form);
        auto at = std::lower_bound(mate_forms.begin(), mate_forms.end(), form, SquareLess());
        row += (m ? "," : "") + std::to_string(at - mate_forms.begin() + 1);
      }
      row += "\n";
    }
    os << row;
  }
}

std::string Dravex::out_path(const std::string& name) const {
  return output_dir.empty() ? name : output_dir + "/" + name;
}

// Creates the output folder and the folders above it, as mkdir -p does.
// Failures show where the files cannot be written.
void Dravex::make_output_dir() const {
  if (output_dir.empty()) return;
  for (size_t at = 1; at != std::string::npos; at = output_dir.find('/', at + 1))
    ::mkdir(output_dir.substr(0, at).c_str(), 0777);
  ::mkdir(output_dir.c_str(), 0777);
}

// Removes the out_kf_N.txt files of the output folder that this run does
// not write, so that a folder never mixes the groups of two censuses.
void Dravex::remove_stale_groups() const {
  DIR* dir = ::opendir(output_dir.empty() ? "." : output_dir.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string prefix = "out_kf_", suffix = ".txt";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string n = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;  // out_kf_mates.txt and others
    if (n.size() > 9 || groups.count(static_cast<uint32_t>(std::stoul(n))) == 0) stale.push_back(name);
  }
  ::closedir(dir);
  std::sort(stale.begin(), stale.end());
  for (const std::string& name : stale)
    if (::unlink(out_path(name).c_str()) == 0)
      std::cerr << "Removed " << out_path(name) << ": not a group of this census" << std::endl;
}

void Dravex::output() {
  if (!opt_output || stop_signal != 0) return;
  make_output_dir();
  remove_stale_groups();
  // Each file is written beside its name, synced and renamed into place:
  // a kill, a crash or a full disk never leaves a file cut short under its
  // name, and a link planted at the name is replaced, not followed.  A file
  // that failed is reported in place of its "Written file" line, and the
  // others are still written.
  auto write_file = [this](const std::string& file_name, const auto& body) {
    const std::string name = out_path(file_name);
    std::string tmp_name;
    Fd_streambuf buffer(create_beside(name, tmp_name), stream_buffer_size);
    bool ok = buffer.fd() >= 0;
    if (ok) {
      std::ostream file(&buffer);
      body(file);
      file.flush();
      ok = file.good() && buffer.sync_and_close() && std::rename(tmp_name.c_str(), name.c_str()) == 0;
      if (!ok) ::unlink(tmp_name.c_str());
    }
    if (!ok) {
      std::cerr << "Wrtiting " << name << " error!" << std::endl;
      output_failed = true;
    } else {
      std::cerr << "Written file: " << name << std::endl;
    }
  };
  write_file("out_ortogon.txt", [this](std::ostream& os) {
    for (size_t i = 0; i < results.size(); i++) {
      if (results[i].transversals < 0) continue;  // not a DLS
      const MateList& mates = results[i].mates;
      os << "DLK(" << static_cast<uint64_t>(mates.size()) << "):\r\n";
      out_kvadrat(os, input_squares.begin()[static_cast<std::ptrdiff_t>(i)]);
      uint32_t number = 1;
      for (const Square& m : mates) {
        os << "mate#" << number++ << "\r\n";
        out_kvadrat(os, m);
      }
    }
  });
  for (const auto& [n, group] : groups)
    write_file("out_kf_" + std::to_string(n) + ".txt", [this, &group = group](std::ostream& os) {
      for (uint32_t i : group) out_kvadrat(os, input_squares.begin()[i]);
    });
  write_file("out_kf_mates.txt", [this](std::ostream& os) { write_blocks(os, mate_forms); });
  write_file("out_census.tsv", [this](std::ostream& os) { write_census_table(os); });
  // A census whose files are all in place needs its journal no more; one
  // whose files failed keeps it, so that running it again is quick.
  if (opt_count && !output_failed) journal->remove();
}

int run_program(int argc, char** argv, Census_helpers* helpers) {
  try {
    // The driver holds the database and the census results: on the heap,
    // not on the main thread's stack.
    auto dravex = std::make_unique<Dravex>();
    dravex->helpers = helpers;
    dravex->parse_args(argc, argv);
    dravex->init();
    dravex->writeback();
    dravex->work();
    dravex->counts();
    dravex->output();
    return dravex->exit_code();
  } catch (const std::bad_alloc&) {
    // Loading and the census write no file; a write-back or a result file
    // in progress is only ever a temporary file, which is not renamed.
    std::cerr << "Out of memory" << std::endl;
    return 3;
  }
}
