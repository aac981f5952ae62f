// Work shared by the calling thread and helper threads, where a helper that
// cannot be started costs speed, never the run.
//
// Starting a thread fails when the process runs short of threads or of
// address space for the thread's stack (std::thread throws). Work handed out
// through what the threads read (a counter of tasks, say) needs no given
// number of threads: the calling thread takes whatever the helpers that
// could not be started would have taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

// Runs own() on the calling thread and helper() on up to threads - 1 helper
// threads, as many as can be started, and returns once all have returned.
// When own() throws, the helpers are waited for before the exception goes
// on, so helper() must end without the calling thread's help.
template <typename Own, typename Helper>
void run_on_threads(unsigned threads, const Own &own, const Helper &helper) {
  struct Helpers {
    std::vector<std::thread> started;
    ~Helpers() {
      for (std::thread &thread : started) thread.join();
    }
  } helpers;
  try {
    if (threads > 1) helpers.started.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) helpers.started.emplace_back(helper);
  } catch (const std::exception &) {
    // Fewer helpers.
  }
  own();
}

// The same work on every thread.
template <typename Work>
void run_on_threads(unsigned threads, const Work &work) {
  run_on_threads(threads, work, work);
}

// Runs task(i) once for each i in [0, tasks), on the calling thread and on
// up to threads - 1 helpers (by default a thread a task), each taking the
// next i left.
template <typename Task>
void run_tasks_on_threads(size_t tasks, const Task &task, size_t threads = SIZE_MAX) {
  std::atomic<size_t> next{0};
  run_on_threads(static_cast<unsigned>(std::min<size_t>({tasks, threads, UINT_MAX})), [&]() {
    for (size_t i; (i = next++) < tasks;) task(i);
  });
}
