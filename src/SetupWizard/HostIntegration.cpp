// Host integration: quit requests to running copies of the product, the login agent list and
// the patch list in the user's Preferences folder, the machine identifier, and the removal of
// the older updater's folder. Each method runs to its end on the calling thread and changes
// no field: the step machine calls the first three on the installation's worker, before the
// installation, and removeOldUpdrift on the main thread after it.
//
// Both lists replace whatever file is there. They are written through a temporary file that
// is renamed over the old one, so a write cut short never leaves a broken list behind.
#include "InstallerWindowController.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/Host.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"
#include "platform/Workspace.h"

namespace fs = std::filesystem;

namespace {

const char kNoIdentifier[] = "RFFFFFFFFFFF";

// The bundle identifier when it can name a file inside the Preferences folder: present, not
// empty, without "/" or NUL, and neither "." nor "..". Anything else could write outside the
// folder, so it reads as no identifier.
std::optional<std::string> UsableBundleID(const OptText& bundleID) {
  if (!bundleID || bundleID->empty()) return std::nullopt;
  const std::string& id = *bundleID;
  if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) return std::nullopt;
  if (id == "." || id == "..") return std::nullopt;
  return id;
}

// Why UsableBundleID refused, for the log.
std::string RefusalReason(const OptText& bundleID) {
  if (!bundleID || bundleID->empty()) return "the package settings name no Bundle ID";
  return "the Bundle ID cannot name a file in the Preferences folder";
}

// The host's Preferences folder, made when it is missing. A folder that cannot be made shows
// up as the failed write that follows.
fs::path PreferencesFolder(platform::Host& host) {
  fs::path folder = host.preferencesDirectory();
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  return folder;
}

bool HasText(const OptText& text) { return text && !text->empty(); }

}  // namespace

void InstallerWindowController::killProcessesNamed(const OptText& bundleID) {
  const std::optional<std::string> wanted = UsableBundleID(bundleID);
  if (!wanted) return;
  for (const platform::RunningApplication& app : m_host->runningApplications()) {
    if (app.bundleIdentifier && *app.bundleIdentifier == *wanted)
      m_host->terminateApplication(app);
  }
}

void InstallerWindowController::removeOldUpdrift() {
  const fs::path supportFolder = m_host->localApplicationSupportDirectory();
  const fs::path folder = supportFolder / "Quorvane" / "Updrift";
  std::error_code ec;
  if (!fs::exists(folder, ec)) return;
  fs::remove_all(folder, ec);
  if (ec) platform::Log("remove old updrift failed = %@", ec.message());
}

void InstallerWindowController::addStartUp() {
  const std::optional<std::string> bundleID = UsableBundleID(m_settings.pSOURCEBundleID);
  if (!bundleID) {
    platform::Log("LaunchAgents not written = %@", RefusalReason(m_settings.pSOURCEBundleID));
    return;
  }
  const fs::path path = PreferencesFolder(*m_host) / (*bundleID + ".launchAgents.plist");

  platform::PlistValue arguments = platform::PlistValue::Array();
  arguments.append(platform::PlistValue::String(
      (m_settings.pSOURCEApLocation ? *m_settings.pSOURCEApLocation : std::string("(null)")) +
      "/Contents/MacOS/Quorvane Hub"));
  arguments.append(platform::PlistValue::String("/STARTUP"));

  platform::PlistValue agent = platform::PlistValue::Dictionary();
  agent.set("Label", platform::PlistValue::String(*bundleID));
  agent.set("ProgramArguments", std::move(arguments));
  agent.set("RunAtLoad", platform::PlistValue::Boolean(true));

  if (platform::WritePropertyListAtomically(path, agent))
    platform::Log("LaunchAgents success");
  else
    platform::Log("LaunchAgents falied");
}

std::string InstallerWindowController::GetPhysicID() { return m_host->machineIdentifier(); }

void InstallerWindowController::plistAdd(const OptText& bundleID) {
  const std::optional<std::string> stem = UsableBundleID(bundleID);
  if (!stem) {
    platform::Log("patch plist not written = %@", RefusalReason(bundleID));
    return;
  }
  const fs::path path = PreferencesFolder(*m_host) / (*stem + ".patch.plist");

  // The previous patch list is never a source for the new one; a missing file is the
  // ordinary case.
  std::error_code ignored;
  fs::remove_all(path, ignored);

  // No dictionary when the installed product's list cannot be read: the identifier is still
  // asked for (with its log lines), then nothing is written.
  const bool hubInstalled = isAPExist();
  std::optional<platform::PlistValue> patch;
  if (hubInstalled) {
    patch = m_settings.pPlistPath ? platform::ReadDictionaryFile(*m_settings.pPlistPath) : std::nullopt;
  } else {
    // Every top-level entry of the package settings, exactly as the package holds it.
    patch = platform::PlistValue::Dictionary();
    if (auto source = bundle().pathForResource("PatchSetup", "plist")) {
      if (auto settings = platform::ReadPropertyListFile(*source); settings && settings->isDictionary()) {
        for (const auto& [key, value] : settings->entries()) patch->set(key, value);
      }
    }
  }
  if (hubInstalled && patch) {
    // Set without a test for empty text; with no value at all the installed entry stays.
    if (m_settings.pSOURCEProductBuild)
      patch->set("Product Build", platform::PlistValue::String(*m_settings.pSOURCEProductBuild));
    const std::pair<const char*, const OptText*> versionEntries[] = {
        {"Version Code", &m_settings.pVersionLowerBound}, {"VersionMinor", &m_settings.pSOURCEVersionMinor},
        {"VersionMajor", &m_settings.pVersionMajor},       {"NewBase Title", &m_settings.pSOURCEPackName},
        {"Product Title", &m_settings.pProductTitle},      {"Language", &m_settings.pLanguage},
        {"Language ID", &m_settings.pLanguageID},
    };
    for (const auto& [key, field] : versionEntries) {
      if (HasText(*field)) patch->set(key, platform::PlistValue::String(**field));
    }
  }

  std::string machineID = GetPhysicID();
  for (int repeats = 3; machineID == kNoIdentifier && repeats > 0; --repeats) {
    machineID = GetPhysicID();
    platform::Log("get machine id failed");
  }

  if (!patch) {
    platform::Log("Add Plist Failed");
    return;
  }
  const platform::PlistValue* realDigits = patch->find("RealDigits");
  if (!realDigits || (realDigits->stringValue() && *realDigits->stringValue() == kNoIdentifier))
    patch->set("RealDigits", platform::PlistValue::String(machineID));
  if (!patch->find("Installer GUID") && m_pGuid)
    patch->set("Installer GUID", platform::PlistValue::String(*m_pGuid));

  if (platform::WritePropertyListAtomically(path, *patch))
    platform::Log("Add Plist success");
  else
    platform::Log("Add Plist Failed");
}
