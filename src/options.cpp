/*
 * Turns the command line into an Options value, or into an error or an answer to print. One table
 * of rows feeds both the usage text and getopt's tables, so an option is declared once and then
 * needs its case in parse_command_line. That function hands parse_options a callback which stores
 * each option as getopt meets it; conflicts between options are looked for only after the last one
 * has been read, and the first found is reported. Getopt keeps its place in globals and reorders
 * argv, so whatever needs the arguments as typed must be taken before parse_options runs.
 */
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "decimal.h"
#include "kvio.h"
#include "switching.h"

namespace {

// dravex's options.  "dravex.exe" and the rest of the text are kept as
// they have always read, since scripts match them.
const std::vector<Option_row> option_rows = {
    {'w', true, nullptr, false, " -w : write sorted and unique cf odls back to input file"},
    {'c', true, nullptr, false, " -c : count cf odls grouped by number of their co-squares"},
    {'o', true, nullptr, false, " -o : write out_ortogon.txt and out_kf_N.txt files"},
    {0, false, nullptr, false, " input : database of fancy diagonal latin squares"},
    {'d', true, "output-dir", true,
     " -d DIR, --output-dir=DIR : write the result files and the journal into DIR (created if missing)"},
    {'h', true, "help", false, " -h, --help : print this text and exit"},
    {'V', false, "version", false, " --version : print the program's name and version and exit"},
    {'j', true, "threads", true,
     " -j N, --threads=N : run the census on N workers (default: one for each processor this process may "
     "use)"},
    {'f', true, "dls-form", false,
     " -f, --dls-form : replace every DLS by its canonical form before anything else (one square a class)"},
    {0, false, nullptr, false, " input may be - for standard input (not with -w)"},
    {0, false, nullptr, false,
     " -o needs -c; the result files are out_ortogon.txt, out_kf_N.txt, out_kf_mates.txt, out_census.tsv and "
     "out_mates.tsv"},
    {'P', false, "part", true,
     " --part K/N : the census of the squares at positions K, K+N, K+2N, ... of the sorted database alone; "
     "with -o its files go into the folder part-K-of-N, a shard for dravex-merge"},
    {'M', false, "memory", true,
     " --memory SIZE : load, sort and write back the squares within SIZE bytes (as 512M or 4G), sorting in "
     "runs "
     "spilled beside the output beyond it (default: half the process's memory limit, or no bound)"},
    {'R', false, "print", false,
     " --print : write the sorted, distinct squares (with -f their forms) to standard output, one a line as "
     "100 "
     "digits, and the counts to standard error"},
    {'L', false, "lines", false,
     " --lines : write the databases (-w, out_kf_N.txt, out_kf_mates.txt) one square a line as 100 digits, "
     "not as "
     "text blocks"},
    {'g', true, "graph", false,
     " -g, --graph : with -c -o, also write the orthogonality graph of the classes of DLS (those of -f): "
     "out_graph_edges.tsv, out_graph_vertices.tsv, out_graph.graphml, out_structures.tsv, "
     "out_classes.tsv and out_triples.tsv"},
    {'C', false, "closure", true,
     " --closure[=ROUNDS] : with -c -o, then take the census of the classes of mates not yet taken, round "
     "after round, until no class is new or ROUNDS rounds in all (the database's the first) have run; "
     "implies -f -g, and writes "
     "out_closure_db.txt",
     true},
    {'X', false, "max-squares", true, " --max-squares N : end a closure once it has reached N classes"},
    {'W', false, "switch", true,
     " --switch[=KINDS] : with --closure, also take the census of the classes one cycle switch away from "
     "each class with a mate (KINDS: any of row,column,symbol, default all three); writes "
     "out_graph_switches.tsv",
     true},
    {'S', false, "store", true,
     " --store FILE : keep every square's result in the SQLite store FILE, and take from it the squares it "
     "holds (default with -o: DIR/dravex-store.sqlite)"},
    {'N', false, "no-store", false, " --no-store : keep no store, and take nothing from one"},
};

// A size in bytes: a whole number, with K, M or G for 2^10, 2^20, 2^30.
bool parse_size(const char* text, uint64_t& size) {
  const std::string_view t(text);
  uint64_t n = 0;
  // at is the index just past the digits, so 0 means that the text does not begin with a number.
  size_t at = decimal_prefix(t, n);
  if (at == 0) return false;
  int shift = 0;
  // at stays put until all three letters have been tried, so one suffix at most is taken: for 5KM
  // the shift is 10, at moves to the M, and the text is refused for what is left over.
  if (at < t.size() && (t[at] == 'K' || t[at] == 'k')) shift = 10;
  if (at < t.size() && (t[at] == 'M' || t[at] == 'm')) shift = 20;
  if (at < t.size() && (t[at] == 'G' || t[at] == 'g')) shift = 30;
  if (shift != 0) at++;
  // The bound is tested before the shift, which would otherwise drop high bits unseen. 4G gives 4
  // << 30 = 4294967296; the largest number accepted with G is 2^34 - 1. Zero is refused with any
  // suffix.
  if (at != t.size() || n == 0 || n > (UINT64_MAX >> shift)) return false;
  size = n << shift;
  return true;
}

// K/N with 1 <= K <= N, both decimal without a sign.
bool parse_part(const char* text, std::optional<Part>& part) {
  const std::string_view t(text);
  const size_t slash = t.find('/');
  uint64_t k = 0, n = 0;
  // The search for the slash must be tested first: slash + 1 would wrap to 0 without one, and the
  // whole text would be read as N. N = 0 needs no test of its own, because no K from 1 up is
  // within it.
  if (slash == std::string_view::npos || !parse_decimal(t.substr(0, slash), k) ||
      !parse_decimal(t.substr(slash + 1), n) || k < 1 || k > n)
    return false;
  // K is kept counted from 0, so 3/8 is stored as {2, 8} and 8/8 as {7, 8}: the first number is
  // always below the second.
  part = Part{k - 1, n};
  return true;
}

// A whole number from 1, decimal without a sign.
bool parse_count(const char* text, uint64_t& count) { return parse_decimal(text, count) && count >= 1; }

// The most workers -j may ask for.
constexpr unsigned long most_threads = 4096;

}  // namespace

