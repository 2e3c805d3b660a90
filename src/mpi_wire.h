// The messages of dravex-mpi's census as bytes, apart from MPI, so that
// they can be built, checked and tested without it.  Numbers travel in the
// byte order of the machine, as in the journal: the ranks of a job share
// one kind of processor.
//
//   hello   rank -> 0   its processors, the program's version, the
//                       fingerprint of its build and its command line
//   start   0 -> rank   transversal limit, the rank's workers, the chunk size
//   chunk   0 -> rank   squares, each its position and its 100 cells
//   report  rank -> 0   a head (squares wanted, final state, the size of
//                       the records), then records in the journal's encoding
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvio.h"

struct Wire_start {
  int32_t trans_limit = 0;
  uint32_t workers = 0;
  uint32_t chunk = 0;
};

constexpr size_t wire_start_bytes = 12;

std::string encode_start(const Wire_start& start);
// False unless data is one whole start with a limit, workers and a chunk
// of at least 1.
bool decode_start(const char* data, size_t size, Wire_start& start);

// One square of a chunk.
struct Wire_square {
  uint64_t position = 0;
  Square square{};
};

constexpr size_t wire_square_bytes = sizeof(uint64_t) + raz;

// Appends one square to a chunk.
void append_square(std::string& chunk, uint64_t position, const Square& square);
// The squares of a chunk, appended to squares.  False, and none taken,
// unless the chunk is whole squares of cells 0..9.
bool decode_chunk(const char* data, size_t size, std::vector<Wire_square>& squares);

// A report's fixed part.
struct Wire_report_head {
  uint32_t want = 0;          // squares wanted; each report that wants some gets one chunk
  int32_t final_state = -1;   // -1: more reports follow; 0: the last; > 0: the last, stopped by this signal
  uint32_t record_bytes = 0;  // the records, in the journal's encoding
};

constexpr size_t wire_report_head_bytes = 12;

// A report of its head (the size taken from records) and records, into out.
void encode_report(uint32_t want, int32_t final_state, const std::string& records, std::string& out);

// A report checked and taken apart: records points into the message.
struct Wire_report {
  Wire_report_head head;
  const char* records = nullptr;
};

// False unless data is one whole report: its head's size that of what
// follows, its final state -1, 0 or a signal (1..64).  The records
// themselves are checked as they are taken.
bool decode_report(const char* data, size_t size, Wire_report& report);

// A rank's hello: what rank 0 must know of it before the census.
struct Wire_hello {
  uint32_t threads = 0;      // the processors it may use
  uint64_t fingerprint = 0;  // census_fingerprint() of its build
  std::string version;       // the program's version
  std::string command_line;  // its arguments, each ended by a NUL
};

std::string encode_hello(const Wire_hello& hello);
// False unless data is one whole hello.  A hello that ends after the
// version, as builds before the command line was added send it, is whole,
// without a command line: such a rank is then refused for its build.
bool decode_hello(const char* data, size_t size, Wire_hello& hello);

// The census of a sorted database file that every rank reads itself:
//   survey     0 -> rank   the file's path; the rank checks its slices
//                          (square_file.h): rank, rank + ranks, ...
//   surveyed   rank -> 0   the squares it found and the hashes of its
//                          slices, or why one failed
//   share      0 -> rank   the census: limit, workers, squares, hash,
//                          layout, the database's and the output's paths
//   restored   rank -> 0   the positions its journal held, as ranges
//   chunk      0 -> rank   ranges of positions (none: no more)
//   report     rank -> 0   as above, its records a tally
struct Wire_range {
  uint64_t first = 0, count = 0;
};

constexpr size_t wire_range_bytes = 16;

void append_range(std::string& out, const Wire_range& range);
// The ranges of data, appended to ranges: false, and none taken, unless
// data is whole ranges of 1 square or more that end by 2^64.
bool decode_ranges(const char* data, size_t size, std::vector<Wire_range>& ranges);

struct Wire_surveyed {
  bool ok = false;
  uint64_t squares = 0;
  std::string why;               // when not ok
  std::vector<uint64_t> hashes;  // when ok: its slices', in order
  uint64_t sum = 0;              // when ok: its squares' square_at
};

std::string encode_surveyed(const Wire_surveyed& surveyed);
bool decode_surveyed(const char* data, size_t size, Wire_surveyed& surveyed);

struct Wire_share {
  int32_t trans_limit = 0;
  uint32_t workers = 0;
  uint64_t squares = 0;
  uint64_t database = 0;  // the hash of the slices (database_hash)
  bool lines = false;     // the shard's databases one square a line
  std::string input, output;
  // Journals of this census by a job of another number of ranks, for this
  // rank to take over.
  std::vector<std::string> adopt;
};

std::string encode_share(const Wire_share& share);
// False unless data is one whole share with a limit, workers and squares
// of at least 1.
bool decode_share(const char* data, size_t size, Wire_share& share);

// A square worth a line on rank 0: not a DLS, or above the limit.
struct Wire_note {
  uint64_t position = 0;
  int32_t transversals = 0;
};

// What a rank did since its last tally.
struct Wire_tally {
  uint64_t done = 0;                     // squares finished
  uint64_t transversals = 0, mates = 0;  // theirs, and with the first those of the restored
  int32_t shard = 0;                     // 0: not held yet; 1: held; 2: could not be;
                                         // 3: the database changed under the census
  // With it: the square_at of every square of the rank's share, as
  // its census took them (square_file.h).
  uint64_t taken = 0;
  std::vector<Wire_note> notes;
};

// Appends the tally to out.
void encode_tally(const Wire_tally& tally, std::string& out);
bool decode_tally(const char* data, size_t size, Wire_tally& tally);
