// The global queue hands each task a detached thread of its own: simple, and enough for the
// few long-running tasks (downloads, installs) this program dispatches at a time.
#include "platform/Dispatch.h"

#include <exception>
#include <string>

#include "platform/Log.h"

namespace platform {

namespace {
// A task that throws is logged and dropped rather than ending the process.
void RunGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    LogLine(std::string("A dispatched task ended with an exception: ") + e.what());
  } catch (...) {
    LogLine("A dispatched task ended with an exception");
  }
}
}  // namespace

void DispatchGlobalAsync(std::function<void()> task) {
  if (!task) return;
  std::thread([t = std::move(task)] { RunGuarded(t); }).detach();
}

SerialQueue::SerialQueue() : worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> task) {
  if (!task) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

bool SerialQueue::waitUntilIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return tasks_.empty() && !busy_; });
}

void SerialQueue::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) {
      if (stopping_) break;
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    lock.unlock();
    RunGuarded(task);
    task = nullptr;  // whatever it captured goes before the queue reports idle
    lock.lock();
    busy_ = false;
    if (tasks_.empty()) idle_.notify_all();
  }
  idle_.notify_all();
}

}  // namespace platform
