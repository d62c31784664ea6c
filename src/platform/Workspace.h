// Stand-in for the workspace: running applications, finding and launching applications.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct RunningApplication {
  pid_t pid = 0;
  std::filesystem::path bundlePath;               // the X.app its executable lies in
  std::optional<std::string> bundleIdentifier;    // that bundle's CFBundleIdentifier
};

// One snapshot of this user's processes (real user id equal to ours) whose executable lies in
// some X.app/Contents/MacOS/.
std::vector<RunningApplication> RunningApplications();
// A polite quit request (SIGTERM), sent only while the process still belongs to this user.
// True when the signal was sent.
bool TerminateApplication(const RunningApplication& app);

// The full path of an application given by path (a text with a "/" that names an existing
// folder, made absolute) or by name ("Name" or "Name.app", looked up in /Applications and
// then ~/Applications); none when no application is found.
std::optional<std::filesystem::path> FullPathForApplication(const std::string& nameOrPath);

// Starts a new instance of the bundle's CFBundleExecutable with the arguments, detached
// (its own session, standard streams on /dev/null), so it outlives the caller.
// False with a description of the error when the launch failed.
bool LaunchApplication(const std::filesystem::path& bundlePath,
                       const std::vector<std::string>& arguments, std::string* errorDescription);

}  // namespace platform
