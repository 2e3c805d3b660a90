// What this processor can run beyond the portable paths, probed once for
// every fast path of the program, so that all of them agree on it.  A
// build with DRAVEX_PORTABLE, or for a processor other than x86, has no
// fast path and reports none.
#pragma once

// Whether this build has the x86 fast paths at all (the census engine's
// AVX2 and AVX-512 kernels, the canonizer's SSSE3 steps): x86-64, not
// built with DRAVEX_PORTABLE.  Each runs only where cpu_features() says
// the processor can.
#if defined(__x86_64__) && !defined(DRAVEX_PORTABLE)
#define DRAVEX_X86_PATHS 1
#endif

struct Cpu_features {
  bool avx2 = false;          // the census engine's AVX2 path
  bool avx512 = false;        // the census engine's AVX-512 path (F, BW, VL, DQ and POPCNT)
  bool ssse3_popcnt = false;  // the canonizer's byte shuffles and counts
};

// The features of this processor, probed on the first call.
const Cpu_features& cpu_features();
