/*
 * Checks the two ways of running work in the background: global tasks that run side by side, and a
 * SerialQueue that runs its tasks one after another on a thread other than the caller's. Promises
 * and shared futures hold tasks at known points, so the results do not hang on lucky timing. Waits
 * for success are bounded at 30 seconds, which turns a stuck task into a failed check. Tasks that
 * throw and the queue's destruction are covered too.
 */
#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(DispatchGlobal, RunsEachTaskOnAnotherThreadAtTheSameTime) {
  // Both tasks must run at once: each waits for the other to have started.
  std::promise<void> firstStarted, secondStarted;
  // Shared futures can be copied, so each lambda holds its own copy of the one it waits on.
  auto first = firstStarted.get_future().share();
  auto second = secondStarted.get_future().share();
  std::promise<std::thread::id> a, b;
  auto aId = a.get_future(), bId = b.get_future();
  platform::DispatchGlobalAsync([&firstStarted, second, &a] {
    firstStarted.set_value();
    second.wait();
    a.set_value(std::this_thread::get_id());
  });
  platform::DispatchGlobalAsync([&secondStarted, first, &b] {
    secondStarted.set_value();
    first.wait();
    b.set_value(std::this_thread::get_id());
  });
  // If the tasks ran one after the other, the first would wait for a start that never comes; the
  // time limit reports that here.
  ASSERT_EQ(aId.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(bId.wait_for(seconds(30)), std::future_status::ready);
  const auto idA = aId.get(), idB = bId.get();
  // A thread id may be reused once its thread ends, but both threads were alive together, so
  // differing ids prove two threads.
  EXPECT_NE(idA, idB);
  EXPECT_NE(idA, std::this_thread::get_id());
}

TEST(DispatchGlobal, AThrowingTaskDoesNotEndTheProcess) {
  std::promise<void> after;
  // An exception that leaves a thread's function calls std::terminate, so it has to be caught
  // before it gets that far.
  platform::DispatchGlobalAsync([] { throw std::runtime_error("boom"); });
  platform::DispatchGlobalAsync([&after] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(seconds(30)), std::future_status::ready);
}

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
  platform::SerialQueue q;
  std::vector<int> order;  // touched only by the queue's tasks
  std::atomic<int> running{0}, overlaps{0};
  std::atomic<std::thread::id> worker{};
  for (int i = 0; i < 500; ++i) {
    q.async([&, i] {
      // fetch_add returns the value before the addition: 0 when this task is alone, more when
      // another is still between the two counter steps.
      if (running.fetch_add(1) != 0) ++overlaps;
      worker = std::this_thread::get_id();
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // `order` has no lock, so it is read only after the queue reports that every task has finished.
  ASSERT_TRUE(q.waitUntilIdle(steady_clock::now() + seconds(30)));
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_NE(worker.load(), std::this_thread::get_id());
}

TEST(SerialQueue, WaitUntilIdleAnswersFalseWhileATaskRuns) {
  platform::SerialQueue q;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> second{false};
  q.async([gate] { gate.wait(); });
  q.async([&second] { second = true; });
  // The first task is held at the gate, so the wait must run out its 50 ms, and the second task
  // cannot have started.
  EXPECT_FALSE(q.waitUntilIdle(steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(second.load());
  release.set_value();
  EXPECT_TRUE(q.waitUntilIdle(steady_clock::now() + seconds(30)));
  EXPECT_TRUE(second.load());
  // An idle queue answers at once, even with a deadline already past.
  EXPECT_TRUE(q.waitUntilIdle(steady_clock::now() - seconds(1)));
}

// The one task left has been taken off the queue but is still running (the last report
// still being sent): the queue is not idle until it returns.
TEST(SerialQueue, WaitUntilIdleAnswersFalseWhileTheOnlyTaskRuns) {
  platform::SerialQueue q;
  std::promise<void> started, release;
  auto gate = release.get_future().share();
  std::atomic<bool> finished{false};
  q.async([&started, gate, &finished] {
    started.set_value();
    gate.wait();
    finished = true;
  });
  // Without this wait the task might still be queued at the next call, and the test would not
  // reach the case of a running task with nothing behind it.
  started.get_future().wait();
  EXPECT_FALSE(q.waitUntilIdle(steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(finished.load());
  release.set_value();
  EXPECT_TRUE(q.waitUntilIdle(steady_clock::now() + seconds(30)));
  EXPECT_TRUE(finished.load());
}

TEST(SerialQueue, DestructionFinishesQueuedTasksFromManyThreads) {
  std::atomic<int> done{0};
  {
    // The queue lives in this inner block and `done` outside it, so the destructor has finished
    // before the count is read.
    platform::SerialQueue q;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&q, &done] {
        for (int i = 0; i < 100; ++i) {
          q.async([&done] {
            std::this_thread::yield();
            ++done;
          });
        }
      });
    }
    // All submitters must be done before the queue goes out of scope, since they call async on it
    // by reference.
    for (auto& s : submitters) s.join();
    // A task that queues another while the queue is being torn down: it runs as well.
    q.async([&q, &done] { q.async([&done] { ++done; }); });
  }
  // 4 threads times 100 tasks, plus 1 from the nested task; the task that queues it adds nothing
  // itself.
  EXPECT_EQ(done.load(), 401);
}

TEST(SerialQueue, AThrowingTaskDoesNotStopTheQueue) {
  platform::SerialQueue q;
  std::atomic<bool> ran{false};
  // The throw must end only its own task: the next still runs, and the queue still becomes idle.
  q.async([] { throw std::runtime_error("boom"); });
  q.async([&ran] { ran = true; });
  EXPECT_TRUE(q.waitUntilIdle(steady_clock::now() + seconds(30)));
  EXPECT_TRUE(ran.load());
}

}  // namespace
