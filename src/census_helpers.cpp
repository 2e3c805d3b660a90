/*
 * Declines every file with an empty reason, so a caller falls back to loading it.
 */
#include "census_helpers.h"

File_census Census_helpers::census_of_file(const File_census_request& request, Stop& stop,
                                           std::string& why_not) {
  (void)request;
  (void)stop;
  why_not.clear();
  return {File_census::Taken::not_this_file};
}
