#include "Unattended.h"

#include <cstdio>

#include "Application.h"
#include "InstallerWindowController.h"
#include "platform/Log.h"

void Unattended::start(InstallerWindowController& controller) {
  m_controller = &controller;
  connect(&controller, &InstallerWindowController::installationFinished, this,
          &Unattended::installationFinished);
  advance();
}

// Looks at where the step machine stands and does what a person at the window would.
void Unattended::advance() {
  InstallerWindowController* c = m_controller;
  Application* app = Application::instance();
  if (!c || !app || app->isTerminating()) return;

  if (c->closesOnNext()) {
    // The previous-installation notice: its "OK" quits without installing.
    m_outcome = Outcome::kPreviousInstallation;
    pressNext();
    return;
  }
  switch (c->installStep()) {
    case 0:
      // Welcome: Next runs the install step. Either the installation starts (Next is
      // disabled until its completion) or none was needed after all and the step shows its
      // ready text or notice at once.
      pressNext();
      if (m_controller && !app->isTerminating() && c->canPressNext())
        advance();
      return;
    case 1:
      // Ready (trial mode, nothing to install): on to the launch, or quit as the close box would.
      m_outcome = Outcome::kAlreadyInstalled;
      if (m_launch) {
        m_launched = true;
        pressNext();
      } else {
        quit();
      }
      return;
    default:
      return;
  }
}

void Unattended::pressNext() {
  InstallerWindowController* c = m_controller;
  if (!c) return;
  if (!c->clickNextIfEnabled()) {
    // The window would leave a person stuck here; nothing more can happen.
    platform::Log("unattended: the Next button is not enabled at step %d", c->installStep());
    quit();
  }
}

void Unattended::quit() {
  if (Application* app = Application::instance()) app->terminate(nullptr);
}

void Unattended::installationFinished(bool result) {
  InstallerWindowController* c = m_controller;
  if (!c) return;
  if (result) {
    m_outcome = Outcome::kInstalled;
    if (m_launch) {
      m_launched = true;
      pressNext();
    } else {
      quit();
    }
    return;
  }
  // The window would go back to its welcome text for a retry; unattended, the run ends here,
  // as a quit before the launch step.
  switch (c->lastInstallElevation()) {
    case platform::ElevationFailure::kDismissed:
      m_outcome = Outcome::kDismissed;
      break;
    case platform::ElevationFailure::kNotAuthorized:
      m_outcome = Outcome::kNotAuthorized;
      break;
    default:
      m_outcome = Outcome::kFailed;
      m_failure = c->lastInstallError();
      break;
  }
  quit();
}

int Unattended::finish(int loopStatus) const {
  int status = kSucceeded;
  std::string line;
  switch (m_outcome) {
    case Outcome::kInstalled:
      line = m_launched ? "installed Quorvane Hub and started it"
                        : "installed Quorvane Hub (not started: --no-launch)";
      break;
    case Outcome::kAlreadyInstalled:
      line = m_launched ? "Quorvane Hub is already installed; nothing to install, started it"
                        : "Quorvane Hub is already installed; nothing to do (not started: "
                          "--no-launch)";
      break;
    case Outcome::kPreviousInstallation:
      line = "found a previous installation of Quorvane Hub; nothing to do";
      break;
    case Outcome::kFailed:
      status = kFailed;
      line = m_failure.empty()
                 ? "the installation of Quorvane Hub failed (the log above says why)"
                 : "the installation of Quorvane Hub failed: " + m_failure;
      break;
    case Outcome::kDismissed:
      status = kRefused;
      line = "the administrator password request was dismissed; Quorvane Hub was not installed";
      break;
    case Outcome::kNotAuthorized:
      status = kRefused;
      line = "administrator rights were refused; Quorvane Hub was not installed";
      break;
    case Outcome::kNone:
      status = loopStatus != 0 ? loopStatus : kFailed;
      line = "stopped before Quorvane Hub was installed";
      break;
  }
  std::fflush(stderr);
  std::fprintf(stderr, "SetupWizard: %s\n", line.c_str());
  std::fflush(stderr);
  return status;
}
