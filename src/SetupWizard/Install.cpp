// The package installation: the hub package in the bundle's Resources is handed to the
// system's package installer tool through a `do shell script` statement run with
// administrator privileges.
//
// install() runs on a worker thread. It reads nothing of the controller but the bundle and
// the host (the installation's worker passes its own copies), and touches no control; how the
// administrator rights went is handed back through `elevation`.
#include "InstallerWindowController.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <string>

#include "platform/Host.h"
#include "platform/Log.h"
#include "platform/Script.h"

namespace {

// The command word for the package installer tool, which runs as root: the first one in the
// system's fixed administrator folders, else the bundle's own, named by its absolute path. It
// never comes from the caller's PATH (whoever sets that would choose what runs as root). With
// no tool anywhere the bundle's path stays, and the shell reports it missing.
std::string InstallerCommandWord(const platform::Bundle& bundle, platform::Host& host) {
  std::filesystem::path tool = bundle.executableFolder() / "installer";
  if (auto found = host.findAdministratorTool("installer", bundle.executableFolder()))
    tool = *found;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(tool, ec);
  return platform::ShellQuote(ec ? tool.string() : absolute.string());
}

// The script source for a package path: the path enters the command line as one quoted
// shell word, and the command line enters the script as an escaped string literal. With the
// signer's certificate the tool takes only a package that it signed.
std::string InstallScriptSource(const std::string& installerWord,
                                const std::string& packagePath,
                                const std::optional<std::filesystem::path>& signer) {
  std::string commandLine = installerWord + " -verbose -pkg " +
                            platform::ShellQuote(packagePath) + " -target /";
  if (signer)
    commandLine += " -require-signature -trust-anchor " + platform::ShellQuote(signer->string());
  return "do shell script \"" + platform::ScriptStringLiteralEscape(commandLine) +
         "\" with administrator privileges";
}

// The last line of a tool's standard error that holds anything but blanks; empty when none.
std::string LastErrorLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0) {
    const size_t start = text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(from, end - from);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) return line;
    if (start == std::string::npos) break;
    end = start;
  }
  return std::string();
}

}  // namespace

bool InstallerWindowController::install() {
  platform::ElevationFailure elevation = platform::ElevationFailure::kNone;
  std::string toolError;
  const bool result = install(bundle(), *m_host, &elevation, &toolError);
  m_lastInstallElevation = elevation;
  m_lastInstallError = toolError;
  return result;
}

bool InstallerWindowController::install(const platform::Bundle& bundle, platform::Host& host,
                                        platform::ElevationFailure* elevation,
                                        std::string* toolError) {
  platform::ScriptError error;  // starts empty; each reported error replaces it
  if (elevation) *elevation = platform::ElevationFailure::kNone;
  if (toolError) toolError->clear();

  const std::optional<std::filesystem::path> package =
      bundle.pathForResource("PreInstallQVL", "pkg");
  if (!package) {
    platform::Log("install error = the package PreInstallQVL.pkg is missing from the bundle");
    return false;
  }

  // "Package Signer" names the signer's certificate, a file of the bundle's Resources.
  std::optional<std::filesystem::path> signer;
  if (const OptText name = packageSigner(bundle)) {
    if (name->empty() || name->find('/') != std::string::npos || name->find("..") != std::string::npos) {
      platform::Log("install error = the package setting \"Package Signer\" must name a certificate "
                    "file in the bundle's Resources, not %@", platform::OutsideText(*name));
      return false;
    }
    signer = bundle.resourcesFolder() / *name;
  }

  const platform::ScriptRun run = host.runScript(
      InstallScriptSource(InstallerCommandWord(bundle, host), package->string(), signer), &error);
  const bool compiled = run.compiled;
  const std::optional<std::string>& result = run.result;

  if (!compiled) {
    if (error.message)
      platform::Log("compile error = %@", platform::OutsideText(*error.message));
    else
      platform::Log("compile error = %@");
    return false;
  }
  if (result) {
    platform::Log("execute result = %@", platform::OutsideText(*result));
    return true;
  }
  // Administrator rights were not granted: pkexec's own words, before the lines below.
  if (elevation) *elevation = error.elevation;
  if (error.elevation != platform::ElevationFailure::kNone)
    platform::Log("pkexec error = %@", platform::OutsideText(error.elevationMessage));
  if (error.number) {
    const int32_t number = *error.number;
    // The tool ran and failed: its last error line says why.
    if (error.elevation == platform::ElevationFailure::kNone && error.message) {
      const std::string line = platform::OutsideText(LastErrorLine(*error.message));
      if (!line.empty()) {
        platform::Log("installer error = %@", line);
        if (toolError) *toolError = line;
      }
    }
    if (number == platform::ShellScript::kUserCanceledNumber)
      platform::Log("execute error = %@", "The administrator password is required to do this.");
    platform::Log("execute error number = %d", number);
    return false;
  }
  if (error.message)
    platform::Log("execute error = %@", platform::OutsideText(*error.message));
  else
    platform::Log("execute error = %@");
  return false;
}
