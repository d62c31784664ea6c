// Stand-in for the main dispatch queue: tasks posted to Qt's event loop on the main thread.
#pragma once

#include <functional>

namespace platform {

// Runs the task on the main thread, from the event loop, after the current event.
// Needs a QCoreApplication; without one the task is dropped.
void DispatchMainAsync(std::function<void()> task);

}  // namespace platform
