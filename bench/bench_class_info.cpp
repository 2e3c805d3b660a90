// What a class is, a square a step: its transversals as a Latin square
// alone, and all of class_info (form and automorphisms, self-orthogonality,
// transversals), on random DLS and on transversal-rich ones.
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "class_info.h"

namespace {

const std::vector<Square> random_set = bench_squares("random_dls_2k.txt");
const std::vector<Square> brown_set = bench_squares("brown_dls_2k.txt");

void run(benchmark::State& state, const std::vector<Square>& squares, bool whole) {
  Dls_canonizer canonizer;
  Square form;
  size_t i = 0;
  for (auto _ : state) {
    if (whole)
      benchmark::DoNotOptimize(class_info(squares[i], canonizer, form).all_transversals);
    else
      benchmark::DoNotOptimize(latin_transversals(squares[i]));
    if (++i == squares.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_latin_transversals_random(benchmark::State& s) { run(s, random_set, false); }
void BM_latin_transversals_brown(benchmark::State& s) { run(s, brown_set, false); }
void BM_class_info_random(benchmark::State& s) { run(s, random_set, true); }
void BM_class_info_brown(benchmark::State& s) { run(s, brown_set, true); }

BENCHMARK(BM_latin_transversals_random);
BENCHMARK(BM_latin_transversals_brown);
BENCHMARK(BM_class_info_random);
BENCHMARK(BM_class_info_brown);

}  // namespace

BENCHMARK_MAIN();
