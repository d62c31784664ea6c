// The wizard controller: owns the installer window, the settings, the installer GUID and the
// activity log, and runs the three-step machine (welcome, install, launch).
//
// Its methods live in several files by concern:
//   InstallerWindowController.cpp   creation, window load, step machine, buttons, termination
//   Settings.cpp                    installer and package settings, install decision
//   Install.cpp                     the package installation with administrator rights
//   HostIntegration.cpp             quit requests, patch and login agent lists, old updater
//   Launch.cpp                      starting the hub
//   SendLog.cpp                     report requests
#pragma once

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Dispatch.h"
#include "feedbacklog/FeedbackLog.h"
#include "platform/PropertyList.h"
#include "platform/Bundle.h"
#include "platform/Host.h"

class QEvent;

using OptText = std::optional<std::string>;
using OptValue = std::optional<platform::PlistValue>;

class InstallerWindowController : public QObject {
  Q_OBJECT

 public:
  // Creates the controller for the layout `nibName` (Resources/<nibName>.ui of `bundle`):
  // reads the settings, creates the activity log, settles the GUID and registers for the
  // termination notice. The layout itself loads in showWindow(). Null when `nibName` is empty.
  // Everything done to the machine goes through `host` (the real machine when none is given).
  static std::unique_ptr<InstallerWindowController> initWithWindowNibName(
      const platform::Bundle& bundle, const std::string& nibName,
      std::shared_ptr<platform::Host> host = nullptr);
  ~InstallerWindowController() override;

  // Loads the layout on first use (which runs windowDidLoad) and shows the window.
  // False when the layout cannot be loaded or lacks one of the five controls.
  bool showWindow();
  // The same load, without showing the window (the unattended run drives it unseen).
  bool loadWindow();
  QWidget* window() const { return m_pWindow; }

  // Window and step machine.
  void windowDidLoad();
  void checkAndRefreshUI();
  void pressBackBtn();
  void pressNextBtn();
  void pressCancelBtn();
  void appWillTerminate();

  // Settings and the install decision.
  void loadSettingPlist();
  void loadAllPatchSetupPlistString();
  OptValue loadPropertyByName(const OptText& key) const;
  bool checkFileExist(const OptText& path) const;
  OptValue getAPPlistPropertyByName(const OptText& path, const std::string& key) const;
  bool isAPExist() const;
  bool isNeedInstall() const;
  static bool isProductBuildLessThanProductBuild(const OptValue& a, const OptValue& b);

  // Package installation (runs on a worker thread; touches no field and no control but the
  // elevation outcome below).
  bool install();
  // The same for a bundle and a host of the caller's: the installation's worker holds its own.
  // `elevation`, when given, receives how the administrator rights went (kNone when they were
  // granted or not needed); `toolError` the last error line of a tool that ran and failed, as
  // logged in "installer error = " (empty otherwise).
  static bool install(const platform::Bundle& bundle, platform::Host& host,
                      platform::ElevationFailure* elevation = nullptr,
                      std::string* toolError = nullptr);
  // The package setting "Package Signer" of the bundle's PatchSetup.plist, read afresh: the
  // file name, in Resources, of the certificate the package must be signed with; none when
  // the setting is absent.
  static OptText packageSigner(const platform::Bundle& bundle);
  // Waits for a running installation, at most until the deadline; true when none runs.
  bool waitForInstallation(std::chrono::steady_clock::time_point deadline);
  // How the administrator rights went in the last installation that ended: kNone when they
  // were granted or not needed.
  platform::ElevationFailure lastInstallElevation() const { return m_lastInstallElevation.load(); }
  // The tool's last error line in the last installation that ended (main thread); empty when
  // the tool did not run or did not fail, or said nothing.
  const std::string& lastInstallError() const { return m_lastInstallError; }

  // Host integration.
  void killProcessesNamed(const OptText& bundleID);
  void removeOldUpdrift();
  void addStartUp();
  std::string GetPhysicID();
  void plistAdd(const OptText& bundleID);

  // Launch of the hub.
  void startLiteLaunchWithPIDWithVID(const OptValue& pid, const OptValue& vid);

  // Report request for a step tag; returns at once.
  void sendLog(const std::string& stepTag);
  // Waits for the reports already requested, at most until the deadline.
  bool waitForReports(std::chrono::steady_clock::time_point deadline);

