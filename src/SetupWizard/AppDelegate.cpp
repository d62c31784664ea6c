/*
 * Ties the wizard controller's lifetime to the application's launch and termination. Launching
 * creates the controller at most once, then loads or shows its window, and an unattended driver
 * starts only after that load succeeded. The driver must therefore be set before launching
 * finishes. Termination arrives through the callback registered in the constructor.
 */
#include "AppDelegate.h"

#include <QCoreApplication>

#include <cstdio>

#include "Application.h"
#include "Unattended.h"
#include "platform/Bundle.h"

AppDelegate::AppDelegate(Application& app) {
  // The callback holds `this`, so the delegate must still exist whenever the application
  // terminates.
  app.setWillTerminateDelegate([this](bool finished) { applicationWillTerminate(finished); });
}

void AppDelegate::applicationDidFinishLaunching() {
  if (!m_pWindowController) {
    const auto bundle = platform::Bundle::Main();
    if (!bundle) {
      std::fprintf(stderr,
                   "SetupWizard: the program does not lie in an application bundle "
                   "(<name>.app/Contents/MacOS/); run it from SetupWizard.app\n");
      // QCoreApplication::exit only acts on a running event loop, so this method has to be called
      // from within it.
      QCoreApplication::exit(1);
      return;
    }
    m_pWindowController = InstallerWindowController::initWithWindowNibName(*bundle, "InstallerWindow");
    if (!m_pWindowController) {
      std::fprintf(stderr, "SetupWizard: cannot create the installer window controller\n");
      QCoreApplication::exit(1);
      return;
    }
  }
  const bool loaded =
      m_unattended ? m_pWindowController->loadWindow() : m_pWindowController->showWindow();
  if (!loaded) {
    std::fprintf(stderr, "SetupWizard: cannot load the window layout %s\n",
                 (m_pWindowController->bundle().resourcesFolder() / "InstallerWindow.ui").c_str());
    QCoreApplication::exit(1);
    return;
  }
  if (m_unattended) m_unattended->start(*m_pWindowController);
}

void AppDelegate::applicationWillTerminate(bool reportsFinished) {
  if (reportsFinished) {
    m_pWindowController.reset();
  } else {
    m_reportsUnfinished = true;
    // Deliberately not destroyed: a report task still runs on it, and the process ends
    // without waiting for that task.
    (void)m_pWindowController.release();
  }
}
