// Stand-in for the application object's terminate request and its will-terminate notice.
//
// terminate() tells the observers (willTerminate, in the order they connected), then the
// delegate, hides the windows, gives the reports already requested up to 12 seconds in all to
// finish, and ends the event loop. A second request while one is under way does nothing.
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

  // The delegate's end of the termination: told after the observers and after the reports
  // had their time (dropping the controller ends its report queue, so it comes last).
  void setWillTerminateDelegate(std::function<void(bool reportsFinished)> delegate);
  // A wait for outstanding work; `owner` bounds its lifetime (a destroyed owner is skipped).
  void addTerminationWait(QObject* owner,
                          std::function<bool(std::chrono::steady_clock::time_point)> wait);

  void terminate(QObject* sender);

  bool isTerminating() const { return m_terminating; }
  int terminateRequests() const { return m_terminateRequests; }

  static constexpr std::chrono::seconds kReportGrace{12};

 signals:
  void willTerminate();

 private:
  struct Wait {
    QPointer<QObject> owner;
    std::function<bool(std::chrono::steady_clock::time_point)> wait;
  };
  std::function<void(bool)> m_delegate;
  std::vector<Wait> m_waits;
  bool m_terminating = false;
  int m_terminateRequests = 0;
};
