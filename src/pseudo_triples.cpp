/*
 * Picks for each class with at least two mates the two mates that share the most distinct ordered
 * pairs, then prints the picks as a table and as a report line. best_pseudo_triples takes the
 * pairs the graph already holds and runs a census only for the other classes. Both printers keep
 * the order they are given and use klass as an index into classes(), so they need the very graph
 * the triples were made from.
 */
#include "pseudo_triples.h"

#include <algorithm>
#include <sstream>

#include "census.h"
#include "census_results.h"
#include "side_by_side.h"

std::vector<Pseudo_triple> best_pseudo_triples(const Orthogonality_graph& graph, int32_t trans_limit,
                                               unsigned threads) {
  const std::vector<Graph_class>& classes = graph.classes();
  // A class without a census has mates -1 and drops out here too. The indices ascend, which the
  // walk below relies on.
  std::vector<uint64_t> wanted;
  for (uint64_t k = 0; k < classes.size(); k++)
    if (classes[k].mates >= 2) wanted.push_back(k);
  std::vector<Pseudo_triple> triples(wanted.size());
  // The classes whose census was that of their form have their pair;
  // the others are taken again from their forms.
  const std::vector<Graph_mate_pair>& known = graph.mate_pairs();
  std::vector<size_t> taken;
  // Both lists ascend by class, so k never has to go back.
  for (size_t i = 0, k = 0; i < wanted.size(); i++) {
    while (k < known.size() && known[k].klass < wanted[i]) k++;
    if (k < known.size() && known[k].klass == wanted[i])
      triples[i] = {known[k].klass, known[k].mate_a, known[k].mate_b, known[k].pairs};
    else
      taken.push_back(i);
  }
  // Each task fills only its own element of triples, so the threads need no lock; the census and
  // the mate list are local to the callable.
  side_by_side(taken.size(), threads, [&](const Take_task& take) {
    Square_census census(trans_limit);
    MateList mates;
    for (size_t j; take(j);) {
      const size_t i = taken[j];
      Pseudo_triple& t = triples[i];
      t.klass = wanted[i];
      mates.clear();
      census.find_mates(classes[t.klass].form, mates);
      size_t a = 0, b = 0;
      t.pairs = best_mate_pair(Squares_view(mates.data(), mates.size()), a, b);
      // The census of a class's form finds what the census of any of its
      // squares found: as many mates.
      if (t.pairs < 0) continue;
      t.mate_a = mates[a];
      t.mate_b = mates[b];
    }
  });
  triples.erase(
      std::remove_if(triples.begin(), triples.end(), [](const Pseudo_triple& t) { return t.pairs < 0; }),
      triples.end());
  // Stable, so equal pairs keep ascending class: classes 2, 5, 9 with 80, 91, 80 pairs come out as
  // 5, 2, 9.
  std::stable_sort(triples.begin(), triples.end(),
                   [](const Pseudo_triple& x, const Pseudo_triple& y) { return x.pairs > y.pairs; });
  return triples;
}

void write_triples(std::ostream& os, const Orthogonality_graph& graph,
                   const std::vector<Pseudo_triple>& triples) {
  os << "class\tmate_a\tmate_b\tpairs\n";
  for (const Pseudo_triple& t : triples)
    os << square_digits(graph.classes()[t.klass].form) << '\t' << square_digits(t.mate_a) << '\t'
       << square_digits(t.mate_b) << '\t' << t.pairs << '\n';
}

std::string pseudo_triple_line(const Orthogonality_graph& graph, const std::vector<Pseudo_triple>& triples) {
  // front() below needs at least one triple.
  if (triples.empty()) return "";
  std::ostringstream line;
  line << "Best pseudo-triple: " << triples.front().pairs << " pairs (class "
       << square_digits(graph.classes()[triples.front().klass].form) << ")\n";
  return line.str();
}
