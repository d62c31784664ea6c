// The wizard tests run on the offscreen platform. What the wizard does to the machine goes to
// the host doubles, whose folders lie in each test's scratch.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "WizardFixture.h"

int main(int argc, char** argv) {
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  testsupport::ScopedEnv offscreen("QT_QPA_PLATFORM", platformName ? platformName : "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
