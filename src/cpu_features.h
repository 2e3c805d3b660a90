// What this processor can run beyond the plain paths, probed once for
// every fast path of the program, so that all of them agree on it.  A
// build with DRAVEX_PORTABLE, or for a processor other than x86, has no
// fast path and reports none.
#pragma once

struct Cpu_features {
  bool avx2 = false;          // the census engine's AVX2 path
  bool avx512 = false;        // the census engine's AVX-512 path (F, BW, VL, DQ and POPCNT)
  bool ssse3_popcnt = false;  // the canonizer's byte shuffles and counts
};

// The features of this processor, probed on the first call.
const Cpu_features& cpu_features();
