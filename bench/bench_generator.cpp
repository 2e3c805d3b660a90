// Squares a second from dravex-gen's generator, any DLS and Brown squares.
#include <benchmark/benchmark.h>

#include "generator.h"

namespace {

void run(benchmark::State& state, bool brown) {
  Square_generator generator(1, brown);
  for (auto _ : state) {
    Square s = generator.next();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_generate_dls(benchmark::State& s) { run(s, false); }
void BM_generate_brown(benchmark::State& s) { run(s, true); }

BENCHMARK(BM_generate_dls);
BENCHMARK(BM_generate_brown);

}  // namespace

BENCHMARK_MAIN();
