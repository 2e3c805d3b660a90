// The orthogonality graph of a family of DLS.  Its vertices are the
// classes of DLS under the maps that keep a DLS a DLS and the relabelling
// of symbols, each named by its form (dls_form); an edge runs from the
// class of a square whose census was taken to the class of each of its
// mates, with the number of its mates that fall in that class.  An edge
// from a class to itself is a loop: the square has a mate in its own class
// (an extended self-orthogonal DLS).  Every map of the group takes a pair
// of orthogonal DLS to a pair of orthogonal DLS, so the squares of one
// class have their mates in the same classes, as many in each: a class is
// taken once, whichever of its squares comes.
//
// Its files, written by the functions below:
//   out_graph_edges.tsv     class_a, class_b, mates: one row an edge
//   out_graph_vertices.tsv  class, in_database, transversals, mates,
//                           component (and with switching reached_by:
//                           database, mate or switch): one row a class
//   out_graph_switches.tsv  class_a, class_b, switches: with switching
//   out_graph.graphml       the same graph in GraphML
//   out_structures.tsv      the connected components counted by type
//   out_classes.tsv         class, automorphisms, class_size,
//                           self_orthogonal, extended_self_orthogonal,
//                           all_transversals: what each class is
// Every file depends on the classes alone, not on the squares that stand
// for them or their order.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvio.h"

class Census_results;

// A class of DLS.  transversals and mates are known (not -1) once the
// census of a square of the class was taken.
struct Graph_class {
  Square form;
  bool in_database = false;
  int64_t transversals = -1, mates = -1;
  uint64_t component = 0;  // from 1, components numbered by their least class
  // What class_info says of it (automorphisms from its first sight, the
  // others after finish()); after finish(), loop: it has a mate in itself.
  bool loop = false;
  // First reached by a switch (add_switches), not as the class of a
  // database square or of a mate; its own switches are in.
  bool by_switch = false, switched = false;
  uint32_t automorphisms = 0;
  bool self_orthogonal = false;
  int32_t all_transversals = -1;

  // Its squares whose first row is 0..9: the maps over its automorphisms.
  uint32_t class_size() const;
  // It has a mate in itself: 1 or 0 once its census was taken, else -1.
  int extended_self_orthogonal() const { return transversals < 0 ? -1 : loop ? 1 : 0; }
  // What first reached it: "database", "mate" or "switch".
  const char* reached_by() const { return in_database ? "database" : by_switch ? "switch" : "mate"; }
};

// The edge from class a to class b (indices in classes()), with the
// number of mates of a's squares in b.
struct Graph_edge {
  uint64_t a = 0, b = 0, mates = 0;
};

// Class a's switches that give a DLS of class b (add_switches).
struct Graph_switch {
  uint64_t a = 0, b = 0, switches = 0;
};

// The two mates of a class's form, as its census found them, that agree
// in the most distinct ordered pairs (best_mate_pair), for a class whose
// census was that of its form and found two mates or more.
struct Graph_mate_pair {
  uint64_t klass = 0;  // an index in classes()
  Square mate_a{}, mate_b{};
  int32_t pairs = 0;
};

// A type of connected component: its classes, its edges as distinct
// unordered pairs of different classes, its classes with a loop, and the
// degrees of its classes (their neighbours other than themselves),
// descending; how many components are of the type, and its example: the
// least class of the component of the type whose least class is least.
struct Graph_structure {
  uint64_t vertices = 0, edges = 0, loops = 0;
  std::vector<uint64_t> degrees;
  uint64_t count = 0;
  uint64_t example = 0;  // an index in classes()
};

// The isomorphism type of a graph on vertices 0..n-1 with the undirected
// edges given (each pair once, no loops) and the vertices with a loop as a
// colour: two graphs have the same type exactly when a bijection of their
// vertices takes edges to edges and loops to loops.  nauty's canonical
// labelling, but for graphs of one vertex or one edge.
std::vector<uint64_t> graph_type(size_t n, const std::vector<std::pair<uint64_t, uint64_t>>& edges,
                                 const std::vector<bool>& loops);

class Orthogonality_graph {
 public:
  // Adds the census of a family of squares: the class of each DLS with its
  // transversals and mates, and an edge to the class of each of its mates.
  // A class whose census was added before is passed over.  in_database
  // marks the classes of these squares as the database's.  The forms are
  // found on threads threads.
  void add_census(const Census_results& results, bool in_database, unsigned threads);

  // Adds the classes of the DLS one switch of the kinds (switching.h)
  // away from the form of each class with a mate not switched before, and
  // the switches (how many of a's switches give a DLS of b) beside the
  // edges.  The classes new here are marked by_switch.  The forms are found
  // on threads threads.  Returns the number of new classes.
  uint64_t add_switches(unsigned kinds, unsigned threads);

  // The classes of mates whose census was not added, ascending: the next
  // round of a closure.
  SquareSet unexplored() const;

  // Sorts the classes, numbers the components and counts their types, and
  // finds what each class is (class_info) on threads threads.  The
  // accessors below hold after it, until the next add_census.
  void finish(unsigned threads = 1);
  const std::vector<Graph_class>& classes() const { return classes_; }
  const std::vector<Graph_edge>& edges() const { return edges_; }
  // The switches between classes, ascending by (a, b); switching() once
  // add_switches was called.
  const std::vector<Graph_switch>& switches() const { return switches_; }
  bool switching() const { return switching_; }
  // By class ascending.
  const std::vector<Graph_mate_pair>& mate_pairs() const { return mate_pairs_; }
  uint64_t loops() const;
  uint64_t components() const { return components_; }
  const std::vector<Graph_structure>& structures() const { return structures_; }

 private:
  struct Square_hash {
    size_t operator()(const Square& s) const;
  };
  // The class of form, made with its automorphisms when new.
  uint64_t class_of(const Square& form, uint32_t automorphisms);

  std::vector<Graph_class> classes_;
  std::unordered_map<Square, uint64_t, Square_hash> index_;
  std::vector<Graph_edge> edges_;
  std::vector<Graph_mate_pair> mate_pairs_;
  std::vector<Graph_switch> switches_;
  bool switching_ = false;
  uint64_t components_ = 0;
  std::vector<Graph_structure> structures_;
};

// Why a closure of graph ends before round round (from 2): "" when it goes
// on; else "no class is new", or that rounds rounds in all have run
// (rounds 0: no bound), or that it has reached max_classes classes (0: no
// bound).
std::string closure_end(const Orthogonality_graph& graph, uint64_t round, uint64_t rounds,
                        uint64_t max_classes);

// The files, each to a stream.
void write_graph_edges(std::ostream& os, const Orthogonality_graph& graph);
void write_graph_vertices(std::ostream& os, const Orthogonality_graph& graph);
void write_graphml(std::ostream& os, const Orthogonality_graph& graph);
void write_structures(std::ostream& os, const Orthogonality_graph& graph);
void write_classes(std::ostream& os, const Orthogonality_graph& graph);
void write_graph_switches(std::ostream& os, const Orthogonality_graph& graph);

// The report's line: "Orthogonality graph: C classes, E edges, L loops,
// K components of T types\n".
std::string graph_line(const Orthogonality_graph& graph);
// The line after it: "Classes: S with a symmetry, O self-orthogonal, E
// extended self-orthogonal\n".
std::string classes_line(const Orthogonality_graph& graph);
