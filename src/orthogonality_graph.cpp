/*
 * Gathers censuses into a directed graph whose vertices are canonical forms of DLS and whose edges
 * run from a class to the classes of its mates, and writes it as tab-separated tables, GraphML and
 * summary lines. add_census and add_switches number the classes as they first meet them, all
 * through class_of; unexplored and closure_end tell a closure what is left to take. finish then
 * sorts the classes, renames every stored index and works out components and structure types, so
 * it has to run before the writers that print them. Squares are canonized in parallel, but one
 * thread alone adds to the graph, in a fixed order.
 */
#include "orthogonality_graph.h"

#include <nauty/nausparse.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>

#include "census_results.h"
#include "class_info.h"
#include "dls_form.h"
#include "record.h"
#include "side_by_side.h"
#include "switching.h"

namespace {

// Union-find over the classes, for the components.
struct Components {
  // A class x with parent[x] == x is the root of its set. Other links lead to smaller numbers, so
  // the walk up always ends.
  std::vector<uint64_t> parent;
  explicit Components(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  // Each step links x to its grandparent, which shortens the path for later calls: with 3 -> 2 ->
  // 1 -> 0, root(3) sets parent[3] to 1, goes on from 1 and returns 0.
  uint64_t root(uint64_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  // The larger root goes under the smaller, so a set's root is its least class.
  void join(uint64_t a, uint64_t b) {
    a = root(a), b = root(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

}  // namespace

// Gives two graphs the same vector exactly when one can be renumbered into the other with loops
// falling on loops; finish uses it as a map key. The edges must be distinct unordered pairs of
// different vertices below n, since loops come in their own vector.
std::vector<uint64_t> graph_type(size_t n, const std::vector<std::pair<uint64_t, uint64_t>>& edges,
                                 const std::vector<bool>& loops) {
  const uint64_t looped = static_cast<uint64_t>(std::count(loops.begin(), loops.end(), true));
  std::vector<uint64_t> type{n, looped};
  // One vertex, or two with their edge: the loops say it all.
  if (n <= 2) {
    // Two joined vertices, one of them with a loop, give {2, 1, 1}; which of the two has the loop
    // makes no difference.
    type.push_back(edges.size());
    return type;
  }
  // The vertices with a loop form the first cell of the colouring, the
  // others the second; the canonical labelling keeps the cells in order,
  // so the canonical graph's edges, with n and the loops, name the type.
  SG_DECL(sg);
  SG_DECL(canon);
  std::vector<std::vector<int>> adjacent(n);
  for (const auto& [a, b] : edges) {
    adjacent[a].push_back(static_cast<int>(b));
    adjacent[b].push_back(static_cast<int>(a));
  }
  // The sparse form lists an undirected edge at both its ends, hence twice the number of edges.
  // v[i] is where the neighbours of i start in e, and d[i] is how many there are.
  SG_ALLOC(sg, n, 2 * edges.size(), "graph_type");
  sg.nv = static_cast<int>(n);
  sg.nde = 2 * edges.size();
  size_t at = 0;
  for (size_t v = 0; v < n; v++) {
    sg.v[v] = at;
    sg.d[v] = static_cast<int>(adjacent[v].size());
    for (int w : adjacent[v]) sg.e[at++] = w;
  }
  // lab lists the vertices cell by cell, and a 0 in ptn ends a cell. With n = 5 and loops at 1 and
  // 3, lab is 1 3 0 2 4 and ptn is 1 0 1 1 0.
  std::vector<int> lab, ptn(n, 1), orbits(n);
  for (bool colour : {true, false}) {
    for (size_t v = 0; v < n; v++)
      if (loops[v] == colour) lab.push_back(static_cast<int>(v));
    // Without a loop the first pass leaves lab empty, and there is no last entry to mark.
    if (!lab.empty()) ptn[lab.size() - 1] = 0;
  }
  DEFAULTOPTIONS_SPARSEGRAPH(options);
  options.getcanon = TRUE;
  // Makes nauty start from lab and ptn; with the default partition it would ignore the loops.
  options.defaultptn = FALSE;
  statsblk stats;
  sparsenauty(&sg, lab.data(), ptn.data(), orbits.data(), &options, &stats, &canon);
  // nauty leaves the neighbour lists of the canonical graph in no set order; unsorted, equal
  // graphs could give different vectors.
  sortlists_sg(&canon);
  // Each edge is taken once, from its smaller end, in ascending order of both ends.
  for (size_t v = 0; v < n; v++)
    for (size_t k = canon.v[v]; k < canon.v[v] + static_cast<size_t>(canon.d[v]); k++)
      if (static_cast<size_t>(canon.e[k]) > v) {
        type.push_back(v);
        type.push_back(static_cast<uint64_t>(canon.e[k]));
      }
  // SG_FREE releases the arrays the macros and nauty allocated; these structs have no destructor
  // to do it.
  SG_FREE(sg);
  SG_FREE(canon);
  return type;
}

// The leading :: picks the free function; the bare name would find this member.
uint32_t Graph_class::class_size() const { return ::class_size(automorphisms); }

size_t Orthogonality_graph::Square_hash::operator()(const Square& s) const {
  return static_cast<size_t>(fnv1a(s.data(), s.size()));
}

// Returns the index of a form's class, adding the class when the form is new. emplace leaves a
// known form's entry alone, so its first number stands and the automorphisms passed are ignored.
// The form must be canonical already. Adding can move the elements of classes_, so callers hold
// indices, not references, across a call.
uint64_t Orthogonality_graph::class_of(const Square& form, uint32_t automorphisms) {
  const auto [at, added] = index_.emplace(form, classes_.size());
  if (added) {
    classes_.emplace_back();
    classes_.back().form = form;
    classes_.back().automorphisms = automorphisms;
  }
  return at->second;
}

// Takes in a class's census once, however many of its squares the results hold. Workers write only
// to the elements of their own i in the buffers, and the loop after them does all the changes to
// the graph.
void Orthogonality_graph::add_census(const Census_results& results, bool in_database, unsigned threads) {
  // The forms of the DLS and of their mates, found side by side a slice
  // of squares at a time (one canonizer a thread), then taken into the
  // graph in database order.
  const size_t slice = size_t{1} << 14;
  // The buffers serve every slice, and the last slice may fill only part of them: 40000 squares go
  // as 16384, 16384 and 7232.
  std::vector<Square> own(std::min(results.size(), slice));
  std::vector<MateList> mate_forms(own.size());
  // The classes' automorphisms, which the canonizer counts as it goes.
  std::vector<uint32_t> own_automorphisms(own.size());
  std::vector<std::vector<uint32_t>> mate_automorphisms(own.size());
  for (size_t from = 0; from < results.size(); from += slice) {
    const size_t count = std::min(slice, results.size() - from);
    side_by_side(count, threads, [&](const Take_task& take) {
      Dls_canonizer canonizer;
      for (size_t i; take(i);) {
        const size_t p = from + i;
        // Drops the forms left here by the previous slice.
        mate_forms[i].clear();
        if (results.transversals(p) < 0) continue;  // not a DLS
        canonizer.form(results.square(p), own[i], own_automorphisms[i]);
        const Squares_view mates = results.mates(p);
        mate_forms[i].resize(mates.size());
        mate_automorphisms[i].resize(mates.size());
        for (size_t m = 0; m < mates.size(); m++)
          canonizer.form(mates[m], mate_forms[i][m], mate_automorphisms[i][m]);
      }
    });

    for (size_t i = 0; i < count; i++) {
      const size_t p = from + i;
      if (results.transversals(p) < 0) continue;
      const uint64_t a = class_of(own[i], own_automorphisms[i]);
      // Set before the test below, so that a class whose census came in earlier is still marked
      // when the database holds it.
      if (in_database) classes_[a].in_database = true;
      // Without this, a second square of the same class would add all its edges again.
      if (classes_[a].transversals >= 0) continue;  // its census is in already
      classes_[a].transversals = results.transversals(p);
      classes_[a].mates = static_cast<int64_t>(mate_forms[i].size());
      // The census of a class's form (as a closure takes every class after
      // the database, and -f makes the database's squares) keeps its best
      // pair of mates: the class's, whichever copy of the database.
      if (mate_forms[i].size() >= 2 && results.square(p) == own[i]) {
        Graph_mate_pair pair;
        pair.klass = a;
        size_t first = 0, second = 0;
        // best_mate_pair sets first and second, so the two mates are read only after it.
        pair.pairs = best_mate_pair(results.mates(p), first, second);
        pair.mate_a = results.mates(p)[first];
        pair.mate_b = results.mates(p)[second];
        mate_pairs_.push_back(pair);
      }
      std::vector<uint64_t> to;
      for (size_t m = 0; m < mate_forms[i].size(); m++)
        to.push_back(class_of(mate_forms[i][m], mate_automorphisms[i][m]));
      // Sorting brings mates of one class together, and each run becomes one edge with its length:
      // 4 4 7 gives an edge to 4 with 2 mates and one to 7 with 1.
      std::sort(to.begin(), to.end());
      for (size_t k = 0; k < to.size();) {
        size_t end = k;
        while (end < to.size() && to[end] == to[k]) end++;
        edges_.push_back({a, to[k], end - k});
        k = end;
      }
    }
  }
}

// Switches each class that has a mate and was not switched before, and returns how many classes
// this added. The list of classes is complete before any is added, so those found here wait for a
// later call.
uint64_t Orthogonality_graph::add_switches(unsigned kinds, unsigned threads) {
  switching_ = true;
  std::vector<uint64_t> from;
  for (uint64_t a = 0; a < classes_.size(); a++)
    if (classes_[a].mates > 0 && !classes_[a].switched) {
      classes_[a].switched = true;
      from.push_back(a);
    }
  // Each class's switches that give a DLS, as forms with their
  // automorphisms, found side by side; then taken in class order.
  std::vector<std::vector<std::pair<Square, uint32_t>>> reached(from.size());
  // Workers read classes_ without a lock, which holds because class_of is called only after they
  // have finished.
  side_by_side(from.size(), threads, [&](const Take_task& take) {
    Dls_canonizer canonizer;
    for (size_t i; take(i);) {
      each_switch(classes_[from[i]].form, kinds, [&](const Square& t) {
        if (!is_dlk(t)) return;
        std::pair<Square, uint32_t> form;
        canonizer.form(t, form.first, form.second);
        reached[i].push_back(form);
      });
      // Puts equal forms side by side for the counting below, and makes the result independent of
      // the order in which switches were found.
      std::sort(reached[i].begin(), reached[i].end());
    }
  });
  const size_t before = classes_.size();
  for (size_t i = 0; i < from.size(); i++) {
    const std::vector<std::pair<Square, uint32_t>>& to = reached[i];
    for (size_t k = 0; k < to.size();) {
      size_t end = k;
      while (end < to.size() && to[end].first == to[k].first) end++;
      // A growth in size is how class_of shows that the class is new; by_switch thus marks only
      // classes first met through a switch, not those already known as mates or from the database.
      const size_t classes = classes_.size();
      const uint64_t b = class_of(to[k].first, to[k].second);
      if (classes_.size() > classes) classes_[b].by_switch = true;
      switches_.push_back({from[i], b, end - k});
      k = end;
    }
  }
  return classes_.size() - before;
}

// A negative transversals means that no census of the class has come in: it was met only as a mate
// or through a switch.
SquareSet Orthogonality_graph::unexplored() const {
  SquareSet out;
  for (const Graph_class& c : classes_)
    if (c.transversals < 0) out.insert(c.form);
  return out;
}

// There is one edge for each pair (a, b), so this counts classes with a mate in their own class,
// not the mates themselves.
uint64_t Orthogonality_graph::loops() const {
  return static_cast<uint64_t>(
      std::count_if(edges_.begin(), edges_.end(), [](const Graph_edge& e) { return e.a == e.b; }));
}

// Puts the graph in its final order and derives the rest from the edges. Components, loop flags
// and structures are rebuilt from nothing on each call.
void Orthogonality_graph::finish(unsigned threads) {
  // What each class is beyond its automorphisms (counted with its form),
  // found once a class, side by side.
  side_by_side(classes_.size(), threads, [&](const Take_task& take) {
    for (size_t i; take(i);) {
      Graph_class& c = classes_[i];
      // A class measured by an earlier call keeps its values.
      if (c.all_transversals >= 0) continue;
      c.self_orthogonal = class_self_orthogonal(c.form);
      c.all_transversals = latin_transversals(c.form);
    }
  });

  // The classes by their forms, and every index renamed.
  const size_t n = classes_.size();
  // order[i] is the old index of the class now at i, and rank is its inverse: order 2 0 1 gives
  // rank 1 2 0.
  std::vector<uint64_t> order(n), rank(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](uint64_t x, uint64_t y) { return SquareLess()(classes_[x].form, classes_[y].form); });
  std::vector<Graph_class> sorted(n);
  for (size_t i = 0; i < n; i++) {
    rank[order[i]] = i;
    sorted[i] = classes_[order[i]];
  }
  classes_.swap(sorted);
  // The lookup is renamed too, so that class_of still finds the right class afterwards. All
  // renaming comes before the sorts below, which compare the new numbers.
  for (auto& [form, i] : index_) i = rank[i];
  for (Graph_edge& e : edges_) e.a = rank[e.a], e.b = rank[e.b];
  for (Graph_mate_pair& m : mate_pairs_) m.klass = rank[m.klass];
  for (Graph_switch& s : switches_) s.a = rank[s.a], s.b = rank[s.b];
  std::sort(switches_.begin(), switches_.end(), [](const Graph_switch& x, const Graph_switch& y) {
    return std::tie(x.a, x.b) < std::tie(y.a, y.b);
  });
  std::sort(mate_pairs_.begin(), mate_pairs_.end(),
            [](const Graph_mate_pair& x, const Graph_mate_pair& y) { return x.klass < y.klass; });
  std::sort(edges_.begin(), edges_.end(),
            [](const Graph_edge& x, const Graph_edge& y) { return std::tie(x.a, x.b) < std::tie(y.a, y.b); });

  // The components, numbered from 1 by their least classes.
  Components parts(n);
  // Only edges to mates join classes; switches do not, so two classes linked by a switch alone
  // stay in separate components.
  for (const Graph_edge& e : edges_) parts.join(e.a, e.b);
  // Indexed by root, 0 meaning not numbered yet. Four classes with the single edge 0-2 get the
  // components 1 2 1 3.
  std::vector<uint64_t> number(n, 0);
  components_ = 0;
  for (size_t i = 0; i < n; i++) {
    const uint64_t r = parts.root(i);
    if (number[r] == 0) number[r] = ++components_;
    classes_[i].component = number[r];
  }

  // Each component's graph: its classes, its distinct unordered pairs of
  // different classes, its loops.
  std::vector<std::vector<uint64_t>> members(components_);
  // Classes are added in ascending order, so the front of each list is its least class.
  for (size_t i = 0; i < n; i++) members[classes_[i].component - 1].push_back(i);
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> pairs(components_);
  std::vector<bool> looped(n, false);
  for (Graph_class& c : classes_) c.loop = false;
  for (const Graph_edge& e : edges_) {
    if (e.a == e.b)
      looped[e.a] = classes_[e.a].loop = true;
    else
      pairs[classes_[e.a].component - 1].push_back({std::min(e.a, e.b), std::max(e.a, e.b)});
  }
  // A class's place within its component. Entries of earlier components go stale but are not read,
  // since both ends of a pair lie in the same component.
  std::vector<uint64_t> local(n);
  std::map<std::vector<uint64_t>, Graph_structure> types;
  for (uint64_t k = 0; k < components_; k++) {
    const std::vector<uint64_t>& vs = members[k];
    for (size_t i = 0; i < vs.size(); i++) local[vs[i]] = i;
    std::vector<std::pair<uint64_t, uint64_t>>& ps = pairs[k];
    std::sort(ps.begin(), ps.end());
    // Edges a to b and b to a were both stored as the same pair; the sort makes them neighbours,
    // so that unique leaves one.
    ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
    Graph_structure s;
    s.vertices = vs.size();
    s.edges = ps.size();
    s.degrees.assign(vs.size(), 0);
    std::vector<bool> loops(vs.size());
    for (size_t i = 0; i < vs.size(); i++) {
      loops[i] = looped[vs[i]];
      s.loops += loops[i];
    }
    // Renames the pairs in place to 0, 1, ... within the component, as graph_type needs. Loops add
    // nothing to the degrees.
    for (auto& [a, b] : ps) {
      a = local[a], b = local[b];
      s.degrees[a]++, s.degrees[b]++;
    }
    std::sort(s.degrees.begin(), s.degrees.end(), std::greater<uint64_t>());
    // Components come by their least classes: the first of a type is its
    // example.
    s.example = vs.front();
    // emplace keeps the entry of a type already met, so later components of the type only raise
    // its count.
    Graph_structure& t = types.emplace(graph_type(vs.size(), ps, loops), s).first->second;
    t.count++;
  }
  structures_.clear();
  for (auto& [type, s] : types) structures_.push_back(std::move(s));
  // The map's order follows the canonical vectors; this one goes by size first. No two types share
  // an example, so the order is complete.
  std::sort(structures_.begin(), structures_.end(), [](const Graph_structure& x, const Graph_structure& y) {
    return std::tie(x.vertices, x.edges, x.loops, x.degrees, x.example) <
           std::tie(y.vertices, y.edges, y.loops, y.degrees, y.example);
  });
}

// Says why a closure ends, or gives an empty string when it is to go on. round is the round about
// to start: with rounds = 3, round 4 gives "3 rounds have run". A bound of 0 is no bound.
std::string closure_end(const Orthogonality_graph& graph, uint64_t round, uint64_t rounds,
                        uint64_t max_classes) {
  const bool open = std::any_of(graph.classes().begin(), graph.classes().end(),
                                [](const Graph_class& c) { return c.transversals < 0; });
  if (!open) return "no class is new";
  if (rounds != 0 && round > rounds)
    return std::to_string(rounds) + (rounds == 1 ? " round has" : " rounds have") + " run";
  if (max_classes != 0 && graph.classes().size() >= max_classes)
    return "it has reached " + std::to_string(graph.classes().size()) + " classes (--max-squares " +
           std::to_string(max_classes) + ")";
  return "";
}

// Edges start only at classes whose census is in; a class without one can appear in the second
// column alone.
void write_graph_edges(std::ostream& os, const Orthogonality_graph& graph) {
  const std::vector<Graph_class>& classes = graph.classes();
  os << "class_a\tclass_b\tmates\n";
  for (const Graph_edge& e : graph.edges())
    os << square_digits(classes[e.a].form) << '\t' << square_digits(classes[e.b].form) << '\t' << e.mates
       << '\n';
}

namespace {

// A number, or nothing when it is not known (-1).
std::string known(int64_t n) { return n < 0 ? "" : std::to_string(n); }

}  // namespace

// A class without a census leaves its transversals and mates empty but keeps the tabs, so the
// columns stay aligned. The last column is there only for a graph with switching, in the heading
// and the rows alike.
void write_graph_vertices(std::ostream& os, const Orthogonality_graph& graph) {
  const bool reached_by = graph.switching();
  os << "class\tin_database\ttransversals\tmates\tcomponent" << (reached_by ? "\treached_by\n" : "\n");
  for (const Graph_class& c : graph.classes()) {
    os << square_digits(c.form) << '\t' << (c.in_database ? 1 : 0) << '\t' << known(c.transversals) << '\t'
       << known(c.mates) << '\t' << c.component;
    if (reached_by) os << '\t' << c.reached_by();
    os << '\n';
  }
}

void write_graph_switches(std::ostream& os, const Orthogonality_graph& graph) {
  const std::vector<Graph_class>& classes = graph.classes();
  os << "class_a\tclass_b\tswitches\n";
  for (const Graph_switch& s : graph.switches())
    os << square_digits(classes[s.a].form) << '\t' << square_digits(classes[s.b].form) << '\t' << s.switches
       << '\n';
}

// Nodes are identified by the digits of their forms, which the edges repeat. The edges' mates need
// the key id edge_mates because ids are unique in an XML document, while attr.name may repeat.
void write_graphml(std::ostream& os, const Orthogonality_graph& graph) {
  const std::vector<Graph_class>& classes = graph.classes();
  os << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<graphml xmlns=\"http://graphml.graphdrawing.org/xmlns\">\n"
        "  <key id=\"in_database\" for=\"node\" attr.name=\"in_database\" attr.type=\"int\"/>\n"
        "  <key id=\"transversals\" for=\"node\" attr.name=\"transversals\" attr.type=\"long\"/>\n"
        "  <key id=\"mates\" for=\"node\" attr.name=\"mates\" attr.type=\"long\"/>\n"
        "  <key id=\"component\" for=\"node\" attr.name=\"component\" attr.type=\"long\"/>\n"
        "  <key id=\"edge_mates\" for=\"edge\" attr.name=\"mates\" attr.type=\"long\"/>\n"
        "  <graph id=\"orthogonality\" edgedefault=\"directed\">\n";
  for (const Graph_class& c : classes) {
    os << "    <node id=\"" << square_digits(c.form) << "\"><data key=\"in_database\">"
       << (c.in_database ? 1 : 0) << "</data>";
    // A class without a census gets no data elements for these keys, rather than a -1.
    if (c.transversals >= 0)
      os << "<data key=\"transversals\">" << c.transversals << "</data><data key=\"mates\">" << c.mates
         << "</data>";
    os << "<data key=\"component\">" << c.component << "</data></node>\n";
  }
  for (const Graph_edge& e : graph.edges())
    os << "    <edge source=\"" << square_digits(classes[e.a].form) << "\" target=\""
       << square_digits(classes[e.b].form) << "\"><data key=\"edge_mates\">" << e.mates << "</data></edge>\n";
  os << "  </graph>\n</graphml>\n";
}

void write_structures(std::ostream& os, const Orthogonality_graph& graph) {
  os << "vertices\tedges\tloops\tdegrees\tcount\texample\n";
  for (const Graph_structure& s : graph.structures()) {
    os << s.vertices << '\t' << s.edges << '\t' << s.loops << '\t';
    // Commas go between the degrees only: a path of three classes prints 2,1,1.
    for (size_t i = 0; i < s.degrees.size(); i++) os << (i ? "," : "") << s.degrees[i];
    os << '\t' << s.count << '\t' << square_digits(graph.classes()[s.example].form) << '\n';
  }
}

// Edges here are unordered pairs of different classes, summed over the types: a type of 3 edges
// found 4 times adds 12. The total can thus be less than the number of rows write_graph_edges
// prints, which has both directions and the loops.
std::string graph_line(const Orthogonality_graph& graph) {
  uint64_t edges = 0;
  for (const Graph_structure& s : graph.structures()) edges += s.edges * s.count;
  std::ostringstream line;
  line << "Orthogonality graph: " << graph.classes().size() << " classes, " << edges << " edges, "
       << graph.loops() << " loops, " << graph.components() << " components of " << graph.structures().size()
       << " types\n";
  return line.str();
}

void write_classes(std::ostream& os, const Orthogonality_graph& graph) {
  os << "class\tautomorphisms\tclass_size\tself_orthogonal\textended_self_orthogonal\tall_transversals\n";
  for (const Graph_class& c : graph.classes()) {
    os << square_digits(c.form) << '\t' << c.automorphisms << '\t' << c.class_size() << '\t'
       << (c.self_orthogonal ? 1 : 0) << '\t';
    // A negative value means not known, and the field stays empty.
    if (c.extended_self_orthogonal() >= 0) os << c.extended_self_orthogonal();
    os << '\t' << c.all_transversals << '\n';
  }
}

std::string classes_line(const Orthogonality_graph& graph) {
  uint64_t symmetric = 0, self = 0, extended = 0;
  for (const Graph_class& c : graph.classes()) {
    // The identity counts as an automorphism, so a symmetry needs more than 1. The flags add 0 or
    // 1 each, and loop holds only what finish last set.
    symmetric += c.automorphisms > 1;
    self += c.self_orthogonal;
    extended += c.loop;
  }
  std::ostringstream line;
  line << "Classes: " << symmetric << " with a symmetry, " << self << " self-orthogonal, " << extended
       << " extended self-orthogonal\n";
  return line.str();
}
