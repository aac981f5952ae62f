/*
 * Tests run_on_threads with tasks handed out by a shared counter: under several thread counts,
 * with helpers that cannot start, and with own work that throws. The counting object goes in
 * through std::ref, so all threads work on one instance. Its results are read only after
 * run_on_threads has returned and the helpers are joined, so those reads need no lock.
 */
#include "common/worker_threads.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr int TASKS = 4000;

// Work handed out by a counter: each task done once, by whichever thread.
struct CountedWork {
  std::atomic<int> next{0};
  std::vector<std::atomic<int>> done = std::vector<std::atomic<int>>(TASKS);
  std::mutex mutex;
  std::set<std::thread::id> threads;

  void operator()() {
    // The atomic increment gives each number to one thread. Every thread also draws one number
    // past the end, so 7 threads leave the counter at 4007.
    for (int task; (task = next++) < TASKS;) {
      ++done[task];
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
  }
  // Catches a task left out (0) as well as one run twice (2).
  bool each_done_once() const {
    for (const std::atomic<int> &count : done) {
      if (count != 1) return false;
    }
    return true;
  }
};

// The process's virtual memory size, from /proc/self/status; 0 when unknown.
size_t virtual_memory_bytes() {
  FILE *status = fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  size_t kilobytes = 0;
  while (fgets(line, sizeof line, status) != nullptr) {
    // The figure is in kB; strtoull skips the blanks before it.
    if (strncmp(line, "VmSize:", 7) == 0) kilobytes = strtoull(line + 7, nullptr, 10);
  }
  fclose(status);
  return kilobytes * 1024;
}

TEST(WorkerThreads, EveryTaskRunsOnceWhateverTheThreadCount) {
  for (unsigned threads : {0u, 1u, 2u, 7u, 64u}) {
    CountedWork work;
    run_on_threads(threads, std::ref(work));
    EXPECT_TRUE(work.each_done_once()) << threads << " threads";
    // Only an upper bound, since one thread may drain the counter before another gets a task. With
    // 0 threads the calling thread still works, hence the max.
    EXPECT_LE(work.threads.size(), std::max(threads, 1u)) << threads << " threads";
  }
}

// Helpers that cannot be started for want of address space for their
// stacks leave their tasks to the calling thread.
TEST(WorkerThreads, HelpersThatCannotStartLeaveTheirTasksToTheCallingThread) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit under a low address-space limit";
#endif
  size_t size = virtual_memory_bytes();
  ASSERT_GT(size, 0u);
  struct rlimit previous;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
  CountedWork work;
  struct rlimit lower = previous;
  lower.rlim_cur = size + (1 << 20);   // no room for a thread's stack
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  ASSERT_EQ(setrlimit(RLIMIT_AS, &lower), 0);
  run_on_threads(8, std::ref(work));
  setrlimit(RLIMIT_AS, &previous);
  EXPECT_TRUE(work.each_done_once());
  EXPECT_EQ(work.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(WorkerThreads, AFailureOfTheCallingThreadsWorkWaitsForTheHelpers) {
  std::atomic<int> helpers_done{0};
  auto own = []() { throw std::runtime_error("own work failed"); };
  // The own work throws at once, so without the wait for the helpers the count would be read
  // before their sleep ends. Four threads mean three helpers.
  auto helper = [&helpers_done]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++helpers_done;
  };
  EXPECT_THROW(run_on_threads(4, own, helper), std::runtime_error);
  EXPECT_EQ(helpers_done, 3);
}

}  // namespace
