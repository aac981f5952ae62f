#include "common/task_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<int> numbers(int first, int last) {
  std::vector<int> result;
  for (int i = first; i <= last; ++i) result.push_back(i);
  return result;
}

TEST(TaskThread, RunsTheTasksInTheOrderHandedOnOneThreadOfItsOwn) {
  std::vector<int> ran;
  std::vector<std::thread::id> threads;
  TaskThread<int> thread([&](int &task) {
    ran.push_back(task);
    threads.push_back(std::this_thread::get_id());
  });
  for (int i = 0; i < 1000; ++i) thread.hand(i);
  thread.finish();
  EXPECT_EQ(ran, numbers(0, 999));
  ASSERT_EQ(threads.size(), 1000u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  for (std::thread::id id : threads) EXPECT_EQ(id, threads[0]);
}

// The first task holds the thread until every task is handed, so that finish
// comes while the queue is full; what the tasks did is the owner's once
// finish returns, without further synchronisation.
TEST(TaskThread, FinishWaitsForEveryTaskHandedAndTheNextHandStartsAgain) {
  std::promise<void> all_handed;
  std::shared_future<void> gate = all_handed.get_future().share();
  std::vector<int> ran;
  TaskThread<int> thread([&](int &task) {
    if (task == 0) gate.wait();
    ran.push_back(task);
  });
  thread.finish();   // nothing handed: returns at once
  for (int i = 0; i < 200; ++i) thread.hand(i);
  all_handed.set_value();
  thread.finish();
  EXPECT_EQ(ran, numbers(0, 199));
  thread.finish();
  EXPECT_EQ(ran, numbers(0, 199));

  for (int i = 200; i < 300; ++i) thread.hand(i);
  thread.finish();
  EXPECT_EQ(ran, numbers(0, 299));
}

// A task that throws: the tasks after it, queued already or handed later,
// never run; finish rethrows the exception once, and the thread is as new.
TEST(TaskThread, FailedTaskStopsTheRestAndFinishRethrowsItOnce) {
  std::vector<int> ran;
  std::promise<void> failing;
  TaskThread<int> thread([&](int &task) {
    if (task == 3) {
      failing.set_value();
      throw std::runtime_error("task 3 failed");
    }
    if (task == 4) throw 4;   // never reached
    ran.push_back(task);
  });
  for (int i = 0; i < 8; ++i) thread.hand(i);
  failing.get_future().wait();
  for (int i = 8; i < 12; ++i) thread.hand(i);
  try {
    thread.finish();
    ADD_FAILURE() << "finish did not rethrow the task's exception";
  } catch (const std::runtime_error &failure) {
    EXPECT_STREQ(failure.what(), "task 3 failed");
  }
  EXPECT_EQ(ran, numbers(0, 2));
  EXPECT_NO_THROW(thread.finish());

  thread.hand(20);
  thread.hand(21);
  EXPECT_NO_THROW(thread.finish());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 20, 21}));
}

TEST(TaskThread, ExceptionsOfAnyTypeReachTheOwner) {
  TaskThread<int> thread([](int &task) { throw task; });
  thread.hand(7);
  try {
    thread.finish();
    ADD_FAILURE() << "finish did not rethrow the task's exception";
  } catch (int value) {
    EXPECT_EQ(value, 7);
  }
}

TEST(TaskThread, OwnersOwnExceptionGoesOnPastAFailedTask) {
  try {
    TaskThread<int> thread([](int &) { throw std::runtime_error("task failed"); });
    thread.hand(1);
    throw std::logic_error("owner failed");
  } catch (const std::logic_error &failure) {
    EXPECT_STREQ(failure.what(), "owner failed");
  }
}

// With a bound the owner waits while that many tasks are queued: while the
// first task runs, the owner has handed it and the bound's tasks after it,
// and no more. A failure wakes an owner waiting for room.
TEST(TaskThread, BoundHoldsTheOwnerWithinThatManyQueuedTasks) {
  constexpr int BOUND = 3;
  std::atomic<int> handed{0};
  int handed_while_first_ran = -1;
  std::vector<int> ran;
  TaskThread<int> thread(
      [&](int &task) {
        if (task == 0) {
          auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (handed.load() < BOUND + 1 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
          }
          // Room enough for an owner that is not held to hand more.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          handed_while_first_ran = handed.load();
        }
        ran.push_back(task);
      },
      BOUND);
  for (int i = 0; i < 20; ++i) {
    thread.hand(i);
    handed = i + 1;
  }
  thread.finish();
  EXPECT_EQ(ran, numbers(0, 19));
  EXPECT_EQ(handed_while_first_ran, BOUND + 1);

  TaskThread<int> failing(
      [](int &task) {
        if (task == 2) throw std::runtime_error("task 2 failed");
      },
      1);
  for (int i = 0; i < 10; ++i) failing.hand(i);
  EXPECT_THROW(failing.finish(), std::runtime_error);
}

TEST(TaskThreadDeathTest, FailureLeftToTheDestructorEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TaskThread<int> thread([](int &) { throw std::runtime_error("unreported task failure"); });
        thread.hand(1);
      },
      "unreported task failure");
}

}  // namespace
