// What the wizard does to the machine it runs on, behind one narrow interface: the elevated
// script, the running applications and their quit request, launching an application, and the
// machine-wide Application Support folder. RealHost does it for real; tests hand the
// controller a double that records what was asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Script.h"
#include "platform/Workspace.h"

namespace platform {

// The outcome of one script statement: compiled or not, and the command's output (none on
// failure, with the error filled as ShellScript reports it).
struct ScriptRun {
  bool compiled = false;
  std::optional<std::string> result;
};

class Host {
 public:
  virtual ~Host();

  // Compiles and runs one `do shell script ...` statement (with administrator privileges
  // when the statement asks for them). A statement that does not compile runs nothing.
  virtual ScriptRun runScript(const std::string& source, ScriptError* error) = 0;
  // One snapshot of the running applications.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // A polite quit request. True when it was sent.
  virtual bool terminateApplication(const RunningApplication& app) = 0;
  // Starts a new instance of the application with the arguments; false with a description of
  // the error when the launch failed.
  virtual bool launchApplication(const std::filesystem::path& bundlePath,
                                 const std::vector<std::string>& arguments,
                                 std::string* errorDescription) = 0;
  // The machine-wide Application Support folder.
  virtual std::filesystem::path localApplicationSupportDirectory() = 0;
};

// The machine itself, through the platform stand-ins.
class RealHost final : public Host {
 public:
  // `processIsRoot`: whether the process already holds administrator privileges (then an
  // elevated script runs directly, otherwise through pkexec); empty asks geteuid().
  explicit RealHost(std::optional<bool> processIsRoot = std::nullopt)
      : processIsRoot_(processIsRoot) {}

  ScriptRun runScript(const std::string& source, ScriptError* error) override;
  std::vector<RunningApplication> runningApplications() override;
  bool terminateApplication(const RunningApplication& app) override;
  bool launchApplication(const std::filesystem::path& bundlePath,
                         const std::vector<std::string>& arguments,
                         std::string* errorDescription) override;
  std::filesystem::path localApplicationSupportDirectory() override;

 private:
  std::optional<bool> processIsRoot_;
};

}  // namespace platform
