// Stand-in for the application object's terminate request and its will-terminate notice.
//
// terminate() tells the observers (willTerminate, in the order they connected), hides the
// windows, gives the outstanding work (the reports already requested, then a running
// installation) up to 12 seconds in all to finish, tells the delegate, and ends the event
// loop. A second request while one is under way does nothing.
#pragma once

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <vector>

class Application : public QObject {
  Q_OBJECT

 public:
  Application();
  ~Application() override;

  // The application object of the process, or null before one is created.
  static Application* instance();

  // The delegate's end of the termination: told after the observers and after the waits
  // had their time (dropping the controller ends its report queue, so it comes last).
  // `reportsFinished` is false when any wait ran out of time (a report or the installation
  // still under way); the process must then end without waiting for that work.
  void setWillTerminateDelegate(std::function<void(bool reportsFinished)> delegate);
  // A wait for outstanding work; `owner` bounds its lifetime (a destroyed owner is skipped).
  void addTerminationWait(QObject* owner,
                          std::function<bool(std::chrono::steady_clock::time_point)> wait);

  void terminate(QObject* sender);

  bool isTerminating() const { return m_terminating; }
  int terminateRequests() const { return m_terminateRequests; }

  static constexpr std::chrono::seconds kReportGrace{12};
  // The time all waits share (kReportGrace unless changed, e.g. by a test).
  void setTerminationGrace(std::chrono::milliseconds grace) { m_grace = grace; }

 signals:
  void willTerminate();

 private:
  struct Wait {
    QPointer<QObject> owner;
    std::function<bool(std::chrono::steady_clock::time_point)> wait;
  };
  std::function<void(bool)> m_delegate;
  std::vector<Wait> m_waits;
  std::chrono::milliseconds m_grace = kReportGrace;
  bool m_terminating = false;
  int m_terminateRequests = 0;
};
