// dravex-merge: the shards of one census (shards.h), written by its parts
// or by the ranks of a job, merged into the result files of one census of
// the whole database, byte for byte those dravex -co writes: the forms
// merged and renumbered, the rows and DLS put back in database order, the
// groups made from the rows.  The rows are merged in segments of
// positions on several threads: a first pass sizes each segment's share
// of every file, a second writes each share at its place; a shard's index
// lets a segment start reading it at the block that holds its first rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "census_results.h"
#include "kvio.h"
#include "result_files.h"
#include "result_folder.h"
#include "stop.h"

class Census_store;

// What a merge tells: the report (standard output) and its lines about
// files (standard error).
// threads merge segments of positions side by side (with shards that have
// an index); segments, when not 0, sets how many (tests), else the merge
// chooses from the threads and the squares.
// store, when given, is asked once the shards are found whole and the
// output folder is locked for the store that takes every row's result as
// the merge writes it (nullptr: none).
struct Merge_output {
  std::function<void(const std::string& report)> report;
  std::function<void(const std::string& path, const std::string& failure)> after_file;
  unsigned threads = 1;
  uint64_t segments = 0;
  std::function<Census_store*()> store;
  // manifest, when given, is asked once the files are written for what the
  // caller knows of the census (its program, command line, database, start
  // and counts); the merge adds what the shards say (the database's hash
  // and squares, the limit, the build) and writes it with the files.
  std::function<Census_manifest()> manifest;
  // false: the report alone (a census without result files, -c), from the
  // shards' forms and the sizing of their rows: no file is written, and
  // the output folder is not locked.
  bool files = true;
};

// Merges the shards in folders (each a shard folder, or a folder holding
// part-K-of-N or rank-K-of-N folders) into the result files of one census in output.
// Refuses, with one line in why and nothing written, shards of different
// databases, versions, transversal limits or part counts, a part missing
// or given twice, a square in no shard or in two, a shard whose files are
// not as its manifest says, and shards whose contents do not hold up
// whatever their hashes say: squares not strictly ascending or not of the
// database the manifests name, a listed mate that is not a DLS orthogonal
// to its square, a row whose counts are not its entry's, a form no row
// names.
// Returns done when every file is in place, failed when a shard was
// refused or a file could not be written (why says which), the stop's
// exit when stop ended it.
Exit merge_shards(const std::vector<std::string>& folders, const Result_folder& output, Stop& stop,
                  const Merge_output& out, std::string& why);

// ---------------------------------------------------------------------------
// The ranks' shares merged where they are held: a job whose ranks keep the
// results of the squares each took writes the result files from them,
// byte for byte those dravex -co writes, with no shard in between.  The
// process that merges (rank 0) asks the others (merge_shares); each
// answers from its share (answer_share_request):
//   1. its distinct forms, a chunk at a time: this process merges them
//      into out_kf_mates.txt and tells each its forms' places in it;
//   2. the sizes of its stretches (runs of consecutive positions) in every
//      result file: this process checks that the stretches hold every
//      square of the database once, places them one after another and
//      makes the files beside their names;
//   3. its stretches' bytes written at their places, a window of the
//      files at a time, and sent back: this process hashes them in
//      database order for the manifest, so that no file is read back;
//   4. the files synced.
// Then this process writes the manifest and puts the files in place under
// the folder's lock.  Requests and answers are plain bytes, read as
// untrusted on both sides.

// A share: the squares a process took (ascending with their positions),
// their positions in the database (from 0) and their results, sealed.
struct Share {
  SquareSet squares;
  std::vector<uint64_t> positions;
  std::unique_ptr<Census_results> results;  // of squares
  // The places in the merged out_kf_mates.txt of the results' forms, as
  // the merge tells them.
  std::vector<uint64_t> numbers;
  // Its stretches as the merge cuts them (most squares at most each):
  // where each begins among its squares, and how many it holds; made once.
  uint64_t stretch_most = 0;
  std::vector<std::pair<size_t, size_t>> stretches;
};

// Answers a request of merge_shares from share, on threads threads.  False
// for a request that is not one (damaged).
bool answer_share_request(const std::string& request, Share& share, Stop& stop, unsigned threads,
                          std::string& answer);

// What merge_shares is told: the census (its database's squares and hash,
// transversal limit and layout), where its report and its lines about
// files go (as Merge_output's), and the processes that hold the shares.
struct Share_merge {
  uint64_t squares = 0, database = 0;
  int32_t trans_limit = 0;
  Layout layout = Layout::blocks;
  std::function<void(const std::string& report)> report;
  std::function<void(const std::string& path, const std::string& failure)> after_file;
  // false: the report alone (no file written, the folder not locked).
  bool files = true;
  // As Merge_output::manifest; the merge adds the database, its squares,
  // the limit and the build.
  std::function<Census_manifest()> manifest;
  // The processes that hold the shares: send gives request r to process r
  // (an empty request: none for it this time) without waiting for it;
  // receive then waits for the answers to what was sent, oldest first, and
  // puts each in place of its request (a process answers its requests in
  // the order they came); false, with why, when one could not be answered.
  // Two sends at most are answered at once.
  unsigned holders = 0;
  std::function<void(const std::vector<std::string>& requests)> send;
  std::function<bool(std::vector<std::string>& requests, std::string& why)> receive;
  // Forms a process sends at a time, the most squares of a stretch, the
  // bytes of a window of the writing (0: the merge chooses; tests).
  uint64_t forms_chunk = 0, stretch_squares = 0, window_bytes = 0;
};

// Merges the shares of one census into its result files in output (or its
// report alone).  Returns done when every file is in place; failed, with
// why, when a share's answer is not one (the stretches do not hold every
// square once, a size or a written byte count is not as placed, forms not
// ascending) or a file could not be written; the stop's exit when it
// stopped, or a holder stopped.
Exit merge_shares(const Result_folder& output, Stop& stop, const Share_merge& how, std::string& why);
