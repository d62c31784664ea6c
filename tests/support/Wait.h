// Waiting for an event in tests: a condition polled until it holds or a generous time is up
// (never a fixed short clock; a loaded 2-core machine is slow).
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);

// Polls `cond` until it holds (true) or `limit` has passed (false), running `meanwhile`
// between two polls.
template <class F, class M>
bool WaitFor(F&& cond, std::chrono::milliseconds limit, M&& meanwhile) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    meanwhile();
  }
  return true;
}

// The same, sleeping between two polls.
template <class F>
bool WaitFor(F&& cond, std::chrono::milliseconds limit = kWaitLimit) {
  return WaitFor(std::forward<F>(cond), limit,
                 [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
}

}  // namespace testsupport