// A null text is refused like a malformed one, and threads is written only on success. The range
// is tested while the number still has 64 bits: narrowed first, 4294967297 would turn into 1 and
// pass.
bool parse_threads(const char* text, uint32_t& threads) {
  uint64_t n = 0;
  if (text == nullptr || !parse_decimal(text, n) || n < 1 || n > most_threads) return false;
  threads = static_cast<uint32_t>(n);
  return true;
}

// Takes the upper bound from the constant parse_threads tests, so message and check cannot drift
// apart. The line has no newline; the caller adds it.
std::string threads_wanted() {
  return "Option -j needs a number of workers from 1 to " + std::to_string(most_threads);
}

// The flush comes before the state is read because a write error, such as a full disk, may show
// only when the buffer is emptied. Without it the exit code could say done for text that was never
// written.
Exit answer_on_stdout(const std::string& text) {
  std::cout << text << std::flush;
  return std::cout ? Exit::done : Exit::failed;
}

std::string usage_from(const std::string& opening, const std::vector<Option_row>& rows) {
  std::string text = opening;
  for (const Option_row& row : rows) text += std::string(row.usage) + "\n";
  return text;
}

// Returns the index in the reordered argv of the first operand, or -1 as soon as take returns
// false; the arguments after that point are then not looked at. take gets the row's value whether
// the short or the long form was typed.
int parse_options(int argc, char** argv, const std::vector<Option_row>& rows,
                  const std::function<bool(int value, const char* argument)>& take) {
  // GNU getopt moves the operands after the options, so that
  // `dravex db.txt -c` reads as `dravex -c db.txt`.
  std::string short_options;
  std::vector<option> long_options;
  // A row with neither a letter nor a long name, like the one for input, adds nothing to either
  // table: it is there for the usage text alone.
  for (const Option_row& row : rows) {
    // An optional argument counts only when attached: --closure=3 has one, while in --closure 3
    // the 3 is an operand.
    const int argument = !row.takes_argument     ? no_argument
                         : row.argument_optional ? optional_argument
                                                 : required_argument;
    if (row.has_short) {
      short_options += static_cast<char>(row.value);
      // One colon tells getopt that an argument is required, two that it is optional. For dravex's
      // own rows the string becomes wcod:hj:fg; a row without has_short stays out of it, so -P is
      // unknown although --part exists.
      if (row.takes_argument) short_options += row.argument_optional ? "::" : ":";
    }
    // With a null flag pointer getopt_long returns the row's value instead of storing it, so
    // --threads=8 arrives as 'j', just as -j 8 does.
    if (row.long_name != nullptr) long_options.push_back({row.long_name, argument, nullptr, row.value});
  }
  // getopt_long is given no length and stops at an entry of zeros, so this one must come last.
  long_options.push_back({nullptr, 0, nullptr, 0});
  // 0 starts getopt afresh, so that a second parse in one process reads
  // its own arguments.
  optind = 0;
  int opt;
  // An unknown option or a missing argument arrives as '?', which take has to handle. optarg is
  // null for an option without an argument, also when an optional one was left out.
  while ((opt = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1)
    if (!take(opt, optarg)) return -1;
  // For dravex db.txt -c the arguments now stand as dravex -c db.txt, and the result is 2.
  return optind;
}

// Built at the first call and kept, so the reference stays valid for later callers.
const std::string& usage_text() {
  static const std::string text = usage_from("Program ...\ndravex.exe -wco input\n", option_rows);
  return text;
}

// The option lines come from the table through usage_text, so a new row appears here by itself.
// The paragraphs on files, report and exit codes are written by hand and have to be changed along
// with what they describe.
const std::string& help_text() {
  static const std::string text =
      usage_text() +
      "\n"
      "dravex takes a census of the orthogonal diagonal mates of diagonal Latin squares (DLS) of order 10:\n"
      "it reads a database of squares, sorts it and removes duplicates (-w), finds each square's mates\n"
      "with an exact-cover search over its diagonal transversals (-c), reduces every mate to its canonical\n"
      "form under paratopy, and writes the result files (-o).\n"
      "\n"
      "Result files (-o, into -d DIR or here):\n"
      "  out_ortogon.txt   every DLS with its mates: \"DLK(M):\" and the square, then \"mate#k\" and each "
      "mate\n"
      "  out_kf_N.txt      the DLS with N mates, in database order\n"
      "  out_kf_mates.txt  the distinct canonical forms of all mates under paratopy, ascending: their main\n"
      "                    classes, which are Latin squares, not DLS (out_mates.tsv has the mates)\n"
      "  out_census.tsv    one row a square: position, digits, whether a DLS, transversals, mates,\n"
      "                    best_mate_pair, and the positions of its mates' forms in out_kf_mates.txt\n"
      "  out_mates.tsv     one row a mate: position, mate, square, mate_square, mate_form (its form's\n"
      "                    position in out_kf_mates.txt), mate_class (its DLS class, as -f gives it)\n"
      "With -g, the orthogonality graph of the classes of DLS (-f's), mates joining classes:\n"
      "  out_graph_edges.tsv     class_a, class_b, mates: one row an edge; a loop when a = b\n"
      "  out_graph_vertices.tsv  class, in_database, transversals, mates, component\n"
      "  out_graph.graphml       the same graph in GraphML\n"
      "  out_structures.tsv      the components counted by isomorphism type, with an example\n"
      "  out_classes.tsv         class, automorphisms, class_size, self_orthogonal,\n"
      "                          extended_self_orthogonal, all_transversals\n"
      "  out_triples.tsv         class, mate_a, mate_b, pairs: the best pseudo-triple of each class\n"
      "  out_closure_db.txt      with --closure: every class reached, a database itself\n"
      "  out_graph_switches.tsv  with --switch: class_a, class_b, switches (of a's form that give b)\n"
      "And with the files: dravex-census.txt, what made them (program, command line, database, counts, each\n"
      "file's size and hash); dravex-store.sqlite, the store of every square's result, which later censuses\n"
      "take from (--store FILE names another, --no-store keeps none).\n"
      "\n"
      "The report on standard output:\n"
      "  Squares in input, Unique, Duplicate   the squares read, the distinct ones, the repeats\n"
      "  Fancy CF             the squares of the census: the distinct squares (the \"Kez set\" of warnings)\n"
      "  count[N]             the DLS with N mates (co-squares); All: every DLS\n"
      "  Found CF co-squares  the distinct canonical forms of all mates\n"
      "\n"
      "Exit codes: 0 done; 2 a bad command line; 3 out of memory; 4 a file or the report could not be read\n"
      "or written; 128+N stopped by signal N (130 Ctrl-C, 143 SIGTERM), resumed by the same command from\n"
      "its journal.  More: man dravex, and README.md.\n";
  return text;
}

namespace {
// An argument as a shell reads it back: as it is when it is plain, else
// in single quotes.
std::string quoted(const std::string& argument) {
  // An empty argument has to be quoted too, as '', or it would vanish from the line when a shell
  // reads it back.
  if (!argument.empty() &&
      argument.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./=:,+%@") == std::string::npos)
    return argument;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes them, stands
  // escaped on its own and opens them again: it's becomes 'it'\''s'.
  for (char c : argument) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

std::string command_line_of(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; i++) line += (i > 0 ? " " : "") + quoted(argv[i]);
  return line;
}

// A failure sets code and error, while help and version set answer alone. Options are taken in the
// order typed and the first that ends the parse decides: -h -j 0 prints the help, -j 0 -h reports
// the bad number.
Command_line parse_command_line(int argc, char** argv) {
  // "--closure 3" gives the rounds as a file name: noted before the
  // options are parsed, which reorders argv.
  std::string rounds_as_name;
  // Stops one short of the end, because a last --closure has no argument after it. What is noted
  // here serves only the hint in the message about too many file names; it never sets the rounds.
  for (int i = 1; i + 1 < argc; i++) {
    uint64_t rounds = 0;
    if (std::string_view(argv[i]) == "--closure" && parse_decimal(argv[i + 1], rounds))
      rounds_as_name = argv[i + 1];
  }
  Command_line result;
  Options& o = result.options;
  // Before getopt puts the operands last.
  o.command_line = command_line_of(argc, argv);
  // The callback writes through o into result. Returning false ends the parse, so a case that does
  // so must first have filled in either the error or the answer.
  const int first_operand = parse_options(argc, argv, option_rows, [&](int opt, const char* argument) {
    switch (opt) {
      case 'w': o.write = true; return true;
      case 'c': o.count = true; return true;
      case 'o': o.output = true; return true;
      case 'f': o.dls_form = true; return true;
      case 'd':
        // "-d -co" would take the options for the folder and leave them
        // undone.
        if (argument[0] == '-') {
          result.code = Exit::usage;
          result.error = std::string("-d needs a folder; ") + argument + " looks like options: write -d ./" +
                         argument + " for a folder of that name\n" + usage_text();
          return false;
        }
        o.output_dir = argument;
        return true;
      case 'j':
        if (parse_threads(argument, o.threads)) return true;
        result.code = Exit::usage;
        result.error = threads_wanted() + "\n" + usage_text();
        return false;
      case 'P':
        if (parse_part(argument, o.part)) return true;
        result.code = Exit::usage;
        result.error = "Option --part needs K/N, two whole numbers with 1 <= K <= N\n" + usage_text();
        return false;
      case 'S': o.store = argument; return true;
      case 'N': o.no_store = true; return true;
      case 'M':
        if (parse_size(argument, o.memory)) return true;
        result.code = Exit::usage;
        result.error = "Option --memory needs a size, as 512M or 4G\n" + usage_text();
        return false;
      case 'R': o.print = true; return true;
      case 'L': o.lines = true; return true;
      case 'g': o.graph = true; return true;
      case 'C':
        o.closure = true;
        // A bare --closure has a null argument and leaves closure_rounds at its default;
        // --closure=0 is refused by parse_count.
        if (argument == nullptr || parse_count(argument, o.closure_rounds)) return true;
        result.code = Exit::usage;
        result.error = "Option --closure needs a number of rounds from 1, as --closure=3\n" + usage_text();
        return false;
      case 'X':
        if (parse_count(argument, o.max_squares)) return true;
        result.code = Exit::usage;
        result.error = "Option --max-squares needs a number of classes from 1\n" + usage_text();
        return false;
      case 'W':
        // Set before the argument is looked at, so that a bare --switch asks for all three kinds.
        o.switch_kinds = switch_all;
        if (argument == nullptr || parse_switch_kinds(argument, o.switch_kinds)) return true;
        result.code = Exit::usage;
        result.error =
            "Option --switch needs kinds of cycles, any of row,column,symbol, as --switch=row,symbol\n" +
            usage_text();
        return false;
      case 'h': result.answer = help_text(); return false;
      case 'V': result.answer = std::string("dravex ") + DRAVEX_VERSION + "\n"; return false;
      // Getopt's '?' ends here, both for an option it does not know and for one that lacks its
      // argument. Getopt has by then printed a line of its own on standard error.
      default:
        result.code = Exit::usage;
        result.error = "Unknown Option\n" + usage_text();
        return false;
    }
  });
  // The callback has already filled in result. Leaving before the checks below lets dravex
  // --version work without an input file.
  if (first_operand < 0) return result;
  if (o.output && !o.count) {
    // The result files are those of a census: without one they would
    // replace earlier results with empty ones.
    result.code = Exit::usage;
    result.error = "Option -o needs -c: the result files are those of a census\n" + usage_text();
    return result;
  }
  if (o.print && o.count) {
    result.code = Exit::usage;
    result.error =
        "Option --print cannot be combined with -c: both write to standard output\n" + usage_text();
    return result;
  }
  // A closure is taken among the classes of -f, and its result is a graph.
  if (o.closure) o.graph = o.dls_form = true;
  // Must follow the line above, where a closure switches the graph on: this test and the next then
  // cover both options, and o.closure only selects the name the message gives, the one the user
  // typed.
  if (o.graph && !(o.count && o.output)) {
    result.code = Exit::usage;
    result.error = std::string("Option ") + (o.closure ? "--closure" : "-g") +
                   " needs -c and -o: the graph is written with the result files\n" + usage_text();
    return result;
  }
  if (o.graph && o.part) {
    result.code = Exit::usage;
    result.error = std::string("Option ") + (o.closure ? "--closure" : "-g") +
                   " cannot be combined with --part: the graph is that of the whole database\n" +
                   usage_text();
    return result;
  }
  // 0 stands for no limit asked for; it cannot have been typed, since parse_count refuses it.
  if (o.max_squares != 0 && !o.closure) {
    result.code = Exit::usage;
    result.error = "Option --max-squares needs --closure\n" + usage_text();
    return result;
  }
  if (o.switch_kinds != 0 && !o.closure) {
    result.code = Exit::usage;
    result.error =
        "Option --switch needs --closure: the classes it reaches are taken in its rounds\n" + usage_text();
    return result;
  }
  if (!o.store.empty() && o.no_store) {
    result.code = Exit::usage;
    result.error = "Options --store and --no-store cannot be combined\n" + usage_text();
    return result;
  }
  if (!o.store.empty() && !o.count) {
    result.code = Exit::usage;
    result.error = "Option --store needs -c: the store keeps the results of a census\n" + usage_text();
    return result;
  }
  if (o.part && !o.count) {
    // A part is a part of a census.
    result.code = Exit::usage;
    result.error = "Option --part needs -c: a part is a part of a census\n" + usage_text();
    return result;
  }
  // No file and several files both end here; the message for several gets a line in front that
  // names them.
  if (argc - first_operand != 1) {
    result.code = Exit::usage;
    result.error = "Expect 1 command line argument: input file name\n" + usage_text();
    // More than one: said which, on a line of its own before.
    if (argc - first_operand > 1) {
      // Names are joined as in a sentence: a comma before each but the last, which gets "and", so
      // three read as a, b and c.
      std::string names;
      for (int i = first_operand; i < argc; i++)
        names += std::string(i > first_operand ? (i + 1 < argc ? ", " : " and ") : "") + argv[i];
      // For dravex -co --closure 3 db.txt the operands are 3 and db.txt, and the line reads: 2
      // file names were given: 3 and db.txt (--closure takes its rounds as --closure=3).
      const std::string hint =
          rounds_as_name.empty() ? "" : " (--closure takes its rounds as --closure=" + rounds_as_name + ")";
      result.error = std::to_string(argc - first_operand) + " file names were given: " + names + hint + "\n" +
                     result.error;
    }
    return result;
  }
  o.input = argv[first_operand];
  // This check has to wait until here, as the input's name is known only once the operands have
  // been counted.
  if (o.write && is_standard_input(o.input)) {
    result.code = Exit::usage;
    result.error = "Option -w needs a file: standard input cannot be written back\n" + usage_text();
    return result;
  }
  return result;
}
