// Launches the hub of a fixture bundle the way the wizard's last step does, then exits.
#include <cstdio>

#include "SetupWizard/InstallerWindowController.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: launch_helper BUNDLE.app\n");
    return 2;
  }
  auto ctl = InstallerWindowController::initWithWindowNibName(platform::Bundle(argv[1]),
                                                              "InstallerWindow");
  if (!ctl) return 1;
  ctl->startLiteLaunchWithPIDWithVID(ctl->loadPropertyByName(std::string("PID")),
                                     ctl->loadPropertyByName(std::string("VID")));
  return 0;
}
