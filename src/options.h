// The command line of dravex: its options, their usage text and the parse.
#pragma once

#include <cstdint>
#include <string>

// What the command line asks for.
struct Options {
  bool write = false;     // -w: the database written back sorted, without duplicates
  bool count = false;     // -c: the census
  bool output = false;    // -o: the result files
  bool dls_form = false;  // -f: every DLS replaced by its canonical form
  std::string input;      // the database's name; "-": standard input
  uint32_t threads = 0;   // -j: the census's workers; 0: one a usable processor
  // -d: the folder of the result files and the journal; the working
  // directory when empty.
  std::string output_dir;
};

// A command line read: code 0 with the options to run; code 0 with an
// answer to print on standard output and nothing to run (--help,
// --version); or code 2 with the message and usage text for standard
// error.
struct Command_line {
  int code = 0;
  Options options;
  std::string answer;
  std::string error;
};

Command_line parse_command_line(int argc, char** argv);

// The usage text, as --help prints it.
const std::string& usage_text();
