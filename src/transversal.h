// What both exact-cover engines share: a diagonal transversal and the most
// of them a square may have and still be searched for mates.
#pragma once

#include <array>
#include <cstdint>

#include "kvio.h"

// A diagonal transversal: byte r is the column of its cell in row r.
using Transversal = std::array<uint8_t, por>;

// The engines keep at most this many transversals of a square.  A square
// with more is counted but not searched for mates.
constexpr int32_t max_trans = 10000;
