#include "platform/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

void DispatchMainAsync(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !task) return;
  // A queued call on the application object runs on the main thread from its event loop;
  // posting is safe from any thread.
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

}  // namespace platform
