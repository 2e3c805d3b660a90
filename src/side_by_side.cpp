#include "side_by_side.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

void side_by_side(size_t count, unsigned threads, const std::function<void(const Take_task&)>& worker) {
  if (count == 0) return;  // no worker is set up for nothing
  std::atomic<size_t> next{0};
  const Take_task take = [&](size_t& task) { return (task = next++) < count; };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < std::min<size_t>(std::max(1u, threads), count); t++)
    helpers.emplace_back([&] { worker(take); });
  worker(take);
  for (std::thread& t : helpers) t.join();
}
