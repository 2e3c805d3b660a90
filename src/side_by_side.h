// Work shared among threads: count tasks, numbered from 0, taken from one
// counter by workers that each keep what they need between tasks (a
// canonizer, an engine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// The number of processors this process may run on: its CPU affinity, as
// nproc prints it, so that a run under taskset or a batch scheduler uses
// the cores it was granted and no more.  Falls back to the hardware thread
// count; 1 when neither is known, never 0.
uint32_t usable_threads();

// Takes the next task's number into its argument; false once none is left.
using Take_task = std::function<bool(size_t&)>;

// Runs worker on threads threads at once (the calling thread one of them;
// at least one, and no more than count; none when count is 0), each calling
// its Take_task until it says no task is left; returns when every worker
// has.  worker must be
// safe to run on several threads.
void side_by_side(size_t count, unsigned threads, const std::function<void(const Take_task&)>& worker);
