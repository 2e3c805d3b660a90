// The program as a user runs it: command line, counts and write-back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cctype>

#include "census.h"
#include "dls_form.h"
#include "dravex.h"
#include "helpers.h"

using namespace testing_helpers;

namespace {

// Compared byte for byte with the program's output: the help text begins with it, and each exit-2
// answer in the transcript below ends with it. A word changed in the program's usage text has to
// change here too, or TranscriptOfAnswersAndMistakes fails in most of its cases.
const std::string usage =
    "Program ...\n"
    "dravex.exe -wco input\n"
    " -w : write sorted and unique cf odls back to input file\n"
    " -c : count cf odls grouped by number of their co-squares\n"
    " -o : write out_ortogon.txt and out_kf_N.txt files\n"
    " input : database of fancy diagonal latin squares\n"
    " -d DIR, --output-dir=DIR : write the result files and the journal into DIR (created if missing)\n"
    " -h, --help : print this text and exit\n"
    " --version : print the program's name and version and exit\n"
    " -j N, --threads=N : run the census on N workers (default: one for each processor this process may "
    "use)\n"
    " -f, --dls-form : replace every DLS by its canonical form before anything else (one square a class)\n"
    " input may be - for standard input (not with -w)\n"
    " -o needs -c; the result files are out_ortogon.txt, out_kf_N.txt, out_kf_mates.txt, out_census.tsv and "
    "out_mates.tsv\n"
    " --part K/N : the census of the squares at positions K, K+N, K+2N, ... of the sorted database alone; "
    "with "
    "-o its files go into the folder part-K-of-N, a shard for dravex-merge\n"
    " --memory SIZE : load, sort and write back the squares within SIZE bytes (as 512M or 4G), sorting in "
    "runs "
    "spilled beside the output beyond it (default: half the process's memory limit, or no bound)\n"
    " --print : write the sorted, distinct squares (with -f their forms) to standard output, one a line as "
    "100 digits, and the counts to standard error\n"
    " --lines : write the databases (-w, out_kf_N.txt, out_kf_mates.txt) one square a line as 100 digits, "
    "not "
    "as text blocks\n"
    " -g, --graph : with -c -o, also write the orthogonality graph of the classes of DLS (those of -f): "
    "out_graph_edges.tsv, out_graph_vertices.tsv, out_graph.graphml, out_structures.tsv, out_classes.tsv and "
    "out_triples.tsv\n"
    " --closure[=ROUNDS] : with -c -o, then take the census of the classes of mates not yet taken, round "
    "after "
    "round, until no class is new or ROUNDS rounds in all (the database's the first) have run; implies -f "
    "-g, "
    "and writes out_closure_db.txt\n"
    " --max-squares N : end a closure once it has reached N classes\n"
    " --switch[=KINDS] : with --closure, also take the census of the classes one cycle switch away from each "
    "class with a mate (KINDS: any of row,column,symbol, default all three); writes out_graph_switches.tsv\n"
    " --store FILE : keep every square's result in the SQLite store FILE, and take from it the squares it "
    "holds (default with -o: DIR/dravex-store.sqlite)\n"
    " --no-store : keep no store, and take nothing from one\n";
// What --help prints after the usage text, as it has read (scripts and
// users quote it): a fixed text, not the program's own.
const std::string help =
    usage +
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

// The text block of a square, composed here from its digits.
std::string block_of(const Square& s) {
  // Each row is ten digits with nine spaces between them and none at the end, then CR LF: 21
  // bytes. Ten rows and the closing empty line make 212 bytes a square.
  std::string b;
  for (int r = 0; r < 10; r++) {
    for (int c = 0; c < 10; c++) {
      // The space goes before every digit but the first, so no row ends in one; a trailing space
      // would break the byte comparison with the rewritten database.
      if (c) b += ' ';
      b += static_cast<char>('0' + s[10 * r + c]);
    }
    b += "\r\n";
  }
  // The empty line ends the block, so blocks can be joined end to end with nothing added between
  // them.
  return b + "\r\n";
}

// A directory under /tmp that an unprivileged user can reach, with a copy
// of the program in it (the build tree may sit where that user cannot go).
// The command line that runs the copy as that user is returned in run_as.
std::string unprivileged_dir(mode_t mode, std::string& run_as) {
  // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
  // pointer to a literal. An empty string returned from here on means failure, which the callers
  // assert against.
  char name[] = "/tmp/dravex_test_XXXXXX";
  if (!mkdtemp(name)) return "";
  std::string dir = name;
  // mkdtemp creates the folder with mode 0700, closed to other users. chmod is not subject to the
  // umask, so the callers get exactly the mode they ask for, the sticky bit of 01777 included.
  chmod(dir.c_str(), mode);
  // The copy stands beside the folder, as its name with .bin added, so a listing of the folder
  // shows the database and whatever the program left there, not the program itself. Mode 755 lets
  // the other user execute it.
  if (run_in(dir, "cp '" + dravex_bin() + "' " + dir + ".bin && chmod 755 " + dir + ".bin").code != 0)
    return "";
  // Clearing the supplementary groups matters as much as changing the user and group: a group kept
  // from root could still grant an access that the test expects to be refused. run_as is set only
  // once the copy is in place.
  run_as = "setpriv --reuid=65534 --regid=65534 --clear-groups " + dir + ".bin";
  return dir;
}

// Takes the folder as unprivileged_dir returned it, and removes the program's copy beside it as
// well, since deleting the folder alone would leave that behind.
void remove_unprivileged_dir(const std::string& dir) {
  run_in("/tmp", "rm -rf '" + dir + "' '" + dir + ".bin'");
}

// What the program answers to each command line that needs no census, in
// one transcript: the exit code and both streams, whole.  None of these
// creates or changes a file.
TEST(CommandLine, TranscriptOfAnswersAndMistakes) {
  // One folder serves all the cases, which works because none of them may change it; the checks
  // after the loop hold them to that.
  std::string dir = scratch_dir("cli_transcript");
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  // Three squares are read, of which sq[5] comes twice: 3 in the input, 2 unique, 1 duplicate, the
  // numbers in counts below.
  const std::string db = digits_of(sq[5]) + "\n" + digits_of(sq[2]) + "\n" + digits_of(sq[5]) + "\n";
  write_file(dir + "/db.txt", db);
  const std::string bin = dravex_bin();
  // These texts recur in several cases. Each holds the message first and the usage text after it,
  // the order in which the program must write them to standard error.
  const std::string expect1 = "Expect 1 command line argument: input file name\n" + usage;
  const std::string workers = "Option -j needs a number of workers from 1 to 4096\n" + usage;
  const std::string part = "Option --part needs K/N, two whole numbers with 1 <= K <= N\n" + usage;
  // The squares one a line, ascending; and their DLS forms (by the
  // reference's way, every map tried), ascending.
  const std::string counts = "Squares in input: 3\nUnique: 2\nDuplicate: 1\n";
  // min and max under SquareLess give the ascending order whichever of the two fixture squares is
  // the smaller, so the expectation does not hang on their order in the fixture.
  const std::string lines = digits_of(std::min(sq[2], sq[5], SquareLess())) + "\n" +
                            digits_of(std::max(sq[2], sq[5], SquareLess())) + "\n";
  // The two forms must differ for "Unique classes: 2" to hold. The third square read repeats
  // sq[5], hence its form too, which makes the one duplicate class.
  const Square f2 = dls_form_reference(sq[2]), f5 = dls_form_reference(sq[5]);
  const std::string forms =
      digits_of(std::min(f2, f5, SquareLess())) + "\n" + digits_of(std::max(f2, f5, SquareLess())) + "\n";
  // With -f the class counts follow the three ordinary counts instead of replacing them.
  const std::string classes = counts + "Unique classes: 2\nDuplicate classes: 1\n";
  // args is pasted into a shell command, so a case may carry a redirection such as "- < db.txt".
  // out and err are the whole streams: with --print the squares take standard output and the
  // counts move to standard error, while without it the counts are on standard output.
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  } cases[] = {
      {"db.txt", 0, counts, ""},
      {"-f db.txt", 0, classes, ""},
      {"--print db.txt", 0, lines, counts},
      {"--print - < db.txt", 0, lines, counts},
      {"-f --print - < db.txt", 0, forms, classes},
      {"--print -c db.txt", 2, "",
       "Option --print cannot be combined with -c: both write to standard output\n" + usage},
      {"-h", 0, help, ""},
      {"--help", 0, help, ""},
      {"-h db.txt", 0, help, ""},
      {"--help -x", 0, help, ""},
      {"--version", 0, "dravex " DRAVEX_VERSION "\n", ""},
      {"", 2, "", expect1},
      {"a.txt b.txt", 2, "", "2 file names were given: a.txt and b.txt\n" + expect1},
      {"a.txt -c b.txt c.txt", 2, "", "3 file names were given: a.txt, b.txt and c.txt\n" + expect1},
      {"-co --closure 3 db.txt", 2, "",
       "2 file names were given: 3 and db.txt (--closure takes its rounds as --closure=3)\n" + expect1},
      {"-d -co db.txt", 2, "",
       "-d needs a folder; -co looks like options: write -d ./-co for a folder of that name\n" + usage},
      {"--output-dir=-x -co db.txt", 2, "",
       "-d needs a folder; -x looks like options: write -d ./-x for a folder of that name\n" + usage},
      // Options after the file name, and "--" before a name that begins
      // with "-".
      {"db.txt --print", 0, lines, counts},
      {"-- -x", 0, "Squares in input: 0\nUnique: 0\nDuplicate: 0\n",
       "-x does not exist: an empty database\n"},
      {"-c", 2, "", expect1},
      {"-x db.txt", 2, "", bin + ": invalid option -- 'x'\nUnknown Option\n" + usage},
      {"-wxc db.txt", 2, "", bin + ": invalid option -- 'x'\nUnknown Option\n" + usage},
      {"-o db.txt", 2, "", "Option -o needs -c: the result files are those of a census\n" + usage},
      {"-j 0 -c db.txt", 2, "", workers},
      {"-j x -c db.txt", 2, "", workers},
      {"-j 4097 -c db.txt", 2, "", workers},
      {"-j +4 -c db.txt", 2, "", workers},
      {"--threads=-2 -c db.txt", 2, "", workers},
      {"-w -", 2, "", "Option -w needs a file: standard input cannot be written back\n" + usage},
      {"--part 0/3 -c db.txt", 2, "", part},
      {"--part 4/3 -c db.txt", 2, "", part},
      {"--part 1/x -c db.txt", 2, "", part},
      {"--part 1/3/2 -c db.txt", 2, "", part},
      {"--part 1/3 db.txt", 2, "", "Option --part needs -c: a part is a part of a census\n" + usage},
      {"--memory 0 db.txt", 2, "", "Option --memory needs a size, as 512M or 4G\n" + usage},
      {"--memory 12X db.txt", 2, "", "Option --memory needs a size, as 512M or 4G\n" + usage},
      {"--memory M db.txt", 2, "", "Option --memory needs a size, as 512M or 4G\n" + usage},
      {"-g -c db.txt", 2, "",
       "Option -g needs -c and -o: the graph is written with the result files\n" + usage},
      {"--closure db.txt", 2, "",
       "Option --closure needs -c and -o: the graph is written with the result files\n" + usage},
      {"-cog --part 1/2 db.txt", 2, "",
       "Option -g cannot be combined with --part: the graph is that of the whole database\n" + usage},
      {"-co --closure --part 1/2 db.txt", 2, "",
       "Option --closure cannot be combined with --part: the graph is that of the whole database\n" + usage},
      {"-co --closure=0 db.txt", 2, "",
       "Option --closure needs a number of rounds from 1, as --closure=3\n" + usage},
      {"-co --max-squares 10 db.txt", 2, "", "Option --max-squares needs --closure\n" + usage},
      {"-co --closure --max-squares=x db.txt", 2, "",
       "Option --max-squares needs a number of classes from 1\n" + usage},
      {"-cog --switch db.txt", 2, "",
       "Option --switch needs --closure: the classes it reaches are taken in its rounds\n" + usage},
      {"-co --closure --switch=row,rows db.txt", 2, "",
       "Option --switch needs kinds of cycles, any of row,column,symbol, as --switch=row,symbol\n" + usage},
  };
  // The cases run in order in the same folder. args labels each failure, since the loop goes on
  // after a mismatch and several cases can fail in one run.
  for (const Case& c : cases) {
    RunResult r = run_in(dir, bin + " " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // Checked once, after every case: the database still has its unsorted bytes and its repeat.
  EXPECT_EQ(read_file(dir + "/db.txt"), db);
  // ls -A lists dot files too, so a hidden temporary file or journal would show up here.
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n");
  // -w --lines writes back what --print prints.
  write_file(dir + "/w.txt", db);
  // w.txt is created only after the listing above, which expects db.txt alone. The result must
  // equal the same string that the --print cases expect, one square a line and ascending.
  EXPECT_EQ(run_in(dir, bin + " -w --lines w.txt").code, 0);
  EXPECT_EQ(read_file(dir + "/w.txt"), lines);
}

// Runs -w twice on one database: the first run must turn a shuffled mixture into sorted text
// blocks, and the second, reading those blocks, must reproduce them byte for byte.
TEST(WriteBack, RewritesSortedUniqueBlocksAndIsIdempotent) {
  std::string dir = scratch_dir("writeback");
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  // Mixed layouts and duplicates, in no order.
  std::string db;
  // The test i-- > 0 compares before it decrements, so the unsigned index runs from the last
  // square down to 0 and the body never sees a wrapped value. Odd positions are written as text
  // blocks, even ones as 100 digits on a line.
  for (size_t i = sq.size(); i-- > 0;) db += (i % 2 ? block_of(sq[i]) : digits_of(sq[i]) + "\n");
  // Ten repeats, of squares 0, 7, 14 up to 63, each ended by a lone CR as a third kind of line
  // end. With the fixture's 146 squares that makes 156 read and 10 duplicates.
  for (size_t i = 0; i < 10; i++) db += digits_of(sq[i * 7]) + "\r";
  write_file(dir + "/db.txt", db);

  // Sorting the digit strings gives the order of the squares themselves, because every string has
  // exactly 100 characters, one for each cell. The expected order is thus found without the
  // program's own sort.
  std::vector<std::string> sorted;
  for (const Square& s : sq) sorted.push_back(digits_of(s));
  std::sort(sorted.begin(), sorted.end());
  std::string expected;
  // read_squares_text turns the 100 digits back into a square, so that block_of can lay it out.
  for (const std::string& d : sorted) expected += block_of(read_squares_text(d)[0]);

  RunResult r = run_in(dir, dravex_bin() + " -w db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Squares in input: 156\nUnique: 146\nDuplicate: 10\n");
  EXPECT_EQ(r.err, "db.txt: sorted and duplicates removed\n");
  EXPECT_EQ(read_file(dir + "/db.txt"), expected);

  // Giving the option twice, as -ww, must act like -w. The input is now the program's own output,
  // so it has no duplicates left and its bytes must not change.
  r = run_in(dir, dravex_bin() + " -ww db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Squares in input: 146\nUnique: 146\nDuplicate: 0\n");
  EXPECT_EQ(read_file(dir + "/db.txt"), expected);
  // The temporary file of the rewrite must be gone after success as well.
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n");
}

// With -w a name that does not exist stands for an empty database, and the write-back then creates
// the file, empty. The Mistakes tests below show where a missing file is refused instead.
TEST(WriteBack, MissingInputBecomesAnEmptyDatabase) {
  std::string dir = scratch_dir("writeback_missing");
  RunResult r = run_in(dir, dravex_bin() + " -w db.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Squares in input: 0\nUnique: 0\nDuplicate: 0\n");
  EXPECT_EQ(r.err, "db.txt does not exist: an empty database\ndb.txt: sorted and duplicates removed\n");
  struct stat st;
  // Fatal on failure, because st holds nothing to compare when stat did not succeed.
  ASSERT_EQ(stat((dir + "/db.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// Tries three inputs that cannot be read: a folder, a closed standard input, and a file whose mode
// shuts the user out. Each must end with exit code 4 and the system's reason, and the files must
// stay as they were.
TEST(WriteBack, NeverReplacesAnInputThatCouldNotBeRead) {
  std::string dir = scratch_dir("writeback_unreadable");
  // A directory is refused before anything is counted, with or without
  // -w, never read as an empty census.
  ASSERT_EQ(mkdir((dir + "/db.txt").c_str(), 0755), 0);
  // With -c, with -w and with neither, the answer is the same single line on standard error, and
  // the empty standard output shows that no report was begun.
  for (const char* args : {" -c db.txt", " -w db.txt", " db.txt"}) {
    RunResult r = run_in(dir, dravex_bin() + args);
    EXPECT_EQ(r.code, 4) << args;
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.err, "db.txt: Is a directory\n") << args;
  }
  // db.txt here is still the folder made above, and no temporary file may have appeared beside it.
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n");
  // Standard input that is closed: read fails with the reason.
  RunResult r = run_in(dir, dravex_bin() + " -c - <&-");
  // The shell's <&- closes descriptor 0 before the program starts, so its read fails with EBADF,
  // whose text is "Bad file descriptor". That must not pass for an input that is merely empty.
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Cannot read standard input to its end: Bad file descriptor\n");

  // A file the user may not read.  The tests run as root, which reads
  // anything, so the program runs as an unprivileged user here.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  std::string run_as;
  // Mode 0777 lets the other user create and replace files in the folder, so the only thing left
  // to refuse him is reading the database.
  std::string dir2 = unprivileged_dir(0777, run_as);
  ASSERT_NE(dir2, "");
  std::string db = digits_of(read_squares(data_path("odls_fixture.txt"))[0]);
  write_file(dir2 + "/db.txt", db);
  // The file belongs to root, and 0600 grants nothing to anyone else. The tests, still running as
  // root, can read it back below.
  chmod((dir2 + "/db.txt").c_str(), 0600);
  r = run_in(dir2, run_as + " -w db.txt");
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.err, "Wrtiting db.txt error!\ndb.txt: Permission denied\n");
  // The same unreadable file without -w: the exit code is again 4, but the message speaks of
  // reading to the end and not of writing.
  r = run_in(dir2, run_as + " -c db.txt");
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.err, "Cannot read db.txt to its end: Permission denied\n");
  EXPECT_EQ(read_file(dir2 + "/db.txt"), db);
  EXPECT_EQ(run_in(dir2, "ls -A").out, "db.txt\n");
  remove_unprivileged_dir(dir2);
}

// The write-back goes through db.txt.tmp. Both cases make that file fail, one when it is created
// and one while it is being filled, and the database must keep its old bytes in each.
TEST(WriteBack, FailedTemporaryFileLeavesTheInputAloneAndIsRemoved) {
  std::string db;
  for (const Square& s : read_squares(data_path("odls_fixture.txt"))) db += digits_of(s) + "\n";
  struct Case {
    const char* name;
    // Run before the program and required to succeed, so a case with nothing to prepare uses the
    // shell command true.
    const char* prepare;
    // Ignoring XFSZ is inherited by the program, so a write past the limit returns an error
    // instead of killing it. The limit of 8 blocks is 4 or 8 KiB, depending on the shell's block
    // size, while the sorted copy takes 146 * 212 = 30,952 bytes, so it fails under either.
    const char* run;     // the command line prefix
    // The folder put in the way stays, since it was there before the program ran; the partial copy
    // of the second case must be gone.
    const char* left;    // what ls -A shows afterwards
    const char* reason;  // the second line's
  } cases[] = {
      // A folder in the way cannot be removed as a stale file.
      {"cannot be created", "mkdir db.txt.tmp", "", "db.txt\ndb.txt.tmp\n", "File exists"},
      // A full disk, as a file size limit: the partial copy goes.
      {"disk full", "true", "trap '' XFSZ; ulimit -f 8; ", "db.txt\n", "File too large"},
  };
  for (const Case& c : cases) {
    // Both cases use the same name, and the exact listing below relies on scratch_dir handing out
    // an empty folder each time.
    std::string dir = scratch_dir("writeback_tmp");
    write_file(dir + "/db.txt", db);
    ASSERT_EQ(run_in(dir, c.prepare).code, 0);
    RunResult r = run_in(dir, std::string(c.run) + dravex_bin() + " -w db.txt");
    EXPECT_EQ(r.code, 4) << c.name;
    // The message names the temporary file, since that is where the failure lies, and its second
    // line gives the system's reason.
    EXPECT_EQ(r.err, "Wrtiting db.txt.tmp error!\ndb.txt.tmp: " + std::string(c.reason) + "\n") << c.name;
    EXPECT_EQ(read_file(dir + "/db.txt"), db) << c.name;
    EXPECT_EQ(run_in(dir, "ls -A").out, c.left) << c.name;
  }
}

TEST(WriteBack, RenameFailureNamesTheInputAndRemovesTheTemporaryFile) {
  // In a sticky directory a user may create files but not replace another
  // user's: the database is readable, its temporary file is written, and
  // the rename over the database is refused.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  std::string run_as;
  std::string dir = unprivileged_dir(01777, run_as);
  ASSERT_NE(dir, "");
  std::vector<Square> sq = read_squares(data_path("odls_fixture.txt"));
  // 200 digits in a row with no line end between them: squares are told apart by counting digits,
  // not by lines.
  std::string db = digits_of(sq[1]) + digits_of(sq[0]);
  write_file(dir + "/db.txt", db);
  // Readable by everyone but owned by root, so loading succeeds and the run gets as far as the
  // rename.
  chmod((dir + "/db.txt").c_str(), 0644);
  RunResult r = run_in(dir, run_as + " -w db.txt");
  EXPECT_EQ(r.code, 4);
  // Here the message names the database and not db.txt.tmp, because the step that failed is the
  // one that replaces it.
  EXPECT_EQ(r.err, "Wrtiting db.txt error!\ndb.txt: Operation not permitted\n");
  EXPECT_EQ(read_file(dir + "/db.txt"), db);
  // The user owns the temporary file, so the sticky bit does not stop the program from removing
  // it.
  EXPECT_EQ(run_in(dir, "ls -A").out, "db.txt\n");
  remove_unprivileged_dir(dir);
}

}  // namespace

namespace {

// Every file under a folder with its bytes.
std::string tree_of(const std::string& dir) {
  // Builds one string from each file's name and bytes, then the list of folders, so that comparing
  // two such strings reveals a file or folder added, removed or changed. Sorting in the C locale
  // makes the result independent of the order in which find meets the files. Times and modes are
  // not part of it.
  std::string all;
  for (const std::string& f : split_lines(run_in(dir, "find . -type f | LC_ALL=C sort").out))
    all += f + "\n" + read_file(dir + "/" + f);
  // The folders are listed separately because an empty one holds no file that would give it away.
  return all + run_in(dir, "find . -type d | LC_ALL=C sort").out;
}

TEST(Mistakes, AMistypedNameOrABadFolderDestroysNothingAndFailsAtOnce) {
  const std::string dir = scratch_dir("mistakes");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  // A good census first, so that res holds result files a mistaken run could destroy.
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d res db.txt").code, 0);
  // A plain file where a folder is needed: using it as the output folder, or making one under it,
  // fails with "Not a directory".
  write_file(dir + "/afile", "a file");
  struct Case {
    const char* args;
    int code;
    std::string err;
  } cases[] = {
      {"-co -d res db.txtt", 4, "Cannot read db.txtt: no such file\n"},
      {"-c db.txtt", 4, "Cannot read db.txtt: no such file\n"},
      {"-co -d afile/sub db.txt", 4, "Cannot write into the output folder afile/sub: Not a directory\n"},
      {"-c -d afile db.txt", 4, "Cannot write into the output folder afile: Not a directory\n"},
  };
  for (const Case& c : cases) {
    // Taken afresh for each case, so that a change is reported against the case that made it.
    const std::string before = tree_of(dir);
    const RunResult r = run_in(dir, dravex_bin() + " " + c.args);
    EXPECT_EQ(r.code, c.code) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args << ": nothing loaded";
    EXPECT_EQ(tree_of(dir), before) << c.args;
  }
  // A plain count of a missing file still reads it as empty; -w creates it.
  RunResult r = run_in(dir, dravex_bin() + " new.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "new.txt does not exist: an empty database\n");
  // -c alone refuses a missing file, as the cases above show. Adding -w makes it an empty database
  // that is then created, and the census of nothing succeeds.
  r = run_in(dir, dravex_bin() + " -wc new.txt");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_file(dir + "/new.txt"), "");
}

// Each case runs beside a finished census in res and must leave the whole tree as it was, exit
// with code 4 and say why. The part after the loop covers inputs that look similar but are
// accepted.
TEST(Mistakes, AnEmptyCutOrCompressedDatabaseLeavesEveryFileAsItWas) {
  const std::string dir = scratch_dir("empty_inputs");
  const std::string fixture = read_file(data_path("odls_fixture.txt"));
  write_file(dir + "/db.txt", fixture);
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d res db.txt").code, 0);
  write_file(dir + "/empty.txt", "");
  // One digit lost in the first square shifts every later one.
  std::string cut = fixture;
  // Of 146 squares, or 14,600 digits, 14,599 remain: 145 whole squares and 99 digits left over,
  // the numbers in the last case below.
  cut.erase(cut.find_first_of("0123456789"), 1);
  write_file(dir + "/cut.txt", cut);
  // -k keeps db.txt and puts db.txt.gz beside it; both are then part of the tree compared below.
  ASSERT_EQ(run_in(dir, "gzip -k db.txt").code, 0);
  const std::string counted_none = "Squares in input: 0\nUnique: 0\nDuplicate: 0\n";
  const std::string corrupt = "Warning: Input file possibly corrupt\n";
  struct Case {
    // The case with new/res checks that an output folder is not even created when there is nothing
    // to write. The one with brwon20k.txt shows that with -o a missing input is refused in spite
    // of -w, unlike -wc in the test above.
    std::string args;
    std::string out;
    std::string err;
  } cases[] = {
      {"-co -d res empty.txt", counted_none,
       "empty.txt holds no square; the result files were left as they are\n"},
      {"-co -d res - </dev/null", counted_none,
       "standard input holds no square; the result files were left as they are\n"},
      {"-wco -d res empty.txt", counted_none,
       "empty.txt holds no square; the result files were left as they are\n"},
      {"-co -d new/res empty.txt", counted_none,
       "empty.txt holds no square; the result files were left as they are\n"},
      {"-wco -d res brwon20k.txt", "", "Cannot read brwon20k.txt: no such file\n"},
      // A compressed file is refused alone, not warned of first.
      {"-co -d res db.txt.gz", "", "db.txt.gz is gzip-compressed: use zcat db.txt.gz | dravex ... -\n"},
      {"-c - <db.txt.gz", "", "standard input is gzip-compressed: decompress it first, as zcat does\n"},
      {"-w cut.txt", "Squares in input: 145\nUnique: 145\nDuplicate: 0\n",
       corrupt + "cut.txt ends inside a square (99 digits left over); nothing was rewritten\n"},
  };
  for (const Case& c : cases) {
    const std::string before = tree_of(dir);
    const RunResult r = run_in(dir, dravex_bin() + " " + c.args);
    EXPECT_EQ(r.code, 4) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(tree_of(dir), before) << c.args;
  }
  // A comment line (its first byte '#') shifts nothing: the census of an
  // annotated copy is the database's.
  write_file(dir + "/annotated.txt", "# Brown squares, seed 3, batch 1\n" + fixture + "#2027 end\n");
  // The comment lines of the annotated copy hold digits of their own, 3 and 1 before the squares
  // and 2027 after them. Were they read as cells, the first two would shift every square by two
  // places and the two reports could not agree.
  const RunResult plain = run_in(dir, dravex_bin() + " -c db.txt"),
                  annotated = run_in(dir, dravex_bin() + " -c annotated.txt");
  EXPECT_EQ(annotated.code, 0);
  EXPECT_EQ(annotated.out, plain.out);
  EXPECT_NE(annotated.out.find("All: 146\n"), std::string::npos) << annotated.out;
  // Reading a cut file stays allowed, and a count alone of an empty one
  // prints its empty report with a warning.
  // A digit lost inside square 60 (line 60) shifts every square after it:
  // a census names the line from which none is Latin, once.
  std::string shifted = fixture;
  const size_t line_60 = [&] {
    size_t at = 0;
    for (int k = 1; k < 60; k++) at = shifted.find('\n', at) + 1;
    return at;
  }();
  shifted.erase(line_60 + 37, 1);
  write_file(dir + "/shifted.txt", shifted);
  const RunResult shifted_run = run_in(dir, dravex_bin() + " -c --no-store shifted.txt");
  EXPECT_NE(
      shifted_run.err.find("Warning: the squares of shifted.txt from line 60 on are not Latin: a digit lost "
                           "or added there shifts every square after it\n"),
      std::string::npos)
      << shifted_run.err;
  // The counterpart: the intact database must not draw that warning.
  EXPECT_EQ(run_in(dir, dravex_bin() + " -c --no-store db.txt").err.find("are not Latin"), std::string::npos);
  // The same cut file that -w refused: a plain count rewrites nothing, so it succeeds with just
  // the general warning.
  RunResult r = run_in(dir, dravex_bin() + " cut.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, corrupt);
  r = run_in(dir, dravex_bin() + " -c empty.txt");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, counted_none + "Fancy CF: 0\nFound Fancy CF: \nAll: 0\nFound CF co-squares: 0\n");
  // Only the first line is compared, as a census may write further lines to standard error.
  EXPECT_EQ(split_lines(r.err).front(), "Warning: empty.txt holds no square");
}

// Compares the full list of folders after a census with one built from the option's argument, so a
// missing parent and a stray extra folder both fail.
TEST(Mistakes, OutputFolderMakesTheFoldersAboveItAndNoOthers) {
  for (const std::string folder : {"results", "out/sub/deep", "./here"}) {
    const std::string dir = scratch_dir("folders");
    write_file(dir + "/db.txt", read_file(data_path("oeis_examples.txt")));
    const RunResult r = run_in(dir, dravex_bin() + " -co -d " + folder + " db.txt");
    EXPECT_EQ(r.code, 0) << r.err;
    // For out/sub/deep the slashes at 3 and 7 add ./out and ./out/sub, and the full path follows
    // after the loop. For ./here the part before the slash is ".", already listed, so it is
    // skipped, and the name is taken without a second "./". A parent sorts before what it
    // contains, so this is also the order of the sorted find.
    std::string want = ".\n";
    for (size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at + 1))
      if (folder.substr(0, at) != ".") want += "./" + folder.substr(0, at) + "\n";
    want += (folder.rfind("./", 0) == 0 ? folder : "./" + folder) + "\n";
    EXPECT_EQ(run_in(dir, "find . -type d | LC_ALL=C sort").out, want) << folder;
  }
}

TEST(Mistakes, WriteBackRefusesAFileWithANulByte) {
  const std::string dir = scratch_dir("nul");
  std::string bytes = read_file(data_path("oeis_examples.txt"));
  // The length 2 is needed because a string built from the literal alone would stop at the NUL and
  // be empty. Inserted at index 150, the NUL is the byte whose offset the message must name.
  bytes.insert(150, std::string("\0\x8b", 2));
  write_file(dir + "/copy.gz", bytes);
  RunResult r = run_in(dir, dravex_bin() + " -w copy.gz");
  EXPECT_EQ(r.code, 4);
  // The name ends in .gz, yet the refusal is about the NUL byte: the bytes decide and not the
  // name.
  EXPECT_EQ(r.err, "copy.gz is not a text database (NUL byte at offset 150)\n");
  EXPECT_EQ(read_file(dir + "/copy.gz"), bytes);
  EXPECT_EQ(run_in(dir, "ls").out, "copy.gz\n");
  // Reading it stays allowed.
  r = run_in(dir, dravex_bin() + " copy.gz");
  EXPECT_EQ(r.code, 0);
  // The two inserted bytes are not digits, so the count passes over them and finds both squares.
  EXPECT_EQ(r.out, "Squares in input: 2\nUnique: 2\nDuplicate: 0\n");
}

}  // namespace

namespace {

// The manual pages name every option of their program's usage text, and
// render without a warning where groff is installed.
TEST(CommandLine, ManualPagesNameEveryOptionAndRenderCleanly) {
  // Takes the usage texts from the programs themselves, so an option added to a program but not to
  // its manual page fails here.
  struct Page {
    const char* file;
    std::string usage;
    size_t least_options;  // a usage text read wrong would find fewer
  } pages[] = {
      {"dravex.1", run_in(".", dravex_bin() + " --help").out, 6},
      {"dravex-gen.1", run_in(".", std::string(DRAVEX_GEN_BIN) + " --help").out, 6},
      {"dravex-merge.1", run_in(".", std::string(DRAVEX_MERGE_BIN) + " --help").out, 5},
      // dravex-mpi takes dravex's options.
      {"dravex-mpi.1", run_in(".", dravex_bin() + " --help").out, 6},
  };
  for (const Page& p : pages) {
    const std::string path = std::string(MAN_DIR) + "/" + p.file;
    const std::string page = read_file(path);
    ASSERT_FALSE(page.empty()) << path;
    size_t options = 0;
    // Each usage line that begins with an option: its short and long names.
    for (const std::string& line : split_lines(p.usage)) {
      // Lines that do not begin with a space and a dash, such as the synopsis or a note on the
      // input, are passed over.
      if (line.rfind(" -", 0) != 0) continue;
      // Looks at each " -" up to the " : " that starts the description, so options mentioned in
      // the description are not taken. From " -d DIR, --output-dir=DIR : write" it finds -d and
      // --output-dir. In a line without " : " the bound is npos, and the whole line is searched.
      for (size_t at = line.find(" -"); at != std::string::npos && at < line.find(" : ");
           at = line.find(" -", at + 1)) {
        // The name runs over letters, digits and dashes, so it stops at "=", "[", a comma or a
        // space: --closure[=ROUNDS] gives --closure. The cast keeps isalnum defined for bytes
        // above 127.
        size_t end = at + 1;
        while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-'))
          end++;
        std::string name = line.substr(at + 1, end - at - 1), roff;
        // The page is searched as roff source, where a dash is written with a backslash before it:
        // --threads is looked for as \-\-threads.
        for (char ch : name) roff += ch == '-' ? "\\-" : std::string(1, ch);
        EXPECT_NE(page.find(roff), std::string::npos) << p.file << " lacks " << name;
        options++;
      }
    }
    EXPECT_GE(options, p.least_options) << p.file;
    // Without groff the rendering is left out and the test can still pass on the option names
    // alone.
    if (run_in(".", "command -v groff").code == 0) {
      // -ww turns on all warnings and -z suppresses the rendered page, so what remains is the
      // diagnostics on standard error, which must be empty.
      const RunResult r = run_in(".", "groff -man -Tutf8 -ww -z " + path);
      EXPECT_EQ(r.code, 0) << p.file;
      EXPECT_EQ(r.err, "") << p.file;
    }
  }
}

// The report must not depend on how many workers run or on whether the squares come from a file or
// a pipe: every run is compared with the output of the first.
TEST(CommandLine, ThreadsAndStandardInput) {
  const std::string dir = scratch_dir("threads_stdin");
  write_file(dir + "/db.txt", read_file(data_path("odls_fixture.txt")));
  const std::string bin = dravex_bin();
  // The workers asked for, even more than the processors; one is "worker".
  // (Without the store, so that every run takes the squares itself.)
  const std::string bin_no_store = bin + " --no-store";
  const RunResult plain = run_in(dir, bin + " -co db.txt");
  ASSERT_EQ(plain.code, 0);
  // Naming the pair type in the first element fixes the type of the list; the others are converted
  // to it. The second string is how the first line on standard error must end.
  for (const auto& [args, line] : {std::pair<std::string, std::string>{"-j 1", "on 1 worker"},
                                   {"--threads=3", "on 3 workers"},
                                   {"-j 5", "on 5 workers"}}) {
    const RunResult r = run_in(dir, bin_no_store + " " + args + " -co db.txt");
    EXPECT_EQ(r.code, 0) << args;
    EXPECT_EQ(split_lines(r.err).front(), "dravex " DRAVEX_VERSION ": census of 146 squares " + line) << args;
    EXPECT_EQ(r.out, plain.out) << args;
  }
  // Far more than the processors: taken (no more than one for every 4
  // squares run), and said once.
  const uint32_t many = 8 * usable_threads() + 1;
  // One more than eight for each processor is the smallest number that draws the warning. With 4
  // processors that is 33, with 8 it is 65.
  const RunResult r = run_in(dir, bin_no_store + " -j " + std::to_string(many) + " -co db.txt");
  EXPECT_EQ(r.code, 0);
  const std::vector<std::string> err = split_lines(r.err);
  EXPECT_EQ(err.at(0), "Warning: -j " + std::to_string(many) + " is more than 8 workers for each of the " +
                           std::to_string(usable_threads()) + " processors this process may use");
  // The limit of one worker for every 4 squares is 146 / 4 = 36 in whole numbers: 33 asked for run
  // as 33, while 65 are cut to 36.
  EXPECT_EQ(err.at(1), "dravex " DRAVEX_VERSION ": census of 146 squares on " +
                           std::to_string(std::min<uint32_t>(many, 146 / 4)) + " workers");
  // Kept from the last run before the files are deleted, so that the piped run has to write them
  // anew to match.
  const std::string files = read_file(dir + "/out_ortogon.txt") + read_file(dir + "/out_census.tsv");
  // Standard input, as from a generator: the same report and files.
  run_in(dir, "rm out_*");
  const RunResult piped = run_in(dir, "cat db.txt | " + bin + " -co -");
  EXPECT_EQ(piped.code, 0) << piped.err;
  // Standard input has no file name, so this also shows that the report does not depend on one.
  EXPECT_EQ(piped.out, plain.out);
  EXPECT_EQ(read_file(dir + "/out_ortogon.txt") + read_file(dir + "/out_census.tsv"), files);
}

}  // namespace
