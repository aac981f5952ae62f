// One thread that runs tasks in the order they are handed to it while the
// thread that hands them goes on: the sweep's results are taken on one
// thread, and what takes long with them (drawing, formatting) goes here.
//
// Who calls what: a TaskThread belongs to one thread, its owner, which
// constructs it and alone calls hand, finish and the destructor. The run
// function given at construction is called on the task thread alone, once
// per task, one task at a time, in the order the tasks were handed. What the
// tasks touch is the task thread's from the first hand until finish returns
// (finish joins the thread: everything the tasks did is then visible to the
// owner).
//
// A task that throws: the task thread keeps the exception and stops; the
// tasks still queued and any handed after it are dropped, not run (later
// tasks may build on what the failed one left undone). finish rethrows the
// exception on the owner's thread, once; the TaskThread is then as new. The
// destructor finishes too but must not throw: an owner that wants to learn
// of a failure calls finish first. A failure left for the destructor is
// dropped when the owner is unwinding from an exception of its own (that one
// goes on); otherwise it ends the process through std::terminate, which
// names the exception, rather than vanish.
//
// With a bound, hand waits while that many tasks are queued and not yet
// begun, so that an owner handing faster than the tasks run holds no more
// than the bound and the one running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

template <typename Task>
class TaskThread {
 public:
  explicit TaskThread(std::function<void(Task &)> run, size_t bound = 0)
      : run_(std::move(run)), bound_(bound) {}
  ~TaskThread() {
    std::exception_ptr failure = stop();
    // The destructor is noexcept: rethrowing here calls std::terminate.
    if (failure != nullptr && std::uncaught_exceptions() == 0) std::rethrow_exception(failure);
  }
  TaskThread(const TaskThread &) = delete;
  TaskThread &operator=(const TaskThread &) = delete;

  // Queues a task; the first one starts the thread. After a task has failed,
  // drops the task instead (finish reports the failure). Throws what
  // std::thread throws when the thread cannot be started, the task then not
  // queued.
  void hand(Task task) {
    bool start = !thread_.joinable();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (bound_ != 0 && !start) {
        room_.wait(lock, [this]() { return tasks_.size() < bound_ || failure_ != nullptr; });
      }
      if (failure_ != nullptr) return;
      tasks_.push_back(std::move(task));
      if (start) ended_ = false;
    }
    if (start) {
      try {
        thread_ = std::thread([this]() { run_tasks(); });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.pop_back();
        throw;
      }
    }
    wake_.notify_one();
  }

  // Returns once every task handed so far has run, or rethrows the exception
  // of the task that failed; either way the next hand starts the thread
  // again.
  void finish() {
    std::exception_ptr failure = stop();
    if (failure != nullptr) std::rethrow_exception(failure);
  }

 private:
  // Ends and joins the thread; returns the failure not yet reported, which
  // is then forgotten.
  std::exception_ptr stop() {
    if (!thread_.joinable()) return nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    wake_.notify_one();
    thread_.join();
    std::exception_ptr failure = std::move(failure_);
    failure_ = nullptr;
    return failure;
  }

  void run_tasks() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this]() { return ended_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      room_.notify_one();
      try {
        run_(task);
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        tasks_.clear();
        room_.notify_all();
        return;
      }
      lock.lock();
    }
  }

  std::function<void(Task &)> run_;
  size_t bound_;                    // of the tasks queued, 0 for none
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable room_;    // a task has begun, or one failed
  std::deque<Task> tasks_;          // under mutex_
  bool ended_ = false;              // under mutex_: finish has been called
  std::exception_ptr failure_;      // under mutex_: the failed task's exception
  std::thread thread_;
};
