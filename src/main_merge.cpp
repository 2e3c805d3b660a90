// dravex-merge: the shards of a census taken in parts (dravex -co --part
// K/N) as the result files of one census of the whole database, byte for
// byte those dravex -co writes, and its report.
#include <unistd.h>

#include <ctime>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "census.h"
#include "merge.h"
#include "options.h"
#include "result_files.h"
#include "result_folder.h"
#include "safe_file.h"
#include "shards.h"
#include "store.h"

namespace {

const std::vector<Option_row> option_rows = {
    {'d', true, "output-dir", true,
     " -d DIR, --output-dir=DIR : write the result files into DIR (created if missing; default: here)"},
    {0, false, nullptr, false,
     " SHARD... : shard folders (part-K-of-N, as dravex -co --part K/N -d DIR writes them into DIR), or "
     "folders that hold them; every part of one census, once"},
    {'S', false, "store", true,
     " --store FILE : keep every square's result in the SQLite store FILE (default: "
     "DIR/dravex-store.sqlite)"},
    {'N', false, "no-store", false, " --no-store : keep no store"},
    {'h', true, "help", false, " -h, --help : print this text and exit"},
    {'V', false, "version", false, " --version : print the program's name and version and exit"},
};

const std::string usage = usage_from("dravex-merge [-d DIR] SHARD...\n", option_rows);

Exit merge(int argc, char** argv, Stop& stop) {
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  const std::string command_line = command_line_of(argc, argv);
  std::string output_dir, store_path;
  bool no_store = false;
  Exit code = Exit::done;
  const int first = parse_options(argc, argv, option_rows, [&](int opt, const char* argument) {
    switch (opt) {
      case 'd': output_dir = argument; return true;
      case 'S': store_path = argument; return true;
      case 'N': no_store = true; return true;
      case 'h': code = answer_on_stdout(usage); return false;
      case 'V': code = answer_on_stdout("dravex-merge " DRAVEX_VERSION "\n"); return false;
      default:
        std::cerr << usage;
        code = Exit::usage;
        return false;
    }
  });
  if (first < 0) return code;
  if (first == argc) {
    std::cerr << "dravex-merge needs the shards to merge\n" << usage;
    return Exit::usage;
  }
  if (no_store && !store_path.empty()) {
    std::cerr << "Options --store and --no-store cannot be combined\n" << usage;
    return Exit::usage;
  }
  const std::vector<std::string> folders(argv + first, argv + argc);
  const Result_folder output(output_dir);
  Merge_output out;
  // The shards' results go into the store of the output folder, or the
  // one named: a file that is there and is not a store is refused before
  // anything is written; a new one is made once the shards are found
  // whole; one that cannot be used costs the merge nothing.
  Census_store store;
  if (!no_store && store_path.empty()) store_path = output.path(store_file_name);
  auto say = [](const std::string& line) { std::cerr << line << std::endl; };
  bool opened = false;
  if (!no_store && ::access(store_path.c_str(), F_OK) == 0) {
    std::string why;
    const Census_store::Opened o = store.open(store_path, say, why);
    if (o == Census_store::Opened::refused) {
      std::cerr << why << std::endl;
      return Exit::failed;
    }
    if (o == Census_store::Opened::unusable) std::cerr << why << "; the merge runs without it" << std::endl;
    opened = o == Census_store::Opened::open;
    if (!opened) no_store = true;
  }
  // A store this merge made goes again if the merge fails: it holds rows
  // of shards that were refused.
  bool made = false;
  if (!no_store)
    out.store = [&]() -> Census_store* {
      if (opened) return &store;
      std::string why;
      if (store.open(store_path, say, why) == Census_store::Opened::open) return made = true, &store;
      std::cerr << why << "; the merge runs without it" << std::endl;
      return nullptr;
    };
  out.report = [](const std::string& report) { std::cout << report << std::flush; };
  out.after_file = tell_file_written;
  out.threads = usable_threads();
  // A merge knows its parts, not how they had their squares.
  out.manifest = [&] {
    Census_manifest m = Census_manifest::of_run("dravex-merge", command_line, started);
    m.counts = false;
    return m;
  };
  std::string why;
  const Exit result = merge_shards(folders, output, stop, out, why);
  if (!why.empty()) std::cerr << why << std::endl;
  if (result != Exit::done && made) store.close(true);
  if (result == Exit::done && store.failed()) {
    std::cerr << store.failure() << std::endl;
    return Exit::failed;
  }
  if (result == Exit::done && !std::cout) {
    std::cerr << "write error: " << reason_of(EIO) << std::endl;
    return Exit::failed;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  raise_open_file_limit();
  // SIGINT and SIGTERM end a merge cleanly: nothing of it is left.
  Stop stop;
  install_stop_handlers(stop);
  try {
    return exit_status(merge(argc, argv, stop));
  } catch (const std::bad_alloc&) {
    std::cerr << "Out of memory" << std::endl;
    return exit_status(Exit::out_of_memory);
  }
}
