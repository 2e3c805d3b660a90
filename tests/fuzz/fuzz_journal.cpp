// libFuzzer target: a census resumed from a fuzzed journal.  The input is
// records, each a position (4 bytes), a transversal count (4 bytes), a
// number of mates (1 byte) and the mates' cells (100 bytes each), framed
// as the census frames them, so that the fuzzer reaches the records'
// contents rather than their checksums; bytes left over go to the journal
// as they are, a torn record.  The database is two DLS with a mate each
// and a Latin square that is not diagonal.  Runs must end normally, with
// exit code 0, whatever the journal says; and every run must have read
// the journal (it has this census's header), or the target tests nothing:
// it then stops at once, loudly.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "dravex.h"
#include "journal.h"
#include "sandbox.h"

namespace {

Square square_of(const char* digits) {
  Square s;
  for (int i = 0; i < raz; i++) s[i] = static_cast<uint8_t>(digits[i] - '0');
  return s;
}

const SquareSet& database() {
  static const SquareSet set = [] {
    SquareSet s;
    s.insert(
        square_of("012345678952097814639571864302786492513089503426713695217048431760829567825309142046193857"
                  "1438079526"));
    s.insert(
        square_of("012345678912045798635016398247935821740646357809218469132570789064513229478036156571024398"
                  "3782961054"));
    Square cyclic;
    for (int r = 0; r < por; r++)
      for (int c = 0; c < por; c++) cyclic[por * r + c] = static_cast<uint8_t>((r + c) % por);
    s.insert(cyclic);
    s.size();
    return s;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_sandbox::Setup setup;
  if (size > 4096) return 0;
  // The header of this census's journal, as a journal opened afresh
  // writes it.
  // The census looks for its journal under this name alone.
  static const std::string name = journal_file_name(journal_key(database(), max_trans));
  std::string journal;
  {
    ::unlink(name.c_str());
    Census_journal fresh;
    std::string note;
    fresh.open(
        name, journal_key(database(), max_trans), 3, [](Journal_record&) { return true; }, note);
  }
  {
    std::ifstream in(name, std::ios::binary);
    journal.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (end - p >= 9) {
    uint32_t position;
    int32_t transversals;
    std::memcpy(&position, p, 4);
    std::memcpy(&transversals, p + 4, 4);
    const size_t mates = static_cast<uint8_t>(p[8]);
    if (static_cast<size_t>(end - p - 9) < mates * raz) break;
    MateList list(mates);
    for (size_t m = 0; m < mates; m++) std::memcpy(list[m].data(), p + 9 + m * raz, raz);
    encode_record(position, transversals, list, journal);
    p += 9 + mates * raz;
  }
  journal.append(p, static_cast<size_t>(end - p));
  std::ofstream(name, std::ios::binary | std::ios::trunc) << journal;
  ::chmod(name.c_str(), 0600);

  Options options;
  options.count = options.output = true;
  Census_config config;
  config.threads = 1;
  setup.sink.str("");
  Stop stop;
  if (run_census_phases(database(), options, config, stop) != Exit::done) std::abort();
  if (setup.sink.str().find("Resuming the census from " + name + ": ") == std::string::npos) {
    std::fprintf(stderr, "fuzz_journal: the census did not read the journal %s; the target tests nothing\n",
                 name.c_str());
    std::abort();
  }
  setup.sink.str("");
  return 0;
}
