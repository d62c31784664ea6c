// The application delegate: creates the one wizard controller when launching has finished and
// drops it at termination.
#pragma once

#include <memory>

#include "InstallerWindowController.h"

class Application;
class Unattended;

class AppDelegate {
 public:
  explicit AppDelegate(Application& app);

  // Creates the controller from the main bundle and shows its window (for an unattended run:
  // loads it unseen and hands the controller to the driver). On failure (no bundle, no usable
  // layout) says why on stderr and ends the event loop with status 1.
  void applicationDidFinishLaunching();
  void setUnattended(Unattended* driver) { m_unattended = driver; }
  // Drops the controller. When its reports are still under way it is left to the end of the
  // process instead (its report thread still reads it); reportsUnfinished() then says so.
  void applicationWillTerminate(bool reportsFinished);
  bool reportsUnfinished() const { return m_reportsUnfinished; }

  std::unique_ptr<InstallerWindowController> m_pWindowController;

 private:
  bool m_reportsUnfinished = false;
  Unattended* m_unattended = nullptr;
};
