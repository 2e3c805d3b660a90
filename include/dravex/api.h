// dravex as a library: squares of order 10, their diagonal transversals,
// their orthogonal diagonal mates, the canonical forms of mates under
// paratopy, and the census of many squares on all cores.  Orders and
// labellings are those of the program's files: the transversals and mates
// come in the order the census finds them, and a mate's symbol i lies on
// the transversal chosen i-th.
//
// A square is 100 symbols, row by row: cell (r, c) is element 10 r + c.
// Functions that need a Latin square or a diagonal Latin square (DLS)
// throw std::invalid_argument, saying what is wrong, when given anything
// else.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dravex {

using Square = std::array<uint8_t, 100>;
// Byte r is the column of the transversal's cell in row r.
using Transversal = std::array<uint8_t, 10>;

// Thrown by a function whose stop callback said to stop.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("stopped") {}
};

// The squares of a database file in file order, duplicates kept: every
// decimal digit is a cell, 100 to a square, anything else is skipped (the
// program's own reader).  Throws std::system_error when the file cannot
// be opened or read to its end.  stop, if given, is asked before each MiB
// read (on the calling thread), and true throws Stopped: an endless file
// (a device, a FIFO) can be given up.
std::vector<Square> read_database(const std::string& path, const std::function<bool()>& stop = nullptr);

// Writes squares, in the order given, as the program's text blocks, as
// dravex -w writes its database: into a new file beside the file, synced
// and renamed into place, with the permission bits and (where this process
// may set them) the owner and group of the file it replaces; a symbolic
// link at path is kept, and its target replaced.  What -w does beside:
// it locks the database and checks that no one changed it since it was
// read, which a file written from memory has no use for; its temporary is
// NAME.tmp, this one's NAME.HOST.PID.N.  Throws std::system_error when it
// cannot (a dangling link, a path that is not a regular file).
void write_database(const std::string& path, const std::vector<Square>& squares);

// Every row and column holds the ten symbols 0..9 once.
bool is_latin(const Square& square);
// Latin, and both diagonals hold the ten symbols once too.
bool is_dls(const Square& square);
// The 100 pairs of symbols (a[c], b[c]) that a and b form, cell by cell,
// are all different (both squares of symbols 0..9).
bool are_orthogonal(const Square& a, const Square& b);
// What keeps square from being Latin (dls: a DLS), as one line, or "" when
// nothing does: a symbol out of range, a repeated symbol in a row, a
// column or a diagonal.
std::string square_problem(const Square& square, bool dls);

// The most diagonal transversals a square may have and still be searched
// for mates.
constexpr int32_t max_transversals = 10000;

// The diagonal transversals of a DLS, in the census's order.  Throws
// std::length_error for a square with more than max_transversals.
std::vector<Transversal> transversals(const Square& dls);

struct Mates {
  int32_t transversals = 0;   // the number of diagonal transversals
  std::vector<Square> mates;  // none sought above max_transversals
};

// The orthogonal diagonal mates of a DLS, in the census's order and
// labelling: those out_ortogon.txt lists for it.
Mates mates(const Square& dls);

// The canonical form under paratopy of a Latin square: the form
// out_kf_mates.txt holds for a mate.
Square main_class_form(const Square& latin);

// The canonical form of a DLS under the 15,360 maps that keep a DLS a DLS
// and any relabelling: the form dravex -f gives it.
Square dls_form(const Square& dls);

struct Census_options {
  // Workers; 0: one for each processor this process may use.
  uint32_t threads = 0;
  // Called on the calling thread, a few times a second at most, with the
  // squares given whose results are done and the number given (a square
  // given twice counts twice); last with (given, given) when the census is
  // complete.
  std::function<void(uint64_t done, uint64_t total)> progress;
  // Called on the calling thread about 20 times a second; true stops the
  // census (the squares in progress finish).
  std::function<bool()> stop;
  // A journal file, as dravex keeps one: the squares a stopped census of
  // the same squares finished come back from it, each square done is
  // added to it, and it is removed once the census is complete.  Empty:
  // none.  A journal of other squares is kept aside as path + ".old".
  std::string journal;
  // A census store, as dravex keeps one (its schema in the README): the
  // squares it holds come from it, and every square done goes into it
  // (made when missing).  Throws std::system_error when it is not a store
  // or cannot be used.  Empty: none.
  std::string store;
};

struct Census_square {
  int32_t transversals = -1;  // -1: not a DLS
  std::vector<Square> mates;  // in the census's order and labelling
  // For each mate, the index of its canonical form in Census_result::forms.
  std::vector<uint32_t> mate_forms;
  // The most distinct symbol pairs two of its mates form (out_census.tsv's
  // best_mate_pair); -1 with fewer than two mates.
  int32_t best_mate_pair = -1;
  // For each mate, the index of its DLS class (its dls_form) in
  // Census_result::classes.
  std::vector<uint32_t> mate_classes;
};

