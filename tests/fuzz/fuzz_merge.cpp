// libFuzzer target: dravex-merge of two shards, one file of the first of
// them taken from the input and the shard sealed again with the file's
// size and hash and an index of one block, as a forger would, so that the
// fuzzer reaches the rows, entries and forms rather than the hashes.  The
// input is a byte that chooses the file (its low bits) and the number of
// segments (the next), then the file's bytes.  The database is two DLS
// with a mate each and a Latin square that is not diagonal, in two parts.
// Merges must end normally: merged (0) or refused with one line (4); and
// a merge that succeeds must have written nothing that is not of the
// database: every mate listed is a DLS orthogonal to its square.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../shard_forgery.h"
#include "dravex.h"
#include "merge.h"
#include "sandbox.h"
#include "shards.h"

namespace {

// Two DLS with a mate each, and the addition table modulo 10.
std::string database_text() {
  std::string text =
      "0123456789520978146395718643027864925130895034267136952170484317608295678253091420461938571438079526\n"
      "0123456789120457986350163982479358217406463578092184691325707890645132294780361565710243983782961054"
      "\n";
  for (int r = 0; r < por; r++)
    for (int c = 0; c < por; c++) text += static_cast<char>('0' + (r + c) % por);
  return text + "\n";
}

const char* const part_files[] = {"out_census.tsv", "out_ortogon.txt", "out_kf_mates.txt"};

// The shards of the census of the database in two parts, in parts/.
void make_shards() {
  shard_forgery::put_file("db.txt", database_text());
  for (uint64_t k = 1; k <= 2; k++) {
    Options options;
    options.count = options.output = true;
    options.input = "db.txt";
    options.output_dir = "parts";
    options.part = Part{k - 1, 2};
    Census_config config;
    config.threads = 1;
    Stop stop;
    if (run_options(options, config, stop) != Exit::done) std::abort();
  }
}

// Every mate in a merged out_ortogon.txt is a DLS orthogonal to its square.
bool mates_orthogonal(const std::string& ortogon) {
  std::vector<Square> squares;
  Square s{};
  int n = 0;
  Square dls{};
  for (size_t at = 0; at < ortogon.size(); at++) {
    if (ortogon.compare(at, 4, "DLK(") == 0) {
      at = ortogon.find('\n', at);
      if (at == std::string::npos) return false;
      n = 0;
      squares.clear();
      continue;
    }
    if (ortogon.compare(at, 5, "mate#") == 0) {
      at = ortogon.find('\n', at);
      if (at == std::string::npos) return false;
      continue;
    }
    const char c = ortogon[at];
    if (c < '0' || c > '9') continue;
    s[n++] = static_cast<uint8_t>(c - '0');
    if (n == raz) {
      n = 0;
      if (squares.empty())
        dls = s;
      else if (!is_dlk(s) || !are_orthogonal(dls, s))
        return false;
      squares.push_back(s);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_sandbox::Setup setup;
  static const bool made = (make_shards(), true);
  (void)made;
  if (size < 1 || size > 8192) return 0;
  const char* file = part_files[data[0] % 3];
  const uint64_t segments = 1 + (data[0] >> 2) % 3;
  if (std::system("rm -rf fuzzed out && mkdir fuzzed && cp -r parts/part-1-of-2 parts/part-2-of-2 fuzzed") !=
      0)
    std::abort();
  shard_forgery::put_file(std::string("fuzzed/part-1-of-2/") + file,
                          std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!shard_forgery::reseal("fuzzed/part-1-of-2")) std::abort();

  Merge_output out;
  out.report = [](const std::string&) {};
  out.after_file = [](const std::string&, const std::string&) {};
  out.threads = 2;
  out.segments = segments;
  const Result_folder output("out");
  Stop stop;
  std::string why;
  const int code = exit_status(merge_shards({"fuzzed"}, output, stop, out, why));
  if (code != 0 && code != 4) std::abort();
  if (code == 4 && (why.empty() || why.find('\n') != std::string::npos)) std::abort();
  if (code == 0 && !mates_orthogonal(shard_forgery::file_bytes("out/out_ortogon.txt"))) {
    std::fprintf(stderr, "fuzz_merge: a merge listed a mate that is not orthogonal to its square\n");
    std::abort();
  }
  setup.sink.str("");
  return 0;
}
