/*
 * Runs the shutdown sequence once and gives access to the current application object. Waits and
 * the delegate are registered beforehand, and terminate() then uses them in a fixed order. The
 * event loop is told to end last.
 */
#include "Application.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace {
Application* g_application = nullptr;
}

Application::Application() { g_application = this; }

Application::~Application() {
  if (g_application == this) g_application = nullptr;
}

Application* Application::instance() { return g_application; }

void Application::setWillTerminateDelegate(std::function<void(bool)> delegate) {
  m_delegate = std::move(delegate);
}

void Application::addTerminationWait(
    QObject* owner, std::function<bool(std::chrono::steady_clock::time_point)> wait) {
  m_waits.push_back(Wait{QPointer<QObject>(owner), std::move(wait)});
}

void Application::terminate(QObject* /*sender*/) {
  ++m_terminateRequests;
  if (m_terminating) return;
  m_terminating = true;

  emit willTerminate();

  for (QWidget* w : QApplication::topLevelWidgets()) w->hide();

  const auto deadline = std::chrono::steady_clock::now() + m_grace;
  bool finished = true;
  // All waits share one deadline: if the first uses 9 of 12 seconds, the next has 3. A failed wait
  // does not stop the later ones from being called.
  for (const Wait& w : m_waits) {
    if (w.owner && w.wait && !w.wait(deadline)) finished = false;
  }
  if (m_delegate) m_delegate(finished);

  // Leaves the running event loop (main returns); without one (tests) nothing more happens.
  QCoreApplication::exit(0);
}
