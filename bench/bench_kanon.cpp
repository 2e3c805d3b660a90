// Canonizations per second, over the mates of the fixture squares and over
// random diagonal Latin squares.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_data.h"
#include "exact_cover.h"
#include "kanon.h"

namespace {

// Gathers the mates of both files in one list, which is not cleared between searches; kanon is
// later timed on these mates, not on the squares read.
std::vector<Square> fixture_mates() {
  auto engine = std::make_unique<Exact_cover>();
  MateList mates;
  for (const Square& s : bench_squares("odls_fixture.txt")) engine->search_mate(s, mates);
  for (const Square& s : bench_squares("brown_dls_2k.txt")) engine->search_mate(s, mates);
  return mates;
}

void run(benchmark::State& state, const std::vector<Square>& squares) {
  Kanonizator_lk k;
  Square out;
  size_t i = 0;
  for (auto _ : state) {
    k.kanon(squares[i], out);
    benchmark::DoNotOptimize(out.data());
    // Wraps after the last square, so an iteration count above the set's size repeats squares; an
    // empty set would already have failed at squares[i].
    if (++i == squares.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_kanon_mates(benchmark::State& state) {
  // Static because the library may call this function several times while settling the iteration
  // count: the mate search runs once, on the first call, and before the timed loop.
  static const std::vector<Square> mates = fixture_mates();
  run(state, mates);
}

void BM_kanon_random(benchmark::State& state) {
  static const std::vector<Square> squares = bench_squares("random_dls_2k.txt");
  run(state, squares);
}

}  // namespace

BENCHMARK(BM_kanon_mates)->MinTime(2.0);
BENCHMARK(BM_kanon_random)->MinTime(2.0);
BENCHMARK_MAIN();
