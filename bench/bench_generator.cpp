// Squares a second from dravex-gen's generator: any DLS, Brown squares and
// DLS with a symmetry.
#include <benchmark/benchmark.h>

#include "generator.h"

namespace {

void run(benchmark::State& state, Square_generator generator) {
  for (auto _ : state) {
    Square s = generator.next();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_generate_dls(benchmark::State& s) { run(s, Square_generator(1, false)); }
void BM_generate_brown(benchmark::State& s) { run(s, Square_generator(1, true)); }
// Horizontally symmetric DLS (what Brown squares are, without their row
// pairs), through the general symmetry.
void BM_generate_symmetric(benchmark::State& s) {
  Square_symmetry symmetry;
  Square_symmetry::parse("0123456789:9876543210:9876543210", symmetry);
  run(s, Square_generator(1, symmetry));
}

BENCHMARK(BM_generate_dls);
BENCHMARK(BM_generate_brown);
BENCHMARK(BM_generate_symmetric);

}  // namespace

BENCHMARK_MAIN();
