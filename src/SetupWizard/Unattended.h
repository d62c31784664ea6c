// The unattended run: the wizard's own controller and step machine, driven without a person.
//
// The layout is loaded but never shown, and Next is pressed as each step asks for it:
// welcome -> install step -> the installation's completion -> launch step (or quit). The
// reports, their tags and their order are the window's. The outcome becomes the exit status
// and the last line on standard error.
#pragma once

#include <QObject>
#include <QPointer>

#include <string>

class InstallerWindowController;

class Unattended : public QObject {
  Q_OBJECT

 public:
  // Exit statuses of the unattended run.
  static constexpr int kSucceeded = 0;  // installed, or nothing to do, and started as asked
  static constexpr int kFailed = 1;     // the installation failed (or never ended)
  static constexpr int kUsage = 2;      // bad command line
  static constexpr int kRefused = 3;    // administrator rights refused or dismissed

  // `launch`: false for --no-launch (everything but starting the hub).
  explicit Unattended(bool launch) : m_launch(launch) {}

  // Takes over a controller whose layout has just loaded (the first step has run).
  void start(InstallerWindowController& controller);

  // After the event loop: writes the outcome line on standard error and answers the exit
  // status. `loopStatus` is the event loop's own (non-zero when the start failed).
  int finish(int loopStatus) const;

 private:
  enum class Outcome {
    kNone,                  // stopped before any outcome (start failed, quit request)
    kInstalled,             // installed (and started when asked)
    kAlreadyInstalled,      // trial mode, nothing to install (and started when asked)
    kPreviousInstallation,  // plain mode, the hub is installed: the notice's quit
    kFailed,
    kDismissed,
    kNotAuthorized,
  };

  void advance();
  void pressNext();
  void quit();
  void installationFinished(bool result);

  const bool m_launch;
  QPointer<InstallerWindowController> m_controller;
  Outcome m_outcome = Outcome::kNone;
  std::string m_failure;  // the tool's last error line when the installation failed
  bool m_launched = false;
};
