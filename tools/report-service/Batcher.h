// Group commit: the request threads hand their entries to one writer, which commits all that
// have arrived meanwhile in one transaction and then answers each. A request learns its
// entry's fate only after that transaction ended, so a 200 still means a committed row.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Store.h"

namespace reportservice {

class Batcher {
 public:
  // At most `maxBatch` entries per transaction, at most `maxQueued` waiting (a request beyond
  // that waits for room), so memory stays bounded whatever the load.
  Batcher(Store& store, std::size_t maxBatch, std::size_t maxQueued);
  ~Batcher();  // commits what is queued, then ends the writer
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Blocks until the transaction that holds `entry` ended.
  StoreResult submit(const Entry& entry, std::string& error);

 private:
  struct Slot {
    const Entry* entry = nullptr;
    bool done = false;
    StoreResult result = StoreResult::kUnavailable;
    std::string error;
  };
  void run();

  Store& store_;
  const std::size_t maxBatch_, maxQueued_;
  std::mutex mu_;
  std::condition_variable work_, finished_, room_;
  std::deque<Slot*> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace reportservice
