// Squares per second through the mate search (transversals, then mates) and
// through the transversal search alone, for the census's engine (bit sets)
// and the dancing-links reference, side by side on the same squares.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_data.h"
#include "bit_cover.h"
#include "exact_cover.h"

namespace {

template <class Engine>
void run(benchmark::State& state, const char* file, bool mates) {
  std::vector<Square> squares = bench_squares(file);
  std::unique_ptr<Engine> engine(new Engine);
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

const char* const random_set = "random_dls_2k.txt";
const char* const brown_set = "brown_dls_2k.txt";

void BM_search_mate_random(benchmark::State& s) { run<Bit_cover>(s, random_set, true); }
void BM_search_mate_brown(benchmark::State& s) { run<Bit_cover>(s, brown_set, true); }
void BM_search_trans_random(benchmark::State& s) { run<Bit_cover>(s, random_set, false); }
void BM_search_trans_brown(benchmark::State& s) { run<Bit_cover>(s, brown_set, false); }
void BM_dlx_search_mate_random(benchmark::State& s) { run<Exact_cover>(s, random_set, true); }
void BM_dlx_search_mate_brown(benchmark::State& s) { run<Exact_cover>(s, brown_set, true); }
void BM_dlx_search_trans_random(benchmark::State& s) { run<Exact_cover>(s, random_set, false); }
void BM_dlx_search_trans_brown(benchmark::State& s) { run<Exact_cover>(s, brown_set, false); }

}  // namespace

BENCHMARK(BM_search_mate_random)->MinTime(2.0);
BENCHMARK(BM_dlx_search_mate_random)->MinTime(2.0);
BENCHMARK(BM_search_mate_brown)->MinTime(2.0);
BENCHMARK(BM_dlx_search_mate_brown)->MinTime(2.0);
BENCHMARK(BM_search_trans_random)->MinTime(2.0);
BENCHMARK(BM_dlx_search_trans_random)->MinTime(2.0);
BENCHMARK(BM_search_trans_brown)->MinTime(2.0);
BENCHMARK(BM_dlx_search_trans_brown)->MinTime(2.0);
BENCHMARK_MAIN();
