// The orthogonality graph (-g) and its closure (--closure): the isomorphism
// types against a brute-force search, the edges against the mates' forms
// found the straightforward way, the files against transformed copies of
// the database, the closed graph's symmetry, and a stopped closure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dls_form.h"
#include "dravex.h"
#include "exact_cover.h"
#include "helpers.h"
#include "orthogonality_graph.h"

using namespace testing_helpers;

namespace {

using Edges = std::vector<std::pair<uint64_t, uint64_t>>;

struct Small_graph {
  size_t n = 0;
  Edges edges;  // each unordered pair once, a < b
  std::vector<bool> loops;
};

// Some bijection of the vertices takes the edges and loops of g to h's:
// every permutation tried.
bool isomorphic(const Small_graph& g, const Small_graph& h) {
  if (g.n != h.n || g.edges.size() != h.edges.size()) return false;
  const std::set<std::pair<uint64_t, uint64_t>> target(h.edges.begin(), h.edges.end());
  std::vector<uint64_t> p(g.n);
  std::iota(p.begin(), p.end(), 0);
  do {
    bool same = true;
    for (size_t v = 0; same && v < g.n; v++) same = g.loops[v] == h.loops[p[v]];
    for (size_t k = 0; same && k < g.edges.size(); k++) {
      const uint64_t a = p[g.edges[k].first], b = p[g.edges[k].second];
      same = target.count({std::min(a, b), std::max(a, b)}) != 0;
    }
    if (same) return true;
  } while (std::next_permutation(p.begin(), p.end()));
  return false;
}

TEST(GraphType, NamesTheIsomorphismClassOfSmallGraphs) {
  // Random graphs of one to six vertices with random loops, and a copy of
  // each with its vertices renamed at random: two have one type exactly
  // when some bijection takes one to the other.
  std::mt19937 rng(11);
  std::vector<Small_graph> graphs;
  for (int i = 0; i < 150; i++) {
    Small_graph g;
    g.n = 1 + rng() % 6;
    for (uint64_t a = 0; a < g.n; a++)
      for (uint64_t b = a + 1; b < g.n; b++)
        if (rng() % 5 < 2) g.edges.push_back({a, b});
    for (size_t v = 0; v < g.n; v++) g.loops.push_back(rng() % 3 == 0);
    std::vector<uint64_t> rename(g.n);
    std::iota(rename.begin(), rename.end(), 0);
    std::shuffle(rename.begin(), rename.end(), rng);
    Small_graph h;
    h.n = g.n;
    h.loops.resize(g.n);
    for (size_t v = 0; v < g.n; v++) h.loops[rename[v]] = g.loops[v];
    for (const auto& [a, b] : g.edges)
      h.edges.push_back({std::min(rename[a], rename[b]), std::max(rename[a], rename[b])});
    graphs.push_back(g);
    graphs.push_back(h);
  }
  std::vector<std::vector<uint64_t>> types;
  for (const Small_graph& g : graphs) types.push_back(graph_type(g.n, g.edges, g.loops));
  size_t same = 0;
  for (size_t i = 0; i < graphs.size(); i++)
    for (size_t j = i + 1; j < graphs.size(); j++) {
      const bool iso = isomorphic(graphs[i], graphs[j]);
      same += iso;
      ASSERT_EQ(types[i] == types[j], iso) << i << " " << j;
    }
  EXPECT_GT(same, graphs.size() / 2);  // the renamed copies at least
}

std::string form_digits(const Square& s) { return digits_of(dls_form_reference(s)); }

// The DLS of out_ortogon.txt in a folder with their mates.
std::vector<std::pair<Square, std::vector<Square>>> entries_of(const std::string& folder) {
  std::vector<std::pair<Square, std::vector<Square>>> entries;
  std::istringstream in(read_file(folder + "/out_ortogon.txt"));
  std::string line, block;
  auto read_block = [&] {
    block.clear();
    for (int r = 0; r < 11 && std::getline(in, line); r++) block += line + "\n";
    return read_squares_text(block).front();
  };
  while (std::getline(in, line)) {
    if (line.rfind("DLK(", 0) == 0) {
      entries.push_back({read_block(), {}});
    } else {
      entries.back().second.push_back(read_block());
    }
  }
  return entries;
}

TEST(Graph, EdgesAreTheClassesOfEachSquaresMates) {
  // The fixture with the two OEIS squares: the first is orthogonal to its
  // own transpose, a loop.  Each edge is found again from out_ortogon.txt,
  // every form the straightforward way, every mate checked orthogonal.
  const std::string dir = scratch_dir("graph_edges");
  std::string db = read_file(data_path("odls_fixture.txt")) + read_file(data_path("oeis_examples.txt"));
  write_file(dir + "/db.txt", db);
  const RunResult r = run_in(dir, dravex_bin() + " -cog -d out db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, std::map<std::string, uint64_t>> edges;
  std::set<std::string> in_database, classes;
  for (const auto& [square, mates] : entries_of(dir + "/out")) {
    const std::string a = form_digits(square);
    in_database.insert(a);
    classes.insert(a);
    std::map<std::string, uint64_t> to;
    for (const Square& m : mates) {
      ASSERT_TRUE(orthogonal(square, m));
      const std::string b = form_digits(m);
      classes.insert(b);
      to[b]++;
    }
    edges[a] = to;
  }
  std::string expected = "class_a\tclass_b\tmates\n";
  for (const auto& [a, to] : edges)
    for (const auto& [b, n] : to) expected += a + "\t" + b + "\t" + std::to_string(n) + "\n";
  EXPECT_EQ(read_file(dir + "/out/out_graph_edges.tsv"), expected);
  const Square transposed_own = read_squares(data_path("oeis_examples.txt"))[0];
  const std::string own = form_digits(transposed_own);
  EXPECT_EQ(edges[own].count(own), 1u) << "a square orthogonal to its transpose is a loop";

  // Every class once, the database's marked, transversals and mates
  // known for those whose census was taken.
  std::set<std::string> listed;
  for (const std::vector<std::string>& row : rows_of(dir + "/out/out_graph_vertices.tsv")) {
    ASSERT_EQ(row.size(), 5u);
    listed.insert(row[0]);
    const bool database = in_database.count(row[0]) != 0;
    EXPECT_EQ(row[1], database ? "1" : "0");
    EXPECT_EQ(row[2].empty(), !database);
    EXPECT_EQ(row[3].empty(), !database);
  }
  EXPECT_EQ(listed, classes);
  EXPECT_NE(r.err.find("Orthogonality graph: " + std::to_string(classes.size()) + " classes, "),
            std::string::npos)
      << r.err;
}

// The components of a graph's files, each as a small graph with its
// classes, and the types of out_structures.tsv, checked against a
// brute-force grouping of the components.
void expect_structures_by_brute_force(const std::string& folder) {
  std::map<std::string, uint64_t> index;
  std::vector<std::string> names;
  for (const std::vector<std::string>& row : rows_of(folder + "/out_graph_vertices.tsv")) {
    index[row[0]] = names.size();
    names.push_back(row[0]);
  }
  std::vector<uint64_t> parent(names.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](uint64_t x) {
    while (parent[x] != x) x = parent[x];
    return x;
  };
  std::set<std::pair<uint64_t, uint64_t>> pairs;
  std::vector<bool> loops(names.size(), false);
  for (const std::vector<std::string>& row : rows_of(folder + "/out_graph_edges.tsv")) {
    const uint64_t a = index.at(row[0]), b = index.at(row[1]);
    if (a == b) {
      loops[a] = true;
      continue;
    }
    pairs.insert({std::min(a, b), std::max(a, b)});
    parent[root(a)] = root(b);
  }
  std::map<uint64_t, std::vector<uint64_t>> members;
  for (uint64_t v = 0; v < names.size(); v++) members[root(v)].push_back(v);
  struct Type {
    Small_graph graph;
    uint64_t count;
    std::string example;
  };
  std::vector<Type> types;
  for (const auto& [r, vs] : members) {
    Small_graph g;
    g.n = vs.size();
    std::map<uint64_t, uint64_t> local;
    for (uint64_t v : vs) {
      local[v] = local.size();
      g.loops.push_back(loops[v]);
    }
    for (const auto& [a, b] : pairs)
      if (local.count(a) != 0) g.edges.push_back({local[a], local[b]});
    ASSERT_LE(g.n, 8u) << "a component too large to check by brute force";
    const std::string least = names[vs.front()];
    auto t = std::find_if(types.begin(), types.end(), [&](const Type& x) { return isomorphic(x.graph, g); });
    if (t == types.end())
      types.push_back({g, 1, least});
    else
      t->count++, t->example = std::min(t->example, least);
  }
  // The file's rows, each a type of the brute force with its count and
  // example.
  const std::vector<std::vector<std::string>> rows = rows_of(folder + "/out_structures.tsv");
  ASSERT_EQ(rows.size(), types.size());
  for (const std::vector<std::string>& row : rows) {
    auto t = std::find_if(types.begin(), types.end(), [&](const Type& x) { return x.example == row[5]; });
    ASSERT_NE(t, types.end()) << row[5];
    const Small_graph& g = t->graph;
    std::vector<uint64_t> degrees(g.n, 0);
    for (const auto& [a, b] : g.edges) degrees[a]++, degrees[b]++;
    std::sort(degrees.begin(), degrees.end(), std::greater<uint64_t>());
    std::string degree_text;
    for (size_t i = 0; i < degrees.size(); i++) degree_text += (i ? "," : "") + std::to_string(degrees[i]);
    EXPECT_EQ(row[0], std::to_string(g.n));
    EXPECT_EQ(row[1], std::to_string(g.edges.size()));
    EXPECT_EQ(row[2], std::to_string(std::count(g.loops.begin(), g.loops.end(), true)));
    EXPECT_EQ(row[3], degree_text);
    EXPECT_EQ(row[4], std::to_string(t->count));
  }
}

// out_classes.tsv against the other files and plain counts: its classes
// those of the vertex file, in order; automorphisms times class size the
// 15,360 maps; a class extended self-orthogonal exactly when it has a loop
// (unknown without its census), which a self-orthogonal class has; the
// transversals of every step-th class counted plainly; and the report's
// line the file's sums.
void expect_classes_hold(const std::string& folder, const std::string& err, size_t step) {
  const std::vector<std::vector<std::string>> vertices = rows_of(folder + "/out_graph_vertices.tsv");
  const std::vector<std::vector<std::string>> rows = rows_of(folder + "/out_classes.tsv");
  ASSERT_EQ(
      read_file(folder + "/out_classes.tsv").substr(0, 89),
      "class\tautomorphisms\tclass_size\tself_orthogonal\textended_self_orthogonal\tall_transversals\n");
  ASSERT_EQ(rows.size(), vertices.size());
  std::set<std::string> looped;
  for (const std::vector<std::string>& row : rows_of(folder + "/out_graph_edges.tsv"))
    if (row[0] == row[1]) looped.insert(row[0]);
  uint64_t symmetric = 0, self = 0, extended = 0;
  for (size_t i = 0; i < rows.size(); i++) {
    const std::vector<std::string>& row = rows[i];
    ASSERT_EQ(row.size(), 6u);
    EXPECT_EQ(row[0], vertices[i][0]);
    EXPECT_EQ(std::stoul(row[1]) * std::stoul(row[2]), 15360u) << row[0];
    EXPECT_TRUE(row[3] == "0" || row[3] == "1") << row[0];
    const bool census = !vertices[i][2].empty();
    EXPECT_EQ(row[4], !census ? "" : looped.count(row[0]) != 0 ? "1" : "0") << row[0];
    if (row[3] == "1" && census) {
      EXPECT_EQ(row[4], "1") << row[0];
    }
    if (i % step == 0) {
      EXPECT_EQ(row[5], std::to_string(plain_latin_transversals(read_squares_text(row[0])[0])));
    }
    symmetric += row[1] != "1";
    self += row[3] == "1";
    extended += row[4] == "1";
  }
  EXPECT_NE(err.find("\nClasses: " + std::to_string(symmetric) + " with a symmetry, " + std::to_string(self) +
                     " self-orthogonal, " + std::to_string(extended) + " extended self-orthogonal\n"),
            std::string::npos)
      << err;
}

// out_triples.tsv against a brute force: a row for every class with two
// mates or more, its two mates DLS orthogonal to the class's form, their
// distinct pairs the row's and the most that any two mates of the form
// (found by the dancing-links reference) have; rows by pairs descending,
// then class; the report's line the first row's.
void expect_triples_hold(const std::string& folder, const std::string& err) {
  std::vector<std::string> wanted;
  for (const std::vector<std::string>& row : rows_of(folder + "/out_graph_vertices.tsv"))
    if (!row[3].empty() && std::stoul(row[3]) >= 2) wanted.push_back(row[0]);
  const std::vector<std::vector<std::string>> rows = rows_of(folder + "/out_triples.tsv");
  ASSERT_EQ(split_lines(read_file(folder + "/out_triples.tsv")).at(0), "class\tmate_a\tmate_b\tpairs");
  ASSERT_EQ(rows.size(), wanted.size());
  auto pairs_of = [](const Square& a, const Square& b) {
    std::set<int> seen;
    for (int c = 0; c < 100; c++) seen.insert(a[c] * 10 + b[c]);
    return static_cast<int>(seen.size());
  };
  Exact_cover reference;
  std::set<std::string> classes;
  for (size_t i = 0; i < rows.size(); i++) {
    const std::vector<std::string>& row = rows[i];
    ASSERT_EQ(row.size(), 4u);
    classes.insert(row[0]);
    const Square form = read_squares_text(row[0])[0], a = read_squares_text(row[1])[0],
                 b = read_squares_text(row[2])[0];
    EXPECT_TRUE(plainly_dlk(a) && plainly_dlk(b) && orthogonal(form, a) && orthogonal(form, b) && a != b);
    EXPECT_EQ(std::to_string(pairs_of(a, b)), row[3]);
    MateList mates;
    reference.search_mate(form, mates);
    int best = 0;
    for (size_t x = 0; x < mates.size(); x++)
      for (size_t y = x + 1; y < mates.size(); y++) best = std::max(best, pairs_of(mates[x], mates[y]));
    EXPECT_EQ(std::to_string(best), row[3]) << row[0];
    if (i > 0) {
      const int before = std::stoi(rows[i - 1][3]), now = std::stoi(row[3]);
      EXPECT_TRUE(before > now || (before == now && rows[i - 1][0] < row[0]));
    }
  }
  EXPECT_EQ(classes, std::set<std::string>(wanted.begin(), wanted.end()));
  if (!rows.empty()) {
    EXPECT_NE(err.find("\nBest pseudo-triple: " + rows[0][3] + " pairs (class " + rows[0][0] + ")\n"),
              std::string::npos)
        << err;
  }
}

TEST(Graph, FilesDependOnTheClassesAlone) {
  // The fixture, and a database of randomly transformed and relabelled
  // copies of its squares (two of some, in another order): the same graph
  // files, byte for byte, on one worker and on two.
  const std::string dir = scratch_dir("graph_invariance");
  const std::vector<Square> squares = read_squares(data_path("odls_fixture.txt"));
  std::mt19937 rng(5);
  std::string db, copies;
  std::vector<Square> images;
  for (const Square& s : squares) {
    db += digits_of(s) + "\n";
    images.push_back(random_dls_image(s, rng));
    if (rng() % 4 == 0) images.push_back(random_dls_image(s, rng));
  }
  std::shuffle(images.begin(), images.end(), rng);
  for (const Square& s : images) copies += digits_of(s) + "\n";
  write_file(dir + "/db.txt", db);
  write_file(dir + "/copies.txt", copies);
  const RunResult a = run_in(dir, dravex_bin() + " -cog -j 2 -d a db.txt");
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(run_in(dir, dravex_bin() + " -cog -j 1 -d b copies.txt").code, 0);
  for (const char* file : {"out_graph_edges.tsv", "out_graph_vertices.tsv", "out_graph.graphml",
                           "out_structures.tsv", "out_classes.tsv", "out_triples.tsv"})
    EXPECT_TRUE(read_file(dir + "/a/" + file) == read_file(dir + "/b/" + file)) << file;
  expect_structures_by_brute_force(dir + "/a");
  expect_classes_hold(dir + "/a", a.err, 1);
  expect_triples_hold(dir + "/a", a.err);
}

TEST(Graph, AClosedGraphIsSymmetric) {
  // 2,000 Brown squares: after a closure to its end, class b has a mate in
  // class a for every edge a -> b, and every class has had its census.
  const std::string dir = scratch_dir("graph_closure");
  write_file(dir + "/db.txt", read_file(data_path("brown_dls_2k.txt")));
  const RunResult r = run_in(dir, dravex_bin() + " -c --closure -o -d out db.txt");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Closure ended after round "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": no class is new\n"), std::string::npos) << r.err;
  std::set<std::pair<std::string, std::string>> edges;
  for (const std::vector<std::string>& row : rows_of(dir + "/out/out_graph_edges.tsv"))
    edges.insert({row[0], row[1]});
  ASSERT_FALSE(edges.empty());
  for (const auto& [a, b] : edges) EXPECT_EQ(edges.count({b, a}), 1u) << a << " -> " << b;
  std::string reached;
  for (const std::vector<std::string>& row : rows_of(dir + "/out/out_graph_vertices.tsv")) {
    EXPECT_FALSE(row[2].empty()) << row[0] << " had no census";
    reached += row[0] + "\n";
  }
  // Every class reached, as a database: text blocks of the forms, sorted.
  std::string as_lines;
  for (const Square& s : read_squares(dir + "/out/out_closure_db.txt")) as_lines += digits_of(s) + "\n";
  EXPECT_EQ(as_lines, reached);
  expect_structures_by_brute_force(dir + "/out");
  expect_classes_hold(dir + "/out", r.err, 25);
  expect_triples_hold(dir + "/out", r.err);
  // Brown squares have a symmetry of order 2 at least.
  const std::vector<std::vector<std::string>> vertices = rows_of(dir + "/out/out_graph_vertices.tsv");
  const std::vector<std::vector<std::string>> classes = rows_of(dir + "/out/out_classes.tsv");
  for (size_t i = 0; i < classes.size(); i++)
    if (vertices[i][1] == "1") {
      EXPECT_NE(classes[i][1], "1") << classes[i][0];
    }
  EXPECT_EQ(journal_in(dir + "/out"), "") << "the rounds' journals are removed";

  // A census without -g into the folder, or a merge, leaves no file of the
  // graph or its closure behind.
  write_file(dir + "/small.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(dir, "cp -r out merged").code, 0);
  for (const char* k : {"1", "2"})
    ASSERT_EQ(run_in(dir, dravex_bin() + " -co --part " + std::string(k) + "/2 -d parts small.txt").code, 0);
  const RunResult census = run_in(dir, dravex_bin() + " -co -d out small.txt");
  const RunResult merge = run_in(dir, std::string(DRAVEX_MERGE_BIN) + " -d merged parts");
  for (const auto& [folder, run] : {std::pair{"out", census}, {"merged", merge}}) {
    ASSERT_EQ(run.code, 0) << run.err;
    for (const char* file :
         {"out_graph_edges.tsv", "out_graph_vertices.tsv", "out_graph.graphml", "out_structures.tsv",
          "out_classes.tsv", "out_triples.tsv", "out_closure_db.txt"}) {
      const std::string path = std::string(folder) + "/" + file;
      EXPECT_NE(run.err.find("Removed " + path + ": not a file of this census\n"), std::string::npos) << path;
      EXPECT_NE(access((dir + "/" + path).c_str(), F_OK), 0) << path;
    }
  }
}

TEST(Graph, AStoppedClosureResumesToTheSameFiles) {
  // The fixture's squares with mates: round 1 takes fewer squares than the
  // stop's count, round 2 more, so the stop comes in round 2.
  const std::string dir = scratch_dir("graph_closure_stop");
  write_file(dir + "/all.txt", read_file(data_path("odls_fixture.txt")));
  ASSERT_EQ(run_in(dir, dravex_bin() + " -co -d census all.txt").code, 0);
  write_file(dir + "/db.txt", read_file(dir + "/census/out_kf_2.txt") +
                                  read_file(dir + "/census/out_kf_4.txt") +
                                  read_file(dir + "/census/out_kf_6.txt"));
  const RunResult whole = run_in(dir, dravex_bin() + " -c --closure -o -d whole db.txt");
  ASSERT_EQ(whole.code, 0) << whole.err;
  ASSERT_NE(whole.err.find("Closure round 1: 62 classes taken"), std::string::npos) << whole.err;
  ASSERT_NE(whole.err.find("Closure round 2: 75 classes taken"), std::string::npos) << whole.err;

  Options options;
  options.count = options.output = options.graph = options.closure = options.dls_form = true;
  options.input = "db.txt";
  options.output_dir = "stopped";
  Census_config config;
  config.threads = 2;
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Stop stop;
  stop.after_squares(70);
  const int stopped = exit_status(run_options(options, config, stop));
  Stop again;
  const int resumed = exit_status(run_options(options, config, again));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(stopped, 130) << err;
  // The report is that of the database's census, complete once round 1
  // is: the run stopped in round 2 printed it, as the one resumed does.
  EXPECT_EQ(out, whole.out + whole.out);
  EXPECT_EQ(resumed, 0) << err;
  EXPECT_NE(err.find("Closure round 1: 62 classes taken"), std::string::npos) << err;
  EXPECT_NE(err.find("Resuming the census from "), std::string::npos) << err;
  EXPECT_TRUE(files_of(dir + "/stopped") == files_of(dir + "/whole"));
  EXPECT_EQ(journal_in(dir + "/stopped"), "");
}

}  // namespace
