// Stand-in for dispatch queues: the global queue (worker threads) and serial queues.
// The main queue is Qt's event loop: see MainQueue.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// Runs the task on a worker thread of its own, asynchronously. The task must not outlive
// what it captures by reference.
void DispatchGlobalAsync(std::function<void()> task);

// Runs tasks one at a time, in the order they were submitted, on one worker thread.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();  // finishes the tasks already queued, then joins the worker
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);
  // Waits until every task submitted so far has finished, or until the deadline.
  // True when the queue ran empty in time.
  bool waitUntilIdle(std::chrono::steady_clock::time_point deadline);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace platform
