#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

#include <vector>

namespace {

// One row an option: what getopt returns for it, its short and long
// names (either may be absent) and its line of the usage text.  The usage
// text is the rows' lines in order, under its two opening lines; a row
// without a name is a line for the operand.  "dravex.exe" and the rest of
// the text are kept as they have always read, since scripts match them.
struct Option_row {
  int value;
  bool has_short;
  const char* long_name;
  int argument;  // no_argument or required_argument
  const char* usage;
};

const Option_row option_rows[] = {
    {'w', true, nullptr, no_argument, " -w : write sorted and unique cf odls back to input file"},
    {'c', true, nullptr, no_argument, " -c : count cf odls grouped by number of their co-squares"},
    {'o', true, nullptr, no_argument, " -o : write out_ortogon.txt and out_kf_N.txt files"},
    {0, false, nullptr, no_argument, " input : database of fancy diagonal latin squares"},
    {'d', true, "output-dir", required_argument,
     " -d DIR, --output-dir=DIR : write the result files and the journal into DIR (created if missing)"},
    {'h', true, "help", no_argument, " -h, --help : print this text and exit"},
    {'V', false, "version", no_argument, " --version : print the program's name and version and exit"},
    {'j', true, "threads", required_argument,
     " -j N, --threads=N : run the census on N workers (default: one for each processor this process may "
     "use)"},
    {'f', true, "dls-form", no_argument,
     " -f, --dls-form : replace every DLS by its canonical form before anything else (one square a class)"},
    {0, false, nullptr, no_argument, " input may be - for standard input (not with -w)"},
    {0, false, nullptr, no_argument,
     " -o needs -c; the result files are out_ortogon.txt, out_kf_N.txt, out_kf_mates.txt and out_census.tsv"},
};

// The most workers -j may ask for.
constexpr unsigned long most_threads = 4096;

struct Getopt_tables {
  std::string short_options;
  std::vector<option> long_options;
};

const Getopt_tables& getopt_tables() {
  static const Getopt_tables tables = [] {
    Getopt_tables t;
    // "+" keeps GNU getopt from reordering: an option after the file name
    // stays an argument.
    t.short_options = "+";
    for (const Option_row& row : option_rows) {
      if (row.has_short) {
        t.short_options += static_cast<char>(row.value);
        if (row.argument == required_argument) t.short_options += ':';
      }
      if (row.long_name != nullptr)
        t.long_options.push_back({row.long_name, row.argument, nullptr, row.value});
    }
    t.long_options.push_back({nullptr, 0, nullptr, 0});
    return t;
  }();
  return tables;
}

}  // namespace

const std::string& usage_text() {
  static const std::string text = [] {
    std::string t = "Program ...\ndravex.exe -wco input\n";
    for (const Option_row& row : option_rows) t += std::string(row.usage) + "\n";
    return t;
  }();
  return text;
}

Command_line parse_command_line(int argc, char** argv) {
  Command_line result;
  Options& o = result.options;
  const Getopt_tables& tables = getopt_tables();
  // 0 starts getopt afresh, so that a second parse in one process reads
  // its own arguments.
  optind = 0;
  int opt;
  while ((opt = getopt_long(argc, argv, tables.short_options.c_str(), tables.long_options.data(), nullptr)) !=
         -1) {
    switch (opt) {
      case 'w': o.write = true; break;
      case 'c': o.count = true; break;
      case 'o': o.output = true; break;
      case 'f': o.dls_form = true; break;
      case 'd': o.output_dir = optarg; break;
      case 'j': {
        char* end = nullptr;
        errno = 0;
        const unsigned long n = std::strtoul(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || optarg[0] == '-' || n < 1 || n > most_threads) {
          result.code = 2;
          result.error = "Option -j needs a number of workers from 1 to " + std::to_string(most_threads) +
                         "\n" + usage_text();
          return result;
        }
        o.threads = static_cast<uint32_t>(n);
        break;
      }
      case 'h': result.answer = usage_text(); return result;
      case 'V': result.answer = std::string("dravex ") + DRAVEX_VERSION + "\n"; return result;
      default:
        result.code = 2;
        result.error = "Unknown Option\n" + usage_text();
        return result;
    }
  }
  if (o.output && !o.count) {
    // The result files are those of a census: without one they would
    // replace earlier results with empty ones.
    result.code = 2;
    result.error = "Option -o needs -c: the result files are those of a census\n" + usage_text();
    return result;
  }
  if (argc - optind != 1) {
    result.code = 2;
    result.error = "Expect 1 command line argument: input file name\n" + usage_text();
    return result;
  }
  o.input = argv[optind];
  if (o.write && o.input == "-") {
    result.code = 2;
    result.error = "Option -w needs a file: standard input cannot be written back\n" + usage_text();
    return result;
  }
  return result;
}