struct Census_result {
  // One a square given, in the order given (a duplicate repeats its result).
  std::vector<Census_square> squares;
  // The distinct canonical forms of all mates, ascending.
  std::vector<Square> forms;
  // The distinct DLS classes of all mates (their dls_form), ascending.
  std::vector<Square> classes;
  // The census stopped at options.stop before every square was done: the
  // result is empty.
  bool stopped = false;
};

// The census of squares on all the workers allowed.  Squares that are not
// DLS are counted as such (transversals -1), not refused.  Exceptions
// thrown by the callbacks stop the census and are rethrown.
Census_result census(const std::vector<Square>& squares, const Census_options& options = {});

// What the census store at path holds of each square given, in the order
// given, under the program's transversal limit: known false for a square
// it does not hold (or whose row does not hold up), else its transversals
// (-1: not a DLS) and its mates in the census's order and labelling.
// Throws std::system_error when path is not a store.
struct Stored_square {
  bool known = false;
  int32_t transversals = -1;
  std::vector<Square> mates;
};
std::vector<Stored_square> lookup(const std::string& path, const std::vector<Square>& squares);

// The orthogonality graph of a family of DLS, as dravex -g writes it: its
// vertices the DLS classes (dls_form) of the squares and of their mates,
// an edge from the class of each square to the class of each of its
// mates.
// What the class of a DLS is, as dravex -g writes it in out_classes.tsv.
struct Class_facts {
  Square form;  // its dls_form
  // The maps of dls_form (each with its relabelling) that give the form
  // back (1: no symmetry), and the class's squares with first row 0..9:
  // 15,360 / automorphisms.
  uint32_t automorphisms = 0, class_size = 0;
  // Some square of the class is orthogonal to its own transpose.
  bool self_orthogonal = false;
  // The class has a mate in itself (its census says).
  bool extended_self_orthogonal = false;
  // The transversals of its squares as Latin squares, diagonals ignored.
  int32_t all_transversals = 0;
};

// The facts of the class of each DLS of dls, in the order given
// (std::invalid_argument, naming the first, for a square that is not a
// DLS), with the census of the squares that the extended self-orthogonality
// needs taken as census() takes it (options as there: workers, progress,
// stop, journal, store).  Throws Stopped when options.stop stopped it.
std::vector<Class_facts> class_info(const std::vector<Square>& dls, const Census_options& options = {});

struct Graph_options {
  // Workers; 0: one for each processor this process may use.
  uint32_t threads = 0;
  // After the census of the squares (round 1), the census of the classes
  // of mates not yet taken, round after round, until no class is new, or
  // rounds rounds in all have run (0: no bound), or the classes number
  // max_classes (0: no bound), as dravex --closure takes it.
  bool closure = false;
  uint64_t rounds = 0, max_classes = 0;
  // With closure, as dravex --switch=KINDS: after each round the classes
  // one cycle switch away from each class with a mate join the next, KINDS
  // any of "row", "column" and "symbol" separated by commas
  // (std::invalid_argument for anything else); "" none.
  std::string switching;
  // As Census_options::stop, for every round.
  std::function<bool()> stop;
};
struct Graph_class {
  Square form;               // its dls_form; the classes ascend
  bool in_database = false;  // a class of the squares given
  // Known (not -1) for a class whose census was taken.
  int64_t transversals = -1, mates = -1;
  uint64_t component = 0;  // from 1, numbered by their least classes
  // What the class is, as out_classes.tsv says (Class_facts);
  // extended_self_orthogonal is 1 or 0 once its census was taken, else -1.
  uint32_t automorphisms = 0, class_size = 0;
  bool self_orthogonal = false;
  int32_t extended_self_orthogonal = -1;
  int32_t all_transversals = 0;
  // What reached the class first, as out_graph_vertices.tsv's reached_by
  // says with switching: "database", "mate" or "switch".
  const char* reached_by = "mate";
};
struct Graph_edge {
  uint64_t from = 0, to = 0;  // indices in Graph::classes; a loop when equal
  uint64_t mates = 0;         // the mates of from's squares in class to
};
// The best pseudo-triple of a class with two mates or more, as
// out_triples.tsv holds it: the two mates of the class's form (as its
// census finds them) that agree in the most distinct ordered pairs.
struct Graph_triple {
  uint64_t klass = 0;  // an index in Graph::classes
  Square mate_a{}, mate_b{};
  int32_t pairs = 0;
};
// As out_graph_switches.tsv: how many switches of from's form give a DLS
// of class to.
struct Graph_switch {
  uint64_t from = 0, to = 0, switches = 0;
};
struct Graph {
  std::vector<Graph_class> classes;
  std::vector<Graph_switch> switches;  // ascending by (from, to)
  std::vector<Graph_edge> edges;       // ascending by (from, to)
  std::vector<Graph_triple> triples;   // by pairs descending, then class
  uint64_t rounds = 0;                 // the censuses taken
  bool stopped = false;                // options.stop stopped it: the graph is empty
};
// The graph of squares (those that are not DLS are left out).  Exceptions
// thrown by the callbacks stop it and are rethrown.
Graph orthogonality_graph(const std::vector<Square>& squares, const Graph_options& options = {});

}  // namespace dravex
