// dravex-mpi on a database that every rank reads in place (mpi_census.h
// tells the protocol): each rank's survey of its slices of the file, and
// rank 0's side of the census of the file, Mpi_helpers::census_of_file.
#pragma once

#include <string>

#include "mpi_wire.h"

// The rank's own slices of the survey of the database at path: rank,
// rank + ranks, ...; checked and hashed on every processor of the rank.
Wire_surveyed survey_slices_of(const std::string& path, int rank, int ranks);
