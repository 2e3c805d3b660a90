/*
 * Probes the processor once, in a function-local static that C++ initializes thread-safely; where
 * the probe is compiled out, the flags keep their false defaults.
 */
#include "cpu_features.h"

const Cpu_features& cpu_features() {
  static const Cpu_features features = [] {
    Cpu_features f;
#if (defined(__x86_64__) || defined(__i386__)) && !defined(DRAVEX_PORTABLE)
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
    // One flag stands for all five features, so AVX-512F alone leaves it false.
    f.avx512 = __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vl") != 0 && __builtin_cpu_supports("avx512dq") != 0 &&
               __builtin_cpu_supports("popcnt") != 0;
    f.ssse3_popcnt = __builtin_cpu_supports("ssse3") != 0 && __builtin_cpu_supports("popcnt") != 0;
#endif
    return f;
  }();
  return features;
}
