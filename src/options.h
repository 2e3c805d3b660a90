// The command line of dravex: its options, their usage text and the parse.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exit.h"
#include "result_folder.h"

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
  // The folder of output_dir: every phase of the driver names its files so.
  Result_folder output_folder() const { return Result_folder(output_dir); }
  // --part K/N: the census of the squares at positions K, K + N, K + 2N,
  // ... (from 1) of the sorted database alone, its result files a shard
  // for dravex-merge (Part's index from 0); none: the whole database.
  std::optional<Part> part;
  // --memory: the bytes the squares may take while they are loaded,
  // sorted and written back; 0: chosen from the process's limits.
  uint64_t memory = 0;
  // --print: the sorted, distinct squares to standard output, one a line,
  // and the counts to standard error.
  bool print = false;
  // --lines: the databases written (-w, out_kf_N.txt, out_kf_mates.txt)
  // hold one square a line instead of text blocks.
  bool lines = false;
  // -g: the orthogonality graph of the classes of DLS, with the result
  // files.
  bool graph = false;
  // --closure[=ROUNDS]: after the census, the censuses of the classes of
  // mates not yet taken, round after round (closure_rounds of them at
  // most; 0: until no class is new), and max_squares classes at most (0:
  // no bound).
  bool closure = false;
  uint64_t closure_rounds = 0, max_squares = 0;
  // --switch[=KINDS]: the kinds of cycles (switching.h) whose switches of
  // each class with a mate join a closure's next round; 0: none.
  unsigned switch_kinds = 0;
  // --store FILE: the census store (store.h); empty: with -o, the store
  // in the output folder.  --no-store: none.
  std::string store;
  bool no_store = false;
  // The command line as given, its arguments between blanks (quoted where
  // a shell would need it), for the census's manifest.
  std::string command_line;
};

// A command line read: code done with the options to run; code done with
// an answer to print on standard output and nothing to run (--help,
// --version); or code usage with the message and usage text for standard
// error.
struct Command_line {
  Exit code = Exit::done;
  Options options;
  std::string answer;
  std::string error;
};

Command_line parse_command_line(int argc, char** argv);

// A command line as given, its arguments between blanks, each quoted
// where a shell would need it: what a census's manifest says.  (Before
// getopt moves the operands.)
std::string command_line_of(int argc, char** argv);

// The usage text, as a bad command line prints it after its message.
const std::string& usage_text();
// What --help prints: the usage text, then what the program does, its
// files, the report's lines and the exit codes.
const std::string& help_text();

// One row of a program's table of options: what the parse gives for it,
// its short and long names (either may be absent) and its line of the
// usage text; a row without a name is a line of the text alone.  One
// table gives the getopt strings and the usage text, for dravex and
// dravex-gen alike.
struct Option_row {
  int value;
  bool has_short;
  const char* long_name;
  bool takes_argument;
  const char* usage;
  bool argument_optional = false;  // --name[=ARGUMENT]
};

// Prints the answer to --help or --version on standard output: done, or
// failed when it could not be written.
Exit answer_on_stdout(const std::string& text);

// -j's value, a number of workers from 1 to the most a program takes;
// false for anything else, when threads_wanted() says what it needs (the
// line without its newline).
bool parse_threads(const char* text, uint32_t& threads);
std::string threads_wanted();

// The usage text: opening, then each row's line.
std::string usage_from(const std::string& opening, const std::vector<Option_row>& rows);

// Reads the options of argv by rows, wherever they stand among the
// operands (as GNU programs do; "--" ends the options, and what follows is
// an operand however it begins), giving each to take with its argument
// (nullptr for none); an unknown option, or one without its argument, gives
// '?'.  take returns false to end the parse there.  Returns the index in
// argv of the first operand, the operands moved to the end of argv in their
// order, or -1 when take ended the parse.  Each call reads its own argv
// afresh.
int parse_options(int argc, char** argv, const std::vector<Option_row>& rows,
                  const std::function<bool(int value, const char* argument)>& take);
