#include "Batcher.h"

#include <vector>

namespace reportservice {

Batcher::Batcher(Store& store, std::size_t maxBatch, std::size_t maxQueued)
    : store_(store), maxBatch_(maxBatch ? maxBatch : 1), maxQueued_(maxQueued ? maxQueued : 1) {
  writer_ = std::thread([this] { run(); });
}

Batcher::~Batcher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  writer_.join();
}

StoreResult Batcher::submit(const Entry& entry, std::string& error) {
  Slot slot;
  slot.entry = &entry;
  std::unique_lock<std::mutex> lock(mu_);
  room_.wait(lock, [&] { return queue_.size() < maxQueued_ || stopping_; });
  if (stopping_) {
    error = "the service is stopping";
    return StoreResult::kUnavailable;
  }
  queue_.push_back(&slot);
  work_.notify_one();
  finished_.wait(lock, [&] { return slot.done; });
  error = std::move(slot.error);
  return slot.result;
}

void Batcher::run() {
  std::vector<Slot*> batch;
  std::vector<const Entry*> entries;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, nothing left
    batch.clear();
    entries.clear();
    while (!queue_.empty() && batch.size() < maxBatch_) {
      batch.push_back(queue_.front());
      entries.push_back(queue_.front()->entry);
      queue_.pop_front();
    }
    room_.notify_all();
    lock.unlock();
    std::string error;
    const StoreResult result = store_.addBatch(entries, error);
    lock.lock();
    for (Slot* s : batch) {
      s->result = result;
      if (result != StoreResult::kOk) s->error = error;
      s->done = true;
    }
    finished_.notify_all();
  }
}

}  // namespace reportservice
