// Creation, window load, the step machine, the buttons and termination.
#include "InstallerWindowController.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QUiLoader>
#include <QWidget>

#include <condition_variable>
#include <mutex>

#include "Application.h"
#include "platform/Log.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"

namespace {

constexpr const char* kHubName = "Quorvane Hub";

// Window texts; every %@ is the product's name.
constexpr const char* kTitlePlain = "%@ Setup";
constexpr const char* kTitleTrial = "%@ Trial Setup";
constexpr const char* kWelcomePlain =
    "This Program will install %@ on your computer. To continue, click \"Next\".";
constexpr const char* kWelcomeTrial =
    "This Program will install %@ Trial on your computer. To continue, click \"Next\".";
constexpr const char* kTrialReady =
    "The %@ Trial environment preparation has finished. Click \"Continue\" to start the %@ "
    "setup.";
constexpr const char* kFinished = "%@ has finished. Click \"Open\" to start the %@.";
constexpr const char* kPreviousInstallation =
    "Setup has found a previous installation of %@ in your system.\n"
    "Please uninstall the previous version before running setup again.\n"
    "Setup program will now terminate.";

// How the window names a product when the settings name none: "Product Setup",
// "This Program will install Product Trial ...". A name that is a number reads as its
// decimal text.
constexpr const char* kUnnamedProduct = "Product";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The number of characters of a UTF-8 text (a stray byte counts as one), and the byte offset
// where its first `n` characters end.
bool IsLeadByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

std::size_t CharacterCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += IsLeadByte(c) ? 1u : 0u;
  return n;
}

std::size_t CharactersEnd(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (IsLeadByte(s[i]) && n-- == 0) break;
  }
  return i;
}

// What assistive technology hears for the busy indicator: its name, and the busy state while
// it animates.
constexpr const char* kBusyName = "Installing Quorvane Hub\u2026";

bool IsAnimating(const QProgressBar* bar) { return bar->minimum() == 0 && bar->maximum() == 0; }

// The busy indicator's accessible object: a progress bar that is busy while it animates (Qt's
// own progress bar object knows no busy state).
class BusyIndicatorAccessible : public QAccessibleWidget {
 public:
  explicit BusyIndicatorAccessible(QProgressBar* bar)
      : QAccessibleWidget(bar, QAccessible::ProgressBar) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.busy = IsAnimating(static_cast<const QProgressBar*>(widget()));
    return s;
  }
};

QAccessibleInterface* BusyIndicatorFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("QProgressBar") || object == nullptr ||
      object->objectName() != QLatin1String("m_pBusyView"))
    return nullptr;
  return new BusyIndicatorAccessible(static_cast<QProgressBar*>(object));
}

// Installed once, after Qt's own factories (the last installed is asked first).
void InstallBusyIndicatorFactory() {
  static const bool installed = [] {
    QAccessible::installFactory(BusyIndicatorFactory);
    return true;
  }();
  (void)installed;
}

void NotifyBusyChanged(QProgressBar* bar) {
  QAccessible::State changed;
  changed.busy = true;
  QAccessibleStateChangeEvent event(bar, changed);
  QAccessible::updateAccessibility(&event);
}

void StartAnimation(QProgressBar* bar) {
  if (!bar) return;
  bar->setRange(0, 0);  // indeterminate: the bar animates
  NotifyBusyChanged(bar);
}

void StopAnimation(QProgressBar* bar) {
  if (!bar) return;
  bar->setRange(0, 1);
  bar->setValue(0);
  NotifyBusyChanged(bar);
}

}  // namespace

struct InstallerWindowController::InstallState {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  // True while the worker still works on the controller (the host integration before the
  // installation); the destructor waits for that part only.
  bool hostIntegration = false;
  // Read and written on the main thread only; null once the controller is gone.
  InstallerWindowController* controller = nullptr;
};

InstallerWindowController::InstallerWindowController(platform::Bundle bundle, std::string nibName,
                                                     std::shared_ptr<platform::Host> host)
    : m_installState(std::make_shared<InstallState>()),
      m_bundle(std::move(bundle)),
      m_nibName(std::move(nibName)),
      m_host(host ? std::move(host) : std::make_shared<platform::RealHost>()) {
  m_installState->controller = this;
}

InstallerWindowController::~InstallerWindowController() {
  // A completion still on its way to the main queue finds no controller. A running
  // installation is not waited for: its worker holds its own copies of what it uses. The host
  // integration before it runs on this object and is waited for (at termination the program
  // ends without destroying a controller whose worker still runs).
  m_installState->controller = nullptr;
  {
    std::unique_lock<std::mutex> lock(m_installState->mu);
    m_installState->cv.wait(lock, [this] { return !m_installState->hostIntegration; });
  }
  delete m_pWindow.data();
}

