// Reads a block source ahead on a thread of its own, so that reading the package (and
// undoing its member compression) overlaps with unpacking and writing the payload. At
// most kSlots blocks are held at a time.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Archive.h"

namespace installer {

class Prefetch {
 public:
  explicit Prefetch(BlockSource source) : source_(std::move(source)) {
    slots_.resize(kSlots);
    for (std::size_t i = 0; i < kSlots; ++i) free_.push_back(i);
    thread_ = std::thread([this] { Run(); });
  }
  ~Prefetch() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // The BlockSource interface: the next block, valid until the next call.
  bool Next(const void** data, std::size_t* size, std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ >= 0) {
      free_.push_back(static_cast<std::size_t>(held_));
      held_ = -1;
      changed_.notify_all();
    }
    changed_.wait(lock, [this] { return !ready_.empty() || done_; });
    if (ready_.empty()) {
      *data = nullptr;
      *size = 0;
      if (failed_) *error = error_;
      return !failed_;
    }
    std::size_t slot = ready_.front();
    ready_.pop_front();
    held_ = static_cast<long>(slot);
    *data = slots_[slot].data();
    *size = slots_[slot].size();
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 8;

  void Run() {
    for (;;) {
      const void* data = nullptr;
      std::size_t size = 0;
      std::string error;
      bool ok = source_(&data, &size, &error);
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ok || size == 0) {
        failed_ = !ok;
        error_ = std::move(error);
        done_ = true;
        changed_.notify_all();
        return;
      }
      changed_.wait(lock, [this] { return !free_.empty() || stop_; });
      if (stop_) return;
      std::size_t slot = free_.front();
      free_.pop_front();
      lock.unlock();
      slots_[slot].assign(static_cast<const char*>(data), size);
      lock.lock();
      ready_.push_back(slot);
      changed_.notify_all();
    }
  }

  BlockSource source_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> slots_;
  std::deque<std::size_t> free_, ready_;
  long held_ = -1;
  bool done_ = false, failed_ = false, stop_ = false;
  std::string error_;
};

}  // namespace installer
