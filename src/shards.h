// A census taken in parts, each part's results kept as a shard.  `dravex
// -co --part K/N` takes the census of the squares at positions K, K + N,
// K + 2N, ... (from 1) of the sorted database, and writes its shard into
// the folder part-K-of-N (a rank of a dravex-mpi job, the share it took,
// into rank-K-of-N):
//   out_census.tsv    its rows, with their positions in the whole database
//   out_ortogon.txt   its DLS with their mates, as a census writes them
//   out_kf_mates.txt  the distinct canonical forms of its mates
//   dravex-shard-index.txt  where each block of its rows begins in the
//                     table and in out_ortogon.txt, with the blocks' hashes
//   dravex-shard.txt  the manifest: the database, the version, the part,
//                     and the size and hash of each of the four files
// dravex-merge (merge.h) reads the N shards of one census and writes the
// result files of one census of the whole database.  Parts are
// interleaved because costly squares sort together.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "census_results.h"
#include "kvio.h"
#include "result_folder.h"
#include "stop.h"

// The files of a shard beside the result files it holds.
constexpr const char* shard_manifest_name = "dravex-shard.txt";
constexpr const char* shard_index_name = "dravex-shard-index.txt";

// The squares of the part: those at positions index, index + count, ...
SquareSet part_of(const SquareSet& squares, const Part& part);

// The squares of part of a sorted database read in place from the file at
// path, as dravex -w leaves it (every square a record of one size, the
// squares ascending without repeats): the whole file is surveyed on every
// usable processor, checked and hashed as a job's ranks survey it, and
// only the part's squares are kept, so that a part of a database far
// larger than memory holds no more than its share.  read false, and
// nothing kept, for any other file (the caller loads and sorts it).
struct Part_in_place {
  bool read = false;
  SquareSet squares;      // the part's
  uint64_t database = 0;  // the whole database's hash (database_hash)
  uint64_t whole = 0;     // and its squares
  // The line (from 1) of the file on which part square i begins.
  std::function<uint64_t(size_t i)> line_of;
  // The line on which the squares at the end of the file that are not
  // Latin begin, when there are two or more of them; else 0.
  uint64_t not_latin_from = 0;
};
Part_in_place read_part_in_place(const std::string& path, const Part& part);

// What a shard says of itself.
struct Shard_manifest {
  std::string version;    // DRAVEX_VERSION of the program that wrote it
  uint64_t build = 0;     // its census_fingerprint
  uint64_t database = 0;  // the hash of the whole sorted database
  // How database was made: database_hash's slices (shards of ranks, and
  // shards of parts since manifest format 3), or one FNV-1a over every
  // square in order (parts of earlier formats), which a merge can only
  // check on one thread.
  bool sliced_hash = true;
  uint64_t squares = 0;     // the whole database's squares
  int32_t trans_limit = 0;  // the census's
  Part part;
  // How the merged databases (out_kf_N.txt, out_kf_mates.txt) are written:
  // as the parts were asked to write them (--lines).
  Layout layout = Layout::blocks;
  struct File {
    uint64_t bytes = 0, hash = 0;
  };
  // By name: out_census.tsv, out_ortogon.txt, out_kf_mates.txt.
  std::map<std::string, File> files;

  std::string text() const;
  // Reads a manifest's text; false, with the reason, for anything else.
  static bool parse(const std::string& text, Shard_manifest& manifest, std::string& why);
};

// Where a block of a shard's file ends (its bytes from the start of the
// file), and the FNV-1a hash of the block's bytes.
struct Shard_block {
  uint64_t end = 0, hash = 0;
};

// A shard's index (dravex-shard-index.txt): its squares in blocks of rows,
// and for each block the position (from 1) of its first square (0 in the
// one block of a shard without squares) and where its bytes end in the
// table (the first block with the header) and in out_ortogon.txt.  A merge
// reads a shard from any block on, holding each block to its hash.
struct Shard_index {
  struct Entry {
    uint64_t first = 0;
    Shard_block table, ortogon;
  };
  std::vector<Entry> entries;

  std::string text() const;
  // Reads an index's text, for the shard of manifest m: the blocks follow
  // each other to the ends of its files.  False, with the reason, else.
  static bool parse(const std::string& text, const Shard_manifest& m, Shard_index& index, std::string& why);
};

// The rows of a block in the index of a shard of rows squares: a few
// thousand blocks at most, of 16 rows at least.
size_t shard_index_rows(size_t rows);

// The manifest of a part of the census of the whole sorted database
// squares, without its files yet.
Shard_manifest shard_manifest(const SquareSet& squares, int32_t trans_limit, const Part& part, Layout layout);
// The same for a database named by its hash, of this many squares.
Shard_manifest shard_manifest(uint64_t database, uint64_t squares, int32_t trans_limit, const Part& part,
                              Layout layout);

// Writes the shard of a part's results into folder (part-K-of-N), as
// write_result_files writes result files: under the folder's lock, all
// beside their names first, the manifest last.  after_file and stopped as
// there.  The results' squares are at positions, when given (a rank's
// share); else as the part says.  index_rows, when not 0, sets the rows of
// a block of the index (tests); else shard_index_rows chooses.
bool write_shard(const Result_folder& folder, const Census_results& results, Shard_manifest manifest,
                 Stop& stop, bool& stopped,
                 const std::function<void(const std::string& path, const std::string& failure)>& after_file,
                 const std::vector<uint64_t>* positions = nullptr, size_t index_rows = 0);

// Removes a shard folder's shard files, then the folder if nothing else is
// in it (its journal removed first).
void remove_shard_folder(const std::string& folder);