std::unique_ptr<InstallerWindowController> InstallerWindowController::initWithWindowNibName(
    const platform::Bundle& bundle, const std::string& nibName,
    std::shared_ptr<platform::Host> host) {
  if (nibName.empty()) return nullptr;
  std::unique_ptr<InstallerWindowController> self(
      new InstallerWindowController(bundle, nibName, std::move(host)));
  self->m_nInstallStep = 0;
  self->loadSettingPlist();
  self->loadAllPatchSetupPlistString();

  if (!self->m_pQVFeedbackLog) {
    self->m_pQVFeedbackLog = std::make_unique<classQVFeedbackLog>(bundle);
    self->m_pQVFeedbackLog->overrideReportEndpoint(
        self->loadPropertyByName(std::string("Report Endpoint")));
    self->m_pQVFeedbackLog->overrideReportKey(self->loadPropertyByName(std::string("Report Key")));
  }

  if (self->isAPExist()) {
    // Only a text is a GUID; anything else under the key is passed over for a new one.
    const OptValue guid = self->getAPPlistPropertyByName(self->m_settings.pPlistPath, "Installer GUID");
    if (guid && guid->isString()) self->m_pGuid = *guid->stringValue();
  }
  if (!self->m_pGuid) self->m_pGuid = self->m_pQVFeedbackLog->MakeGuid();

  if (Application* app = Application::instance()) {
    InstallerWindowController* c = self.get();
    connect(app, &Application::willTerminate, c, &InstallerWindowController::appWillTerminate);
    app->addTerminationWait(c, [c](std::chrono::steady_clock::time_point deadline) {
      return c->waitForReports(deadline);
    });
    // After the reports, within the same time: the installation, which goes on by itself
    // when it needs longer.
    app->addTerminationWait(c, [c](std::chrono::steady_clock::time_point deadline) {
      return c->waitForInstallation(deadline);
    });
  }
  return self;
}

bool InstallerWindowController::showWindow() {
  if (!loadWindow()) return false;
  m_pWindow->show();
  m_pWindow->raise();
  m_pWindow->activateWindow();
  return true;
}

bool InstallerWindowController::loadWindow() {
  if (!m_pWindow) {
    const auto path = m_bundle.pathForResource(m_nibName, "ui");
    if (!path) {
      platform::Log("window layout %@ not found in %@", m_nibName + ".ui",
                    m_bundle.resourcesFolder().string());
      return false;
    }
    QFile file(Q(path->string()));
    if (!file.open(QIODevice::ReadOnly)) {
      platform::Log("cannot read the window layout %@", path->string());
      return false;
    }
    InstallBusyIndicatorFactory();
    QUiLoader loader;
    QWidget* window = loader.load(&file, nullptr);
    if (window == nullptr) {
      platform::Log("cannot load the window layout %@: %@", path->string(),
                    loader.errorString().toStdString());
      return false;
    }
    m_pBackBtn = window->findChild<QPushButton*>("m_pBackBtn");
    m_pNextBtn = window->findChild<QPushButton*>("m_pNextBtn");
    m_pCancelBtn = window->findChild<QPushButton*>("m_pCancelBtn");
    m_pInformationLabel = window->findChild<QLabel*>("m_pInformationLabel");
    m_pBusyView = window->findChild<QProgressBar*>("m_pBusyView");
    if (!m_pBackBtn || !m_pNextBtn || !m_pCancelBtn || !m_pInformationLabel || !m_pBusyView) {
      platform::Log("the window layout %@ lacks one of its five controls", path->string());
      delete window;
      return false;
    }
    m_pWindow = window;
    // The busy indicator takes the focus while it is shown (Next is disabled then), so that
    // a screen reader says what is going on.
    m_pBusyView->setFocusPolicy(Qt::TabFocus);
    m_pBusyView->setAccessibleName(QString::fromUtf8(kBusyName));
    connect(m_pBackBtn, &QPushButton::clicked, this, &InstallerWindowController::pressBackBtn);
    connect(m_pNextBtn, &QPushButton::clicked, this, &InstallerWindowController::pressNextBtn);
    connect(m_pCancelBtn, &QPushButton::clicked, this,
            &InstallerWindowController::pressCancelBtn);
    // The banner, when the layout has one, repeats the window title.
    if (QLabel* banner = window->findChild<QLabel*>("titleLabel")) {
      connect(window, &QWidget::windowTitleChanged, banner, &QLabel::setText);
    }
    window->installEventFilter(this);
    windowDidLoad();
  }
  return true;
}

