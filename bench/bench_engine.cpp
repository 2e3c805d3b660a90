// Squares per second through the mate search (transversals, then mates).
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_data.h"
#include "exact_cover.h"

namespace {

void run(benchmark::State& state, const char* file, bool mates) {
  std::vector<Square> squares = bench_squares(file);
  auto engine = std::make_unique<Exact_cover>();
  MateList list;
  size_t i = 0;
  for (auto _ : state) {
    const Square& s = squares[i];
    if (++i == squares.size()) i = 0;
    if (mates) {
      list.clear();
      engine->search_mate(s, list);
      benchmark::DoNotOptimize(list.data());
    } else {
      benchmark::DoNotOptimize(engine->search_trans(s));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_search_mate_random(benchmark::State& state) { run(state, "random_dls_2k.txt", true); }
void BM_search_mate_brown(benchmark::State& state) { run(state, "brown_dls_2k.txt", true); }
void BM_search_trans_random(benchmark::State& state) { run(state, "random_dls_2k.txt", false); }
void BM_search_trans_brown(benchmark::State& state) { run(state, "brown_dls_2k.txt", false); }

}  // namespace

BENCHMARK(BM_search_mate_random)->MinTime(2.0);
BENCHMARK(BM_search_mate_brown)->MinTime(2.0);
BENCHMARK(BM_search_trans_random)->MinTime(2.0);
BENCHMARK(BM_search_trans_brown)->MinTime(2.0);
BENCHMARK_MAIN();
