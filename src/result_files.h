// The result files of a complete census, each written to a stream:
//   out_ortogon.txt   every DLS with its mates, in database order
//   out_kf_N.txt      the DLS with N mates, in database order
//   out_kf_mates.txt  the distinct canonical forms of the mates, ascending
//   out_census.tsv    one row a square, for scripts and plots
// Text blocks and "\r\n" line ends are the files' layout since their
// first users; out_census.tsv has plain "\n".  The stream's state is the
// caller's to check.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

class Census;
class Result_folder;

// Each DLS: "DLK(M):", its text block, then "mate#k" and the block of its
// mate k for k = 1..M.
void write_ortogon(std::ostream& os, const Census& census);

// The text blocks of the squares at these positions.
void write_group(std::ostream& os, const Census& census, const std::vector<uint32_t>& positions);

// The text blocks of the distinct canonical forms of the mates.
void write_mate_forms(std::ostream& os, const Census& census);

// A header, then one row a database square, in database order: its
// position (from 1), its digits, whether it is a DLS, and for a DLS its
// number of diagonal transversals, of mates, the best_mate_pair of its
// mates (empty with fewer than two), and the positions (from 1) of its
// mates' canonical forms in out_kf_mates.txt, in the order of the mates.
void write_census_table(std::ostream& os, const Census& census);

// Writes the four kinds of file into folder, each replacing its earlier
// copy whole, after removing the groups of an earlier census and the
// temporaries of killed runs; after_file(path, written) follows each file,
// and a file that failed does not stop the others.  A stop signal (SIGINT,
// SIGTERM) ends the writing after the file in hand, with stopped set to
// it, and leaves the files not reached as they were; else stopped is 0.
// True when every file is in place.
bool write_result_files(const Result_folder& folder, const Census& census, int& stopped,
                        const std::function<void(const std::string& path, bool written)>& after_file);
