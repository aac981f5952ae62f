// One thread that runs tasks in the order they are handed to it while the
// thread that hands them goes on: the sweep's results are taken on one
// thread, and what takes long with them (drawing, formatting) goes here.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

template <typename Task>
class TaskThread {
 public:
  explicit TaskThread(std::function<void(Task &)> run) : run_(std::move(run)) {}
  ~TaskThread() { finish(); }
  TaskThread(const TaskThread &) = delete;
  TaskThread &operator=(const TaskThread &) = delete;

  // Queues a task; the first one starts the thread.
  void hand(Task task) {
    bool start = !thread_.joinable();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
      if (start) ended_ = false;
    }
    if (start) thread_ = std::thread([this]() { run_tasks(); });
    wake_.notify_one();
  }

  // Returns once every task handed so far has run; the next hand starts
  // the thread again.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run_tasks() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this]() { return ended_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      run_(task);
      lock.lock();
    }
  }

  std::function<void(Task &)> run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;   // under mutex_
  bool ended_ = false;       // under mutex_: finish has been called
  std::thread thread_;
};
