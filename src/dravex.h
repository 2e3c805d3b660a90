// The program dravex: the command line, the database, its write-back, the
// census, its report and its result files, in that order.  Only these
// functions turn failures into an Exit (exit.h): done, usage, out_of_memory,
// failed (a file or the report could not be read or written), or the
// census stopped by signal N (resumable from its journal).  A standard
// output whose reader went away gives exit_closed_pipe, on which the
// mains end by SIGPIPE, as a program that does not catch it.
#pragma once

#include <functional>
#include <string>

#include "census.h"
#include "census_helpers.h"
#include "kvio.h"
#include "options.h"
#include "stop.h"

// Ends the process by SIGPIPE for exit_closed_pipe, else returns code's
// exit status: for the mains.
int end_by_sigpipe_if_closed(Exit code);

// The whole program on its command line, stopped by stop (the mains
// install the signal handlers that ask it), with these helpers in the
// census (none: this process alone).  Returns how it ended.
Exit run_program(int argc, char** argv, Stop& stop, Census_helpers* helpers = nullptr);

// The program on options already read, with the census configured by
// config.
Exit run_options(const Options& options, const Census_config& config, Stop& stop,
                 Census_helpers* helpers = nullptr);

// Where a square that is not a DLS was read, for its warning: "; line L
// of db.txt, ..." or "" when the database cannot say.
using Square_origin = std::function<std::string(const Square&)>;
// The whole sorted database a part is taken from: its hash
// (database_hash) and its squares, for the shard's manifest.
struct Whole_database {
  uint64_t hash = 0, squares = 0;
};

// What follows loading and the write-back: the census of squares (-c),
// its report on standard output and its result files (-o); origin, if
// given, says where a square that is not a DLS was read.  With
// options.part, squares are the part's and whole the database they are
// taken from.  Tests run these phases on squares of their own.
Exit run_census_phases(const SquareSet& squares, const Options& options, const Census_config& config,
                       Stop& stop, Census_helpers* helpers = nullptr, const Square_origin& origin = nullptr,
                       const Whole_database* whole = nullptr);
