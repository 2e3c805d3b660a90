// Canonical forms of DLS a second, the fast way and the straightforward
// way, on random DLS and on transversal-rich ones.
#include <benchmark/benchmark.h>

#include "bench_data.h"
#include "dls_form.h"

namespace {

// Loaded during static initialization, before main, so both files are read even when a filter
// selects a single benchmark.
const std::vector<Square> random_set = bench_squares("random_dls_2k.txt");
const std::vector<Square> brown_set = bench_squares("brown_dls_2k.txt");

// Needs a non-empty set: squares[i] is read before i is compared with the size.
void run(benchmark::State& state, const std::vector<Square>& squares, bool fast) {
  // Built once outside the timed loop, so its construction is not counted in the time per square.
  Dls_canonizer canonizer;
  Square out;
  size_t i = 0;
  for (auto _ : state) {
    if (fast)
      canonizer.form(squares[i], out);
    else
      out = dls_form_reference(squares[i]);
    benchmark::DoNotOptimize(out.data());
    // Cycles through the set: with 3 squares, i runs 0, 1, 2, 0.
    if (++i == squares.size()) i = 0;
  }
  // One square an iteration, so items per second are squares per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_dls_form_random(benchmark::State& s) { run(s, random_set, true); }
void BM_dls_form_brown(benchmark::State& s) { run(s, brown_set, true); }
void BM_dls_form_reference_random(benchmark::State& s) { run(s, random_set, false); }
void BM_dls_form_reference_brown(benchmark::State& s) { run(s, brown_set, false); }

BENCHMARK(BM_dls_form_random);
BENCHMARK(BM_dls_form_brown);
BENCHMARK(BM_dls_form_reference_random);
BENCHMARK(BM_dls_form_reference_brown);

}  // namespace

BENCHMARK_MAIN();
