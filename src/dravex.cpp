#include "dravex.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bit_cover.h"
#include "kanon.h"

namespace {
const char help_text[] =
    "Program ...\n"
    "dravex.exe -wco input\n"
    " -w : write sorted and unique cf odls back to input file\n"
    " -c : count cf odls grouped by number of their co-squares\n"
    " -o : write out_ortogon.txt and out_kf_N.txt files\n"
    " input : database of fancy diagonal latin squares\n";

// The number of processors this process may run on: its CPU affinity, as
// nproc prints it, so that a census under taskset or a batch scheduler uses
// the cores it was granted and no more.  Falls back to the hardware thread
// count; 0 when neither is known.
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

// Flushes the data of the named file to the disk.
bool sync_path(const std::string& name, int flags) {
  int fd = ::open(name.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

std::string directory_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Large databases and result files move through 1 MiB stream buffers: the
// default 8 KiB buffer costs a system call every 40 squares.
struct StreamBuffer {
  static constexpr size_t size = size_t{1} << 20;
  std::unique_ptr<char[]> bytes{new char[size]};
  template <class Stream>
  void attach(Stream& stream) {
    stream.rdbuf()->pubsetbuf(bytes.get(), size);
  }
};

// A line from a census worker: one write of the whole line, so that lines
// of two workers never interleave, then a flush.
void write_worker_line(const std::string& line) {
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
}

// The line for a square whose transversals the engine could not all hold:
// no mates were sought.  Written by the worker that found it, outside the
// census lock.
void report_too_many_transversals(int32_t count, int32_t limit) {
  write_worker_line("Число трансверсалей " + std::to_string(count) + " превышает максимум " +
                    std::to_string(limit) + "\n");
}

// Writes squares as text blocks, with nothing between them.
void write_blocks(std::ostream& os, const SquareSet& squares) {
  for (const Square& s : squares) out_kvadrat(os, s);
}
}  // namespace

std::string progress_line(uint32_t done, uint32_t total, uint32_t done_since, int64_t seconds_since,
                          uint32_t workers) {
  float percent = static_cast<float>(done) / static_cast<float>(total) * 100;
  float rate = static_cast<float>(done_since) / static_cast<float>(seconds_since);
  std::ostringstream line;
  line << std::fixed << "Progress: " << std::setw(5) << std::setprecision(1) << percent << "% "
       << std::setw(4) << std::setprecision(0) << rate << "/s * " << workers << " threads\n";
  return line.str();
}

void Dravex::parse_args(int argc, char** argv) {
  opt_write = opt_count = opt_output = false;
  // "+" keeps GNU getopt from reordering: an option after the file name
  // stays an argument.
  int opt;
  while ((opt = getopt(argc, argv, "+wco")) != -1) {
    switch (opt) {
      case 'w': opt_write = true; break;
      case 'c': opt_count = true; break;
      case 'o': opt_output = true; break;
      default: std::cerr << "Unknown Option" << std::endl << help_text << std::flush; std::exit(2);
    }
  }
  if (argc - optind != 1) {
    std::cerr << "Expect 1 command line argument: input file name" << std::endl << help_text << std::flush;
    std::exit(2);
  }
  input_name = argv[optind++];
}

void Dravex::init() {
  StreamBuffer buffer;
  std::ifstream file;
  buffer.attach(file);
  file.open(input_name, std::ios::in | std::ios::binary);
  if (file.is_open()) {
    // The file size bounds the number of squares (100 digits each), so the
    // set never reallocates while loading; untouched capacity costs no memory.
    struct stat st;
    if (::stat(input_name.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      input_squares.reserve(static_cast<size_t>(st.st_size) / raz);
  } else {
    input_unreadable = errno != ENOENT;
  }
  uint32_t n = load_squares(input_squares, file);
  // A read error part-way (a directory, a failing disk) leaves the stream bad.
  if (file.bad()) input_unreadable = true;
  uint64_t unique = input_squares.size();
  std::cout << "Squares in input: " << n << std::endl;
  std::cout << "Unique: " << unique << std::endl;
  std::cout << "Duplicate: " << (n - unique) << std::endl;
}

void Dravex::writeback() {
  if (!opt_write) return;
  // Never replace a database that was not read to its end.
  if (input_unreadable) fail_writing(input_name);
  std::string tmp_name = input_name + ".tmp";
  {
    StreamBuffer buffer;
    std::ofstream tmp;
    buffer.attach(tmp);
    tmp.open(tmp_name, std::ios::out | std::ios::trunc | std::ios::binary);
    write_blocks(tmp, input_squares);
    tmp.flush();
    if (!tmp.good()) fail_writing(tmp_name);
    tmp.close();
    if (tmp.fail()) fail_writing(tmp_name);
  }
  // The data must be on the disk before the rename makes it the database,
  // so that a crash leaves either the old file or the complete new one.
  if (!sync_path(tmp_name, O_RDONLY)) fail_writing(tmp_name);
  if (std::rename(tmp_name.c_str(), input_name.c_str()) != 0) fail_writing(input_name);
  sync_path(directory_of(input_name), O_RDONLY | O_DIRECTORY);
  std::cerr << input_name << ": sorted and duplicates removed" << std::endl;
}

void Dravex::work() {
  if (!opt_count) return;
  auto fn = [this](Slice first, Slice last, bool report) { census_slice(first, last, report); };
  batch_parallel(input_squares, fn);
  for (const auto& [square, mates] : mate_lists) groups[static_cast<uint32_t>(mates.size())].insert(square);
}

void Dravex::batch_parallel(const SquareSet& squares, const std::function<void(Slice, Slice, bool)>& fn) {
  size_t size = squares.size();
  size_t w = hw_threads;
  w = std::min(w, size / 4);
  w = std::max<size_t>(w, 1);
  workers = static_cast<uint32_t>(w);
  size_t per = size / workers, rest = size % workers;
  progress_total = static_cast<uint32_t>(per + rest);
  progress_reported = 0;
  progress_done = 0;
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  Slice pos = squares.begin();
  for (uint32_t i = 0; i + 1 < workers; i++) {
    Slice first = pos;
    pos += static_cast<std::ptrdiff_t>(per);
    threads.emplace_back(fn, first, pos, false);
  }
  fn(pos, squares.end(), true);
  for (auto& t : threads) t.join();
}

void Dravex::census_slice(Slice first, Slice last, bool report) {
  // The engine holds a few hundred kilobytes: on the heap, not on a
  // thread's stack.
  auto engine = std::make_unique<Bit_cover>(trans_limit);
  Kanonizator_lk kanonizator;
  Square form;
  MateList mates;
  for (Slice it = first; it != last; ++it) {
    const Square& s = *it;
    mates.clear();
    if (!is_dlk(s)) {
      write_worker_line("Warning: non-DLS in Kez set!\n");
      continue;
    }
    int32_t transversals = engine->search_mate(s, mates);
    if (transversals > trans_limit) report_too_many_transversals(transversals, trans_limit);
    {
      std::lock_guard<std::mutex> lock(data_mutex);
      mate_lists.emplace(s, mates);
    }
    for (const Square& m : mates) {
      kanonizator.kanon(m, form);
      std::lock_guard<std::mutex> lock(data_mutex);
      mate_forms.insert(form);
    }
    if (report) progress();
  }
}

void Dravex::progress() {
  progress_done++;
  if (progress_done - progress_reported <= 399) return;
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (now - last_report_time <= 29) return;
  std::cerr << progress_line(progress_done, progress_total, progress_done - progress_reported,
                             now - last_report_time, workers)
            << std::flush;
  last_report_time = now;
  progress_reported = progress_done;
}

void Dravex::counts() {
  if (!opt_count) return;
  std::cout << "Fancy CF: " << static_cast<uint64_t>(input_squares.size()) << std::endl;
  std::cout << "Found Fancy CF: " << std::endl;
  uint32_t all = 0;
  for (const auto& [n, group] : groups) {
    std::cout << "count[" << n << "]: " << static_cast<uint64_t>(group.size()) << std::endl;
    all += static_cast<uint32_t>(group.size());
  }
  std::cout << "All: " << all << std::endl;
  std::cout << "Found CF co-squares: " << static_cast<uint64_t>(mate_forms.size()) << std::endl;
}

void Dravex::output() {
  if (!opt_output) return;
  // Each file is checked once closed; one that failed is reported in place
  // of its "Written file" line, and the others are still written.
  auto write_file = [this](const std::string& name, const auto& body) {
    StreamBuffer buffer;
    std::ofstream file;
    buffer.attach(file);
    file.open(name, std::ios::out | std::ios::trunc | std::ios::binary);
    body(file);
    file.close();
    if (file.fail()) {
      std::cerr << "Wrtiting " << name << " error!" << std::endl;
      output_failed = true;
    } else {
      std::cerr << "Written file: " << name << std::endl;
    }
  };
  write_file("out_ortogon.txt", [this](std::ostream& os) {
    for (const auto& [square, mates] : mate_lists) {
      os << "DLK(" << static_cast<uint64_t>(mates.size()) << "):\r\n";
      out_kvadrat(os, square);
      uint32_t number = 1;
      for (const Square& m : mates) {
        os << "mate#" << number++ << "\r\n";
        out_kvadrat(os, m);
      }
    }
  });
  for (const auto& [n, group] : groups)
    write_file("out_kf_" + std::to_string(n) + ".txt",
               [&group = group](std::ostream& os) { write_blocks(os, group); });
  write_file("out_kf_mates.txt", [this](std::ostream& os) { write_blocks(os, mate_forms); });
}