bool InstallerWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_pWindow) {
    if (event->type() == QEvent::Close) {
      // The close box ends the program the same way as every other quit.
      if (Application* app = Application::instance()) {
        event->ignore();
        app->terminate(this);
        return true;
      }
    } else if (event->type() == QEvent::KeyPress &&
               static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      // A dialog would hide itself on Escape and leave the program running windowless.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

std::string InstallerWindowController::productText(std::string_view format) const {
  std::string name = kUnnamedProduct;
  const OptValue product = loadPropertyByName(std::string("Product Name"));
  if (product) {
    if (auto text = product->text()) name = *text;
  }
  // A name of any length would keep the window in text layout; past the limit it keeps its
  // first characters and ends in an ellipsis (kWindowNameLimit characters in all).
  if (name.size() > kWindowNameLimit) {
    if (name != m_cutNameSource) {
      const std::size_t length = CharacterCount(name);
      m_cutNameSource = name;
      m_cutName = name;
      if (length > kWindowNameLimit) {
        m_cutName = name.substr(0, CharactersEnd(name, kWindowNameLimit - 1)) + "\u2026";
        platform::Log("the \"Product Name\" setting has %d characters; the window shows it "
                      "cut to %d",
                      static_cast<int64_t>(length), static_cast<int64_t>(kWindowNameLimit));
      }
    }
    name = m_cutName;
  }
  return platform::FormatWithObjects(format, {name, name});
}

void InstallerWindowController::windowDidLoad() {
  m_bCloseAp = false;
  m_bSuccess = false;
  const OptValue product = loadPropertyByName(std::string("Product Name"));
  const bool isHub = product && product->isString() && *product->stringValue() == kHubName;
  m_bTrialMode = !isHub;
  if (m_pWindow) m_pWindow->setWindowTitle(Q(productText(m_bTrialMode ? kTitleTrial : kTitlePlain)));
  checkAndRefreshUI();
  if (m_pCancelBtn) m_pCancelBtn->setHidden(true);
}

void InstallerWindowController::requestReport(const std::string& stepTag) {
  sendLog(stepTag);
}

void InstallerWindowController::checkAndRefreshUI() {
  if (m_bCloseAp) {
    requestReport("Install-step999");
    if (Application* app = Application::instance()) app->terminate(this);
    return;
  }
  switch (m_nInstallStep) {
    case 0:
      requestReport("Install-step1");
      if (m_pBackBtn) m_pBackBtn->setEnabled(false);
      if (isNeedInstall()) {
        if (m_pInformationLabel)
          m_pInformationLabel->setText(Q(productText(m_bTrialMode ? kWelcomeTrial : kWelcomePlain)));
        focusStep();
      } else {
        m_nInstallStep = 1;
        checkAndRefreshUI();
      }
      return;
    case 1:
      requestReport("Install-step2");
      if (m_pCancelBtn) m_pCancelBtn->setEnabled(false);
      if (isNeedInstall()) {
        // The window goes busy first; the machine is prepared on the installation's worker
        // (the machine identifier can take seconds), then the package is installed there.
        if (m_pInformationLabel) m_pInformationLabel->setHidden(true);
        StartAnimation(m_pBusyView);
        if (m_pBusyView) m_pBusyView->setHidden(false);
        if (m_pBackBtn) m_pBackBtn->setEnabled(false);
        if (m_pNextBtn) m_pNextBtn->setEnabled(false);
        focusStep();
        startInstallation();
        return;
      }
      if (m_bTrialMode) {
        if (m_pNextBtn) m_pNextBtn->setText("Continue");
      } else {
        if (m_pNextBtn) m_pNextBtn->setText("OK");
        m_bCloseAp = true;
      }
      if (m_pInformationLabel)
        m_pInformationLabel->setText(Q(productText(m_bTrialMode ? kTrialReady : kPreviousInstallation)));
      if (m_pNextBtn) m_pNextBtn->setEnabled(true);
      focusStep();
      return;
    case 2: {
      requestReport("Install-step3");
      const OptValue pid = loadPropertyByName(std::string("PID"));
      const OptValue vid = loadPropertyByName(std::string("VID"));
      startLiteLaunchWithPIDWithVID(pid, vid);
      m_bSuccess = true;
      if (Application* app = Application::instance()) app->terminate(this);
      return;
    }
    default:
      return;
  }
}

void InstallerWindowController::startInstallation() {
  std::shared_ptr<InstallState> state = m_installState;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->running = true;
    state->hostIntegration = true;
  }
  platform::DispatchGlobalAsync([this, state, bundle = m_bundle, host = m_host] {
    // In this order, each to its end: quit requests, the patch list (with the machine
    // identifier and its retries), the login agent list, then the installation. The first
    // three run on the controller, reading only fields that nothing changes meanwhile (Back,
    // Next and Cancel are disabled), and its destructor waits for them; the installation
    // reads nothing of the controller, which may be gone before the package installer has
    // finished.
    killProcessesNamed(m_settings.pSOURCEBundleID);
    plistAdd(m_settings.pSOURCEBundleID);
    addStartUp();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->hostIntegration = false;
    }
    state->cv.notify_all();
    platform::ElevationFailure elevation = platform::ElevationFailure::kNone;
    std::string toolError;
    const bool result = install(bundle, *host, &elevation, &toolError);
    platform::DispatchMainAsync([state, result, elevation, toolError] {
      if (InstallerWindowController* c = state->controller) {
        c->m_lastInstallElevation = elevation;
        c->m_lastInstallError = toolError;
        c->installationDidFinish(result);
      }
    });
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->running = false;
    }
    state->cv.notify_all();
  });
}

