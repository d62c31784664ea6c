// What the wizard does to the machine it runs on, behind one narrow interface: the elevated
// script, whether the process is root and where the tool it runs lies, the running applications and their quit request,
// finding and launching an application, the user's Preferences folder, the machine-wide
// Application Support folder and the machine identifier. RealHost does it for real; tests
// hand the controller a double that records what was asked.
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
  // Whether the process already holds administrator privileges (then an elevated script runs
  // directly, otherwise through pkexec).
  virtual bool processIsRoot() = 0;
  // A command to run with administrator rights: the first executable `name` in the system's
  // administrator folders, else the one in `fallbackFolder`; never taken from PATH.
  virtual std::optional<std::filesystem::path> findAdministratorTool(
      const std::string& name, const std::filesystem::path& fallbackFolder) = 0;
  // One snapshot of the running applications.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // A polite quit request. True when it was sent.
  virtual bool terminateApplication(const RunningApplication& app) = 0;
  // The full path of an application given by path or by name; none when there is none.
  virtual std::optional<std::filesystem::path> fullPathForApplication(
      const std::string& nameOrPath) = 0;
  // Starts a new instance of the application with the arguments; false with a description of
  // the error when the launch failed.
  virtual bool launchApplication(const std::filesystem::path& bundlePath,
                                 const std::vector<std::string>& arguments,
                                 std::string* errorDescription) = 0;
  // The user's Preferences folder (it need not exist yet).
  virtual std::filesystem::path preferencesDirectory() = 0;
  // The machine-wide Application Support folder.
  virtual std::filesystem::path localApplicationSupportDirectory() = 0;
  // One answer of the machine identifier library: 12 characters, "RFFFFFFFFFFF" when it
  // found no identifier.
  virtual std::string machineIdentifier() = 0;
};

// Compiles and runs one statement as RealHost does, the process taken as root or not.
ScriptRun RunShellScript(const std::string& source, bool processIsRoot, ScriptError* error);

// The machine itself, through the platform stand-ins and the machine identifier library.
class RealHost final : public Host {
 public:
  ScriptRun runScript(const std::string& source, ScriptError* error) override;
  bool processIsRoot() override;
  std::optional<std::filesystem::path> findAdministratorTool(
      const std::string& name, const std::filesystem::path& fallbackFolder) override;
  std::vector<RunningApplication> runningApplications() override;
  bool terminateApplication(const RunningApplication& app) override;
  std::optional<std::filesystem::path> fullPathForApplication(
      const std::string& nameOrPath) override;
  bool launchApplication(const std::filesystem::path& bundlePath,
                         const std::vector<std::string>& arguments,
                         std::string* errorDescription) override;
  std::filesystem::path preferencesDirectory() override;
  std::filesystem::path localApplicationSupportDirectory() override;
  std::string machineIdentifier() override;
};

}  // namespace platform
