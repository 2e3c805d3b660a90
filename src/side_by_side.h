// Work shared among threads: count tasks, numbered from 0, taken from one
// counter by workers that each keep what they need between tasks (a
// canonizer, an engine).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>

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

// Sorts [first, last) by less on up to threads threads, in place: the
// range is split at its median (nth_element) and each side sorted on half
// the threads, down to one thread or 2^16 elements a side, which
// std::sort takes.  The splits take about 2n comparisons on the critical
// path against std::sort's n log n, and no memory.  For an order in which
// equivalent elements are equal (squares, by their bytes) the result is
// std::sort's, whatever the threads.  A thread that cannot start leaves
// its side to the calling thread.
template <class It, class Less>
void sort_side_by_side(It first, It last, Less less, unsigned threads) {
  constexpr std::ptrdiff_t least_side = std::ptrdiff_t{1} << 16;
  const std::ptrdiff_t n = last - first;
  if (threads <= 1 || n < 2 * least_side) {
    std::sort(first, last, less);
    return;
  }
  const It middle = first + n / 2;
  std::nth_element(first, middle, last, less);
  const unsigned left = threads / 2;
  std::thread helper;
  try {
    helper = std::thread([=] { sort_side_by_side(first, middle, less, left); });
  } catch (const std::system_error&) {
    sort_side_by_side(first, middle, less, 1);
  }
  sort_side_by_side(middle, last, less, threads - left);
  if (helper.joinable()) helper.join();
}
