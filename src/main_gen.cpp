// dravex-gen: random diagonal Latin squares of order 10, one a line as 100
// digits, on standard output.
#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

#include "generator.h"

namespace {

const char usage[] =
    "dravex-gen [-n COUNT] [--seed S] [--brown]\n"
    " -n COUNT : print COUNT distinct diagonal Latin squares of order 10 (default 1), one a line as 100 "
    "digits\n"
    " --seed S : the seed, 0 to 2^64 - 1 (default 1): the same seed gives the same squares on any machine\n"
    " --brown : Brown squares: cell (i, 9-j) holds 9 minus cell (i, j), rows in pairs one the other "
    "reversed\n"
    " -h, --help : print this text and exit\n"
    " --version : print the program's name and version and exit\n";

bool parse_number(const char* text, uint64_t& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  static const option long_options[] = {{"seed", required_argument, nullptr, 's'},
                                        {"brown", no_argument, nullptr, 'b'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  uint64_t count = 1, seed = 1;
  bool brown = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "+n:h", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'n':
        if (!parse_number(optarg, count)) {
          std::cerr << "Option -n needs a count of squares\n" << usage;
          return 2;
        }
        break;
      case 's':
        if (!parse_number(optarg, seed)) {
          std::cerr << "Option --seed needs a number from 0 to 2^64 - 1\n" << usage;
          return 2;
        }
        break;
      case 'b': brown = true; break;
      case 'h': std::cout << usage << std::flush; return std::cout ? 0 : 4;
      case 'V': std::cout << "dravex-gen " DRAVEX_VERSION "\n" << std::flush; return std::cout ? 0 : 4;
      default: std::cerr << usage; return 2;
    }
  }
  if (optind != argc) {
    std::cerr << "dravex-gen takes no file name\n" << usage;
    return 2;
  }
  Square_generator generator(seed, brown);
  std::set<Square> had;
  std::string line(raz + 1, '\n');
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (uint64_t made = 0; made < count;) {
    const Square s = generator.next();
    if (!had.insert(s).second) continue;
    for (int i = 0; i < raz; i++) line[static_cast<size_t>(i)] = static_cast<char>('0' + s[i]);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
      std::cerr << "Wrtiting standard output error!" << std::endl;
      return 4;
    }
    made++;
    // Progress on standard error every few seconds of a long run.
    if ((made & 1023) == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= std::chrono::seconds(5)) {
        const double seconds = std::chrono::duration<double>(now - start).count();
        std::fprintf(stderr, "Generated %llu of %llu squares, %.0f a second\n",
                     static_cast<unsigned long long>(made), static_cast<unsigned long long>(count),
                     static_cast<double>(made) / seconds);
        last = now;
      }
    }
  }
  if (std::fflush(stdout) != 0) {
    std::cerr << "Wrtiting standard output error!" << std::endl;
    return 4;
  }
  return 0;
}
