// Processes beyond this one that take part in a census (the other ranks
// of a cluster job): what the driver asks of them.  The census itself
// never calls them; whoever runs it lets them serve through its feed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "census.h"
#include "exit.h"
#include "kvio.h"
#include "stop.h"

// A census of a database file, with its result files or its report alone,
// as the driver asks it of helpers that can read the file themselves.
struct File_census_request {
  std::string input;       // the database
  std::string output_dir;  // the folder of the result files ("" : here)
  bool files = true;       // the result files (-o); false: the report alone (-c)
  Census_config config;
  Layout layout = Layout::blocks;
  // A sorted copy of the database the caller loaded: its counts are said
  // already, where_from says where a square that is not a DLS was read,
  // and unsorted why the database itself could not be read in place.
  bool copy = false;
  std::function<std::string(const Square&)> where_from;
  std::string unsorted;
  // The command line and the database as the user named them (input may
  // be a sorted copy), for the census's manifest.
  std::string command_line, database;
};

// What helpers made of the census of a file (Census_helpers): taken, to
// its end or not (exit says how it ended), or not taken.
struct File_census {
  enum class Taken { yes, not_this_file, no_file };
  Taken taken = Taken::yes;
  Exit exit = Exit::done;
};

// Processes beyond this one that take part in the census, such as the
// other ranks of a cluster job.  Whoever runs the census starts it, lets
// the helpers serve on the calling thread and then finishes it.
class Census_helpers {
 public:
  virtual ~Census_helpers() = default;
  // Before the database is loaded here: the whole census of the file, its
  // counts and report on standard output and its result files, taken by
  // helpers that each read the squares they take from the file, keep
  // their results and journal of their own and write them as shards that
  // are then merged.  Returns how it ended; or that it was not taken, with
  // why_not: not_this_file ("" when nothing is worth saying) when the file
  // is not a database they can share so (then it is loaded here, and they
  // read a sorted copy), no_file when they can share no file (then its
  // squares are handed out from here).
  virtual File_census census_of_file(const File_census_request& request, Stop& stop, std::string& why_not);
  // The number of workers the helpers run, in all, on pending squares:
  // each as many as threads (as the census's rule allows), or with threads
  // 0 as many as its own processors.
  virtual uint32_t workers(size_t pending, uint32_t threads) = 0;
  // Runs on the thread that started the census while its workers take
  // squares.  Returns when every helper is done, all squares are handed
  // out or the census stops (feed.stopping()).  Helpers may serve one
  // census after another (the rounds of a closure).
  virtual void serve(Census_feed& feed) = 0;
};
