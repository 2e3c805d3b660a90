// Running the census phases inside the test process, as main runs them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dravex.h"

namespace testing_helpers {

struct Census_run {
  std::string out, err;
  int code;
};

// Runs work, counts and output of a prepared driver in dir, capturing the
// two streams, and returns them with the exit code main would return.
inline Census_run run_census_in(const std::string& dir, Dravex& d) {
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(chdir(dir.c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  d.work();
  d.counts();
  d.output();
  Census_run run{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr(),
                 d.exit_code()};
  EXPECT_EQ(chdir(here), 0);
  return run;
}

}  // namespace testing_helpers
