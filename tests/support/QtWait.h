// Waiting for an event in a suite that runs a Qt event loop (header only: the suites that
// include it link Qt, sw_test_support does not).
#pragma once

#include <QCoreApplication>

#include "support/Wait.h"

namespace testsupport {

// Polls `cond` and handles the event loop meanwhile, until the condition holds or the time
// is up.
template <class F>
bool WaitForEvents(F&& cond, std::chrono::milliseconds limit = kWaitLimit) {
  return WaitFor(std::forward<F>(cond), limit, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
}

}  // namespace testsupport
