// Running the census phases inside the test process, as the program runs
// them after loading its database.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dravex.h"
#include "journal.h"

namespace testing_helpers {

struct Census_run {
  std::string out, err;
  int code;
};

// Runs the census (-c), its report and, with output, its result files
// (-o) on squares in dir, with the census configured by config and these
// helpers (none: nullptr), stopped as SIGINT would stop it once stop_after
// squares are done (0: never), with the store of the output folder unless
// no_store, capturing the two streams; returns them with the program's
// exit code.
inline Census_run run_census_in(const std::string& dir, const std::vector<Square>& squares,
                                const Census_config& config, bool output = true,
                                Census_helpers* helpers = nullptr, uint32_t stop_after = 0,
                                bool no_store = false) {
  SquareSet set;
  for (const Square& s : squares) set.insert(s);
  Options options;
  options.count = true;
  options.output = output;
  options.no_store = no_store;
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Stop stop;
  stop.after_squares(stop_after);
  const int code = exit_status(run_census_phases(set, options, config, stop, helpers));
  Census_run run{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(), code};
  EXPECT_EQ(chdir(here), 0);
  return run;
}

// The journal's file name for a census of squares.
inline std::string journal_file_of(const std::vector<Square>& squares, int32_t trans_limit = max_trans) {
  SquareSet set;
  for (const Square& s : squares) set.insert(s);
  return journal_file_name(journal_key(set, trans_limit));
}

}  // namespace testing_helpers
