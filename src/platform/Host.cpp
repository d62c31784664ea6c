// The real host: each call goes to its platform stand-in.
#include "platform/Host.h"

#include "platform/Folders.h"

namespace platform {

Host::~Host() = default;

ScriptRun RealHost::runScript(const std::string& source, ScriptError* error) {
  ShellScript script(source, processIsRoot_);
  ScriptRun run;
  run.compiled = script.compile(error);
  // Executed whether or not compiling succeeded; a script that did not compile runs nothing.
  run.result = script.execute(error);
  return run;
}

std::vector<RunningApplication> RealHost::runningApplications() {
  return RunningApplications();
}

bool RealHost::terminateApplication(const RunningApplication& app) {
  return TerminateApplication(app);
}

bool RealHost::launchApplication(const std::filesystem::path& bundlePath,
                                 const std::vector<std::string>& arguments,
                                 std::string* errorDescription) {
  return LaunchApplication(bundlePath, arguments, errorDescription);
}

std::filesystem::path RealHost::localApplicationSupportDirectory() {
  return LocalApplicationSupportDirectory();
}

}  // namespace platform
