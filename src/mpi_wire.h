// The messages of dravex-mpi's census as bytes, apart from MPI, so that
// they can be built, checked and tested without it.  Numbers travel in the
// byte order of the machine, as in the journal: the ranks of a job share
// one kind of processor.
//
//   start   0 -> rank   transversal limit, the rank's workers, the chunk size
//   chunk   0 -> rank   squares, each its position and its 100 cells
//   report  rank -> 0   a head (squares wanted, final state, the sizes of
//                       what follows), records in the journal's encoding,
//                       then the canonical forms of their mates, 100 bytes each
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
  uint32_t position = 0;
  Square square{};
};

constexpr size_t wire_square_bytes = sizeof(uint32_t) + raz;

// Appends one square to a chunk.
void append_square(std::string& chunk, uint32_t position, const Square& square);
// The squares of a chunk, appended to squares.  False, and none taken,
// unless the chunk is whole squares of cells 0..9.
bool decode_chunk(const char* data, size_t size, std::vector<Wire_square>& squares);

// A report's fixed part.
struct Wire_report_head {
  uint32_t want = 0;          // squares wanted; each report that wants some gets one chunk
  int32_t final_state = -1;   // -1: more reports follow; 0: the last; > 0: the last, stopped by this signal
  uint32_t record_bytes = 0;  // the records, in the journal's encoding
  uint32_t forms = 0;         // canonical forms of the records' mates
};

constexpr size_t wire_report_head_bytes = 16;

// A report of head (its sizes taken from records and forms) into out.
void encode_report(uint32_t want, int32_t final_state, const std::string& records,
                   const std::vector<Square>& forms, std::string& out);

// A report checked and taken apart: records points into the message.
struct Wire_report {
  Wire_report_head head;
  const char* records = nullptr;
  std::vector<Square> forms;
};

// False unless data is one whole report: its head's sizes those of what
// follows, its final state -1, 0 or a signal (1..64), its forms of cells
// 0..9.  The records themselves are checked as they are taken.
bool decode_report(const char* data, size_t size, Wire_report& report);
