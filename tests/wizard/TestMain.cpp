// The wizard tests run on the offscreen platform with HOME in a scratch folder, so the host
// integration writes only there.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "WizardFixture.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const auto home = wizard_test::MakeTempDir("home");
  setenv("HOME", home.c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
