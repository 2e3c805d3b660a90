/*
 * Threads draw task numbers from one shared atomic counter, so a worker with quick tasks simply
 * takes more of them.
 */
#include "side_by_side.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

uint32_t usable_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint32_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void side_by_side(size_t count, unsigned threads, const std::function<void(const Take_task&)>& worker) {
  if (count == 0) return;  // no worker is set up for nothing
  std::atomic<size_t> next{0};
  // With count 3 the fourth call gets 3 and returns false.
  const Take_task take = [&](size_t& task) { return (task = next++) < count; };
  std::vector<std::thread> helpers;
  // Starts at 1 for the calling thread: 8 threads and 3 tasks make two helpers.
  for (unsigned t = 1; t < std::min<size_t>(std::max(1u, threads), count); t++)
    helpers.emplace_back([&] { worker(take); });
  worker(take);
  // Helpers use take and next by reference, so they must end before this returns.
  for (std::thread& t : helpers) t.join();
}
