// Starting the installed hub in its lite mode.
#include <string>
#include <vector>

#include "InstallerWindowController.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/Host.h"

namespace {
// An identifier's text as it stands: a string unchanged, a number as its decimal text.
OptText ValueText(const OptValue& v) { return v ? v->text() : std::nullopt; }
}  // namespace

void InstallerWindowController::startLiteLaunchWithPIDWithVID(const OptValue& pid,
                                                              const OptValue& vid) {
  std::optional<std::filesystem::path> app;
  if (m_settings.pSOURCEApLocation) app = m_host->fullPathForApplication(*m_settings.pSOURCEApLocation);
  if (!app) {
    platform::Log("error = %@", "no application found for \u201c" +
                                    m_settings.pSOURCEApLocation.value_or(std::string()) + "\u201d");
    return;
  }

  std::vector<std::string> arguments{"/LITE"};
  const OptText pidText = ValueText(pid);
  const OptText vidText = ValueText(vid);
  if (pidText && vidText && platform::IntValue(*pidText) > 0 && platform::IntValue(*vidText) > 0)
    arguments.push_back(platform::FormatWithObjects("PID=%@@VID=%@", {*pidText, *vidText}));

  std::string error;
  if (!m_host->launchApplication(*app, arguments, &error)) platform::Log("error = %@", error);
}
