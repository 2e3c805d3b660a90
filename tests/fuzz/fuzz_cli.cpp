// libFuzzer target: the whole program in this process, on a command line
// and a small database taken from the input.  The input is the options, a
// NUL, then the database; the database name is always the fuzzer's own file
// in a private folder, and an output folder outside it is skipped, so that
// no option can reach another file.  Runs must end normally: the command
// line refused with exit code 2, or answered (--help, --version), or
// accepted and the phases done with exit code 0 (4 where -d names what
// cannot be a folder, -o meets a database without a whole square, or -w
// one with a NUL byte or cut inside a square).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dravex.h"
#include "reading_rule.h"
#include "sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_sandbox::Setup setup;
  if (size > 8192) return 0;  // a few dozen squares say all there is to say
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t nul = bytes.find('\0');
  std::string option_text = bytes.substr(0, nul);
  std::string database = nul == std::string::npos ? "" : bytes.substr(nul + 1);
  std::ofstream("db.txt", std::ios::binary | std::ios::trunc) << database;

  // The options split on blanks, then the database name.
  std::vector<std::string> words{"dravex"};
  std::istringstream split(option_text);
  for (std::string w; split >> w;) words.push_back(w);
  words.push_back("db.txt");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const Command_line command_line = parse_command_line(static_cast<int>(words.size()), argv.data());
  if (command_line.code == Exit::usage) return command_line.error.empty() ? (std::abort(), 0) : 0;
  if (!command_line.answer.empty()) return 0;  // --help or --version: printed, nothing run
  const Options& options = command_line.options;
  if (command_line.code != Exit::done || options.input != "db.txt") std::abort();
  // The output folder stays inside the private folder: a fuzzed -d must
  // not create folders elsewhere, nor remove out_kf_N.txt files there.
  if (!options.output_dir.empty() &&
      (options.output_dir[0] == '/' || options.output_dir.find("..") != std::string::npos))
    return 0;
  Census_config config;
  config.threads = 2;
  // The database can always be read, so every run ends in 0, but for an
  // output folder that cannot be made (a file's name), result files of a
  // database without a whole square, a gzip file, and a write-back of a
  // database with a NUL byte or cut inside a square, which is no text
  // database.
  Stop stop;
  const int code = exit_status(run_options(options, config, stop));
  const size_t digits = cell_digits(database);
  const bool gzip = database.size() >= 2 && database[0] == '\x1f' && database[1] == '\x8b';
  const bool refused = !options.output_dir.empty() || gzip || (options.output && digits < raz) ||
                       (options.write && (database.find('\0') != std::string::npos || digits % raz != 0));
  if (code != 0 && !(code == 4 && refused)) std::abort();
  setup.sink.str("");
  return 0;
}
