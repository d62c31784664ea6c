// The real host: each call goes to its platform stand-in, the machine identifier to the
// library's exported function.
#include "platform/Host.h"

#include <unistd.h>

#include <cstring>

#include "machineid.h"
#include "platform/Folders.h"
#include "platform/Tools.h"

namespace platform {

Host::~Host() = default;

ScriptRun RunShellScript(const std::string& source, bool processIsRoot, ScriptError* error) {
  ShellScript script(source, processIsRoot);
  ScriptRun run;
  run.compiled = script.compile(error);
  // Executed whether or not compiling succeeded; a script that did not compile runs nothing.
  run.result = script.execute(error);
  return run;
}

ScriptRun RealHost::runScript(const std::string& source, ScriptError* error) {
  return RunShellScript(source, processIsRoot(), error);
}

bool RealHost::processIsRoot() { return ::geteuid() == 0; }

std::optional<std::filesystem::path> RealHost::findAdministratorTool(
    const std::string& name, const std::filesystem::path& fallbackFolder) {
  return FindAdministratorTool(name, fallbackFolder);
}

std::vector<RunningApplication> RealHost::runningApplications() {
  return RunningApplications();
}

bool RealHost::terminateApplication(const RunningApplication& app) {
  return TerminateApplication(app);
}

std::optional<std::filesystem::path> RealHost::fullPathForApplication(
    const std::string& nameOrPath) {
  return FullPathForApplication(nameOrPath);
}

bool RealHost::launchApplication(const std::filesystem::path& bundlePath,
                                 const std::vector<std::string>& arguments,
                                 std::string* errorDescription) {
  return LaunchApplication(bundlePath, arguments, errorDescription);
}

std::filesystem::path RealHost::preferencesDirectory() {
  return UserLibraryDirectory() / "Preferences";
}

std::filesystem::path RealHost::localApplicationSupportDirectory() {
  return LocalApplicationSupportDirectory();
}

std::string RealHost::machineIdentifier() {
  char buffer[13];
  std::memset(buffer, 0, sizeof buffer);
  PASSGetID(buffer, sizeof buffer);
  // Up to the first zero byte, never past the buffer.
  return std::string(buffer, strnlen(buffer, sizeof buffer));
}

}  // namespace platform
