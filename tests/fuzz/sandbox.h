// What the fuzz targets that run the program share: a private folder to
// work in, removed when the fuzzer ends, with the program's streams
// silenced, and corpus folders named on the command line made absolute
// before the target moves into its folder (LLVMFuzzerInitialize, below).
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace fuzz_sandbox {

inline std::string& folder() {
  static std::string dir;
  return dir;
}

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

inline void remove_folder() {
  if (!folder().empty()) ::nftw(folder().c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Corpus folders and files given by relative paths would be looked for in
// the private folder: they become absolute here, before any input runs.
inline void absolute_paths(int* argc, char*** argv) {
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return;
  for (int i = 1; i < *argc; i++) {
    const std::string arg = (*argv)[i];
    if (arg.empty() || arg[0] == '-' || arg[0] == '/') continue;
    (*argv)[i] = strdup((std::string(here) + "/" + arg).c_str());
  }
}

// Moves into a new private folder (removed at exit) and silences the
// program's streams: its report and warnings would drown the fuzzer's own
// output.
struct Setup {
  Setup() {
    char dir[] = "/tmp/dravex_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
    folder() = dir;
    std::atexit(remove_folder);
    std::cout.rdbuf(sink.rdbuf());
    std::cerr.rdbuf(sink.rdbuf());
  }
  std::ostringstream sink;
};

}  // namespace fuzz_sandbox

// libFuzzer's start: the corpus paths made absolute.  Each target that
// runs in the sandbox includes this header once, in its one source.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_sandbox::absolute_paths(argc, argv);
  return 0;
}
