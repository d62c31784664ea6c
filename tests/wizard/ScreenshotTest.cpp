// The window as a person sees it: grabbed at the welcome step and at the finished step and
// kept as PNGs in the build tree's artifacts folder.
#include <gtest/gtest.h>

#include <QImage>
#include <QPixmap>
#include <QSet>

#include "SetupWizard/Application.h"
#include "SetupWizard/InstallerWindowController.h"
#include "WizardFixture.h"

namespace {

using namespace wizard_test;

// Compares whole pixel values, so shades from smoothed text edges count separately. An evenly
// filled image gives 1.
int DistinctColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

// Pending events run first, so that outstanding layout and paint work is done before the grab. The
// checks don't stop the function, so a picture that fails them is still saved. The size is in
// device pixels: 560 by 380 holds at a scale of 1, while a scale of 2 would give 1120 by 760.
void Shoot(QWidget* window, const std::string& name) {
  QApplication::processEvents();
  const QImage image = window->grab().toImage();
  EXPECT_EQ(image.size(), QSize(560, 380)) << name;
  EXPECT_GT(DistinctColours(image), 32) << name << " looks blank";
  fs::create_directories(SW_ARTIFACTS);
  const fs::path file = fs::path(SW_ARTIFACTS) / (name + ".png");
  EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG")) << file;
}

TEST(Screenshot, WelcomeAndFinished) {
  FixtureBundle fx;
  fx.writeSettings(Dict({{"Product Name", S("Quorvane Hub")},
                         {"Report Endpoint", S("https://127.0.0.1:1/installer/log")}}));
  fx.writePatchSetup(Dict({{"Main Program", S((fx.root / "none.app").string())},
                           {"Bundle ID", S("com.example.screenshot." + fx.root.filename().string())}}));
  // Qt needs the application object before any widget exists. Declared ahead of the controller, it
  // is also destroyed after it.
  Application app;
  // install() answers false when this package is missing, as InstallTest shows.
  WriteFile(fx.resources() / "PreInstallQVL.pkg", "xar!fixture");
  auto c = InstallerWindowController::initWithWindowNibName(
      fx.bundle(), "InstallerWindow", std::make_shared<testsupport::FakeHost>(fx.root));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->showWindow());
  Shoot(c->window(), "wizard-welcome");
  c->pressNextBtn();
  // Runs the event loop until the button can be pressed again; its text then tells the finished
  // step from a return to an earlier one.
  ASSERT_TRUE(WaitForEvents([&] { return c->m_pNextBtn->isEnabled(); }));
  EXPECT_EQ(c->m_pNextBtn->text(), "Open");
  Shoot(c->window(), "wizard-finished");
}

}  // namespace
