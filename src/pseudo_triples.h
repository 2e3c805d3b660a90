// The best pseudo-triple of each class of an orthogonality graph whose
// census found two mates or more: the census of the class's form, and the
// two of its mates that agree in the most distinct ordered pairs when laid
// on each other (best_mate_pair; 100 would be three mutually orthogonal
// DLS, none of which is known for order 10).  The form fixes the square, so
// the mates and the pair chosen depend on the class alone.
//
// Its file, out_triples.tsv: class, mate_a, mate_b (100 digits each, the
// mates as the census of the form finds them, in its order), pairs; rows
// by pairs descending, then class.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kvio.h"
#include "orthogonality_graph.h"

struct Pseudo_triple {
  uint64_t klass = 0;  // its index in the graph's classes()
  Square mate_a{}, mate_b{};
  int32_t pairs = 0;
};

// The best pseudo-triple of every class of graph (after finish()) with two
// mates or more, in the file's order; the censuses on threads threads, with
// the graph's transversal limit.
std::vector<Pseudo_triple> best_pseudo_triples(const Orthogonality_graph& graph, int32_t trans_limit,
                                               unsigned threads);

void write_triples(std::ostream& os, const Orthogonality_graph& graph,
                   const std::vector<Pseudo_triple>& triples);

// The report's line, "Best pseudo-triple: P pairs (class C)\n" for the
// first of triples; "" when there is none.
std::string pseudo_triple_line(const Orthogonality_graph& graph, const std::vector<Pseudo_triple>& triples);
