// dravex-gen: random diagonal Latin squares of order 10, one a line as 100
// digits, on standard output.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decimal.h"
#include "generator.h"
#include "kvio.h"
#include "options.h"
#include "safe_file.h"
#include "side_by_side.h"

namespace {

// dravex-gen's options, giving its parse and its usage text.
const std::vector<Option_row> option_rows = {
    {'n', true, nullptr, true,
     " -n COUNT : print COUNT distinct diagonal Latin squares of order 10 (default 1), one a line as 100 "
     "digits"},
    {'s', false, "seed", true,
     " --seed S : the seed, 0 to 2^64 - 1 (default 1): the same seed gives the same squares on any machine"},
    {'b', false, "brown", false,
     " --brown : Brown squares: cell (i, 9-j) holds 9 minus cell (i, j), rows in pairs one the other "
     "reversed"},
    {'y', false, "symmetry", true,
     " --symmetry R:C:S : squares L with L(R(i), C(j)) = S(L(i, j)) for every cell, each of R, C, S a "
     "permutation of 0-9 as ten digits (0123456789 is the identity); exit 1 when no such square is found"},
    {'j', true, "threads", true,
     " -j N, --threads=N : draw the squares on N threads (0: one for each processor this process may use), "
     "in blocks of 64 searches each from its own stream of the seed: the same squares for every N, though "
     "not those drawn without -j"},
    {'h', true, "help", false, " -h, --help : print this text and exit"},
    {'V', false, "version", false, " --version : print the program's name and version and exit"},
};

const std::string usage = usage_from(
    "dravex-gen [-n COUNT] [--seed S] [--brown]\n"
    "dravex-gen [-n COUNT] [--seed S] --symmetry R:C:S\n",
    option_rows);

// Bounds of a run that may find too few squares (see main).
constexpr uint64_t searches_for_a_symmetric_square = 1000;
constexpr uint64_t repeats_in_a_row = 1000;

bool parse_number(const char* text, uint64_t& value) { return text != nullptr && parse_decimal(text, value); }

}  // namespace

namespace {
// Standard output failed.  A reader that went away (`dravex-gen | head`)
// ends the program quietly, as SIGPIPE does to a program that does not
// catch it (this one leaves it as it found it); anything else is the
// line scripts know, then the reason.
Exit output_failed() {
  const int error = errno;
  if (error == EPIPE) {
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return exit_closed_pipe;
  }
  std::cerr << "Wrtiting standard output error!\nwrite error: " << std::strerror(error != 0 ? error : EIO)
            << std::endl;
  return Exit::failed;
}
}  // namespace

// The program on its command line; its exit code.
static Exit generate(int argc, char** argv) {
  uint64_t count = 1, seed = 1;
  bool brown = false;
  const char* symmetry_text = nullptr;
  Square_symmetry symmetry{};
  // -j: the blocks' threads; 0 without -j, one Square_generator of the seed.
  uint32_t threads = 0;
  Exit code = Exit::done;
  const int first_operand = parse_options(argc, argv, option_rows, [&](int opt, const char* argument) {
    switch (opt) {
      case 'n':
        if (parse_number(argument, count)) return true;
        std::cerr << "Option -n needs a count of squares\n" << usage;
        break;
      case 's':
        if (parse_number(argument, seed)) return true;
        std::cerr << "Option --seed needs a number from 0 to 2^64 - 1\n" << usage;
        break;
      case 'b': brown = true; return true;
      case 'j':
        if (argument != nullptr && std::strcmp(argument, "0") == 0) {
          threads = usable_threads();
          return true;
        }
        if (parse_threads(argument, threads)) return true;
        std::cerr << threads_wanted() << ", or 0\n" << usage;
        break;
      case 'y':
        symmetry_text = argument;
        if (Square_symmetry::parse(argument, symmetry)) return true;
        std::cerr << "Option --symmetry needs R:C:S, each of R, C and S ten digits that are a permutation "
                     "of 0-9\n"
                  << usage;
        break;
      case 'h': code = answer_on_stdout(usage); return false;
      case 'V': code = answer_on_stdout("dravex-gen " DRAVEX_VERSION "\n"); return false;
      default: std::cerr << usage; break;
    }
    code = Exit::usage;
    return false;
  });
  if (first_operand < 0) return code;
  if (first_operand != argc) {
    std::cerr << "dravex-gen takes no file name\n" << usage;
    return Exit::usage;
  }
  if (brown && symmetry_text != nullptr) {
    std::cerr << "Options --brown and --symmetry cannot be combined\n" << usage;
    return Exit::usage;
  }
  const Block_squares::Make make = [&](uint64_t from) {
    return symmetry_text != nullptr ? Square_generator(from, symmetry) : Square_generator(from, brown);
  };
  // A symmetry that DLS may or may not have: so many bounded searches find
  // none, and the run says so rather than search for ever; and a symmetry
  // that few DLS have gives repeats, so many in a row end the run.
  const uint64_t searches = symmetry_text != nullptr ? searches_for_a_symmetric_square : UINT64_MAX;
  // Without -j, the one stream of the seed that earlier versions drew, so
  // that a seed still gives the squares it always gave.
  Square_generator generator = make(seed);
  std::unique_ptr<Block_squares> blocks;
  if (threads > 0) blocks = std::make_unique<Block_squares>(seed, make, searches, threads, count);
  uint64_t repeats = 0;
  Square_fingerprints had;
  std::string line(raz + 1, '\n');
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (uint64_t made = 0; made < count;) {
    Square s;
    const Square_generator::Outcome outcome = blocks ? blocks->next(s) : generator.try_next(s, searches);
    if (outcome != Square_generator::Outcome::found) {
      std::fflush(stdout);
      if (outcome == Square_generator::Outcome::none_exist)
        std::cerr << "No DLS of order 10 has the symmetry " << symmetry_text << std::endl;
      else
        std::cerr << "No DLS with the symmetry " << symmetry_text << " found in " << searches
                  << " searches; there may be none" << std::endl;
      return Exit::none_found;
    }
    if (!had.insert(s)) {
      if (++repeats == repeats_in_a_row) {
        std::fflush(stdout);
        std::cerr << "Only " << made << " distinct squares found: the last " << repeats_in_a_row
                  << " were all repeats" << std::endl;
        return Exit::none_found;
      }
      continue;
    }
    repeats = 0;
    square_text(s, Layout::lines, line.data());
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return output_failed();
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
  if (std::fflush(stdout) != 0) return output_failed();
  return Exit::done;
}

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  try {
    return exit_status(generate(argc, argv));
  } catch (const std::bad_alloc&) {
    // The squares written so far are whole lines, and they go out first.
    std::fflush(stdout);
    std::cerr << "Out of memory" << std::endl;
    return exit_status(Exit::out_of_memory);
  }
}
