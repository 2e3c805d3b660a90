// Squares per second through the census of one square (its mates found,
// then each canonized, as a worker does it), through the mate search alone
// and through the transversal search alone: for every path of the census
// engine this processor has and for the dancing-links reference, side by
// side on the same squares.  Named what/set/engine, e.g. census/random/avx512
// and census/random/dlx.
//
// Beside the timings, the engine's work a square (halves built, mate-search
// nodes, live transversals tested against a chosen one): deterministic
// counts, so a change in the work shows without timing noise.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "bench_data.h"
#include "bit_cover.h"
#include "exact_cover.h"
#include "kanon.h"

namespace {

enum class What { census, mates, trans };

template <class Engine>
void run(benchmark::State& state, Engine& engine, const std::vector<Square>& squares, What what) {
  Kanonizator_lk kanonizator;
  MateList list;
  Square form;
  size_t i = 0;
  for (auto _ : state) {
    const Square& s = squares[i];
    if (++i == squares.size()) i = 0;
    if (what == What::trans) {
      benchmark::DoNotOptimize(engine.search_trans(s));
      continue;
    }
    list.clear();
    engine.search_mate(s, list);
    if (what == What::census)
      for (const Square& m : list) kanonizator.kanon(m, form);
    benchmark::DoNotOptimize(list.data());
    benchmark::DoNotOptimize(form.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The work counters of one pass over squares, a square; the pass runs once
// for each set and search, however often the benchmark is called.
void count_work(benchmark::State& state, const std::vector<Square>& squares, Bit_cover::Paths path,
                What what) {
  static std::map<std::pair<const Square*, What>, Bit_cover::Work> done;
  auto [at, fresh] = done.try_emplace({squares.data(), what});
  if (fresh) {
    auto engine = std::make_unique<Bit_cover>(Bit_cover::max_trans, path);
    MateList list;
    for (const Square& s : squares) {
      list.clear();
      if (what == What::trans)
        engine->search_trans(s);
      else
        engine->search_mate(s, list);
    }
    at->second = engine->work();
  }
  const double n = static_cast<double>(squares.size());
  state.counters["halves"] = static_cast<double>(at->second.halves) / n;
  state.counters["mate_nodes"] = static_cast<double>(at->second.mate_nodes) / n;
  state.counters["filtered"] = static_cast<double>(at->second.filtered) / n;
}

// The squares of a file of tests/data, read once.
const std::vector<Square>& squares_of(const char* file) {
  static std::map<std::string, std::vector<Square>> read;
  auto [at, fresh] = read.try_emplace(file);
  if (fresh) at->second = bench_squares(file);
  return at->second;
}

const char* path_name(Bit_cover::Paths p) {
  switch (p) {
    case Bit_cover::Paths::avx512: return "avx512";
    case Bit_cover::Paths::avx2: return "avx2";
    default: return "portable";
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static const std::pair<const char*, const char*> sets[] = {{"random", "random_dls_2k.txt"},
                                                             {"brown", "brown_dls_2k.txt"}};
  static const std::pair<const char*, What> whats[] = {
      {"census", What::census}, {"mates", What::mates}, {"trans", What::trans}};
  for (const auto& [what_name, what] : whats)
    for (const auto& [set_name, file] : sets) {
      const std::string prefix = std::string(what_name) + "/" + set_name + "/";
      const char* data = file;
      const What w = what;
      for (Bit_cover::Paths p :
           {Bit_cover::Paths::avx512, Bit_cover::Paths::avx2, Bit_cover::Paths::portable}) {
        if (!Bit_cover::has_path(p)) continue;
        benchmark::RegisterBenchmark((prefix + path_name(p)).c_str(), [data, w, p](benchmark::State& state) {
          const std::vector<Square>& squares = squares_of(data);
          auto engine = std::make_unique<Bit_cover>(Bit_cover::max_trans, p);
          run(state, *engine, squares, w);
          count_work(state, squares, p, w);
        })->MinTime(2.0);
      }
      benchmark::RegisterBenchmark((prefix + "dlx").c_str(), [data, w](benchmark::State& state) {
        const std::vector<Square>& squares = squares_of(data);
        auto engine = std::make_unique<Exact_cover>();
        run(state, *engine, squares, w);
      })->MinTime(2.0);
    }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