bool InstallerWindowController::waitForInstallation(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_installState->mu);
  if (m_installState->cv.wait_until(lock, deadline, [this] { return !m_installState->running; }))
    return true;
  platform::Log("the installation goes on without the installer window");
  return false;
}

void InstallerWindowController::installationDidFinish(bool result) {
  if (result) {
    removeOldUpdrift();
    if (m_pNextBtn) m_pNextBtn->setText(m_bTrialMode ? "Continue" : "Open");
    if (m_pInformationLabel)
      m_pInformationLabel->setText(Q(productText(m_bTrialMode ? kTrialReady : kFinished)));
    if (m_pNextBtn) m_pNextBtn->setEnabled(true);
  } else {
    // Back to the welcome step; the label still holds the welcome text.
    m_nInstallStep = m_nInstallStep - 1;
  }
  if (m_pInformationLabel) m_pInformationLabel->setHidden(false);
  StopAnimation(m_pBusyView);
  if (m_pBusyView) m_pBusyView->setHidden(true);
  if (m_pNextBtn) m_pNextBtn->setEnabled(true);
  focusStep();
  emit installationFinished(result);
}

void InstallerWindowController::focusStep() {
  if (m_pBusyView && !m_pBusyView->isHidden()) {
    m_pBusyView->setFocus(Qt::OtherFocusReason);
    return;
  }
  if (!m_pNextBtn) return;
  // The step's text goes with the focus: a screen reader reads the focused button's name and
  // description, and the dialog's description when the window comes up.
  const QString text = m_pInformationLabel ? m_pInformationLabel->text() : QString();
  m_pNextBtn->setAccessibleDescription(text);
  if (m_pWindow) m_pWindow->setAccessibleDescription(text);
  if (m_pNextBtn->isEnabled()) m_pNextBtn->setFocus(Qt::OtherFocusReason);
}

void InstallerWindowController::pressNextBtn() {
  if (m_nInstallStep < 3) {
    m_nInstallStep += 1;
    checkAndRefreshUI();
  }
}

void InstallerWindowController::pressBackBtn() {
  if (m_nInstallStep > 0) {
    m_nInstallStep -= 1;
    checkAndRefreshUI();
  }
}

void InstallerWindowController::pressCancelBtn() {
  QMessageBox alert(m_pWindow);
  alert.setIcon(QMessageBox::Information);
  alert.setText("Exit Installer");
  alert.setWindowTitle(m_pWindow ? m_pWindow->windowTitle() : QString());
  // One role for both keeps them in the order added ("Ok", then "Cancel") on every desktop.
  QPushButton* ok = alert.addButton("Ok", QMessageBox::ActionRole);
  QPushButton* cancel = alert.addButton("Cancel", QMessageBox::ActionRole);
  alert.setDefaultButton(ok);
  alert.setEscapeButton(cancel);
  alert.exec();
  if (alert.clickedButton() == ok) {
    requestReport("Install-step999");
    if (Application* app = Application::instance()) app->terminate(this);
  }
}

void InstallerWindowController::appWillTerminate() {
  if (!m_bSuccess) requestReport("Install-step999");
}