  const platform::Bundle& bundle() const { return m_bundle; }

  // The settings the controller reads at its creation: the installer settings whole
  // (loadSettingPlist) and the package settings one field per key (loadAllPatchSetupPlistString).
  struct Settings {
    OptValue m_settingDictionary;  // the installer settings (<CFBundleName>Setting.plist), whole
    // The package settings (PatchSetup.plist); an absent key leaves its field empty.
    OptText pProductTitle;        // "Product Title"
    OptText pLanguage;            // "Language"
    OptText pLanguageID;          // "Language ID"
    OptText pPlistPath;           // "Plist Path": the installed hub's own property list
    OptText pVersionMajor;        // "VersionMajor"
    OptText pVersionLowerBound;   // "Version Code"
    OptText pSOURCEPackName;      // "NewBase Title"
    OptText pSOURCEProductBuild;  // "Product Build": the package's build
    OptText pSOURCEVersionMinor;  // "VersionMinor"
    OptText pSOURCEApLocation;    // "Main Program": the installed hub's .app, path or name
    OptText pSOURCEBundleID;      // "Bundle ID": the product's bundle identifier
    OptText pSOURCEProductName;   // "PRODUCT"
  };
  const Settings& settings() const { return m_settings; }
  // In place of what the files said (a caller that supplies the settings itself).
  void setSettings(Settings settings) { m_settings = std::move(settings); }

  // For a run without a person at the window: the step machine's state and its Next button
  // as a person would use it.
  int32_t installStep() const { return m_nInstallStep; }
  bool closesOnNext() const { return m_bCloseAp; }
  bool canPressNext() const { return m_pNextBtn && m_pNextBtn->isEnabled(); }
  // Clicks Next when it is enabled; false when it is not (or there is none).
  bool clickNextIfEnabled() {
    if (!canPressNext()) return false;
    m_pNextBtn->click();
    return true;
  }

 signals:
  // The installation's completion has run on the main queue (the window shows its outcome).
  void installationFinished(bool result);

 public:

  int32_t m_nInstallStep = 0;
  bool m_bSuccess = false;
  OptText m_pGuid;
  std::unique_ptr<classQVFeedbackLog> m_pQVFeedbackLog;
  bool m_bTrialMode = false;
  bool m_bCloseAp = false;
  QPointer<QPushButton> m_pBackBtn;
  QPointer<QPushButton> m_pNextBtn;
  QPointer<QPushButton> m_pCancelBtn;
  QPointer<QLabel> m_pInformationLabel;
  QPointer<QProgressBar> m_pBusyView;

 private:
  InstallerWindowController(platform::Bundle bundle, std::string nibName,
                            std::shared_ptr<platform::Host> host);

  // Every report request of the step machine goes through here.
  void requestReport(const std::string& stepTag);
  // The installation hand-off and its completion on the main queue.
  void startInstallation();
  void installationDidFinish(bool result);
  // After every step change: keyboard focus on the enabled Next button, its accessible
  // description the step's text; on the busy indicator while it is shown.
  void focusStep();
  bool eventFilter(QObject* watched, QEvent* event) override;
  // "%@ ..." texts of the window with the product's name in every %@; a name longer than
  // kWindowNameLimit characters is cut to its first characters and "…", logged once.
  std::string productText(std::string_view format) const;
  static constexpr std::size_t kWindowNameLimit = 256;
  // The last over-long name and its cut form, so that its log line is written once.
  mutable std::string m_cutNameSource;
  mutable std::string m_cutName;

  // Shared with the installation's two blocks: the main-queue block runs only while the
  // controller still exists; termination waits for a running installation up to its bound.
  struct InstallState;
  std::shared_ptr<InstallState> m_installState;

  platform::Bundle m_bundle;
  std::string m_nibName;
  // Never null; also used by the installation's worker, hence shared.
  std::shared_ptr<platform::Host> m_host;
  Settings m_settings;
  QPointer<QWidget> m_pWindow;
  std::atomic<platform::ElevationFailure> m_lastInstallElevation{platform::ElevationFailure::kNone};
  std::string m_lastInstallError;
  // Report tasks run here one at a time, in the order requested.
  std::unique_ptr<platform::SerialQueue> m_reportQueue;
};
