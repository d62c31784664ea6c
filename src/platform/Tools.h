// Finding the external commands the system runs: those run as the user (system_profiler,
// pkexec) on PATH first, then in the given fallback folder (the project's own stand-ins lie
// beside the executable or library); the one run as root (installer) in the fixed
// administrator folders, then the fallback folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {
std::optional<std::filesystem::path> FindOnPath(const std::string& name);
std::optional<std::filesystem::path> FindTool(const std::string& name,
                                              const std::filesystem::path& fallbackFolder);

// The system's fixed folders for administrators' commands, in the order they are searched:
// /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin, /bin.
const std::vector<std::filesystem::path>& AdministratorFolders();
// A command run with administrator rights: the first executable `name` in `folders`, else the
// one in `fallbackFolder`; never taken from PATH, which the caller controls.
std::optional<std::filesystem::path> FindAdministratorTool(
    const std::string& name, const std::filesystem::path& fallbackFolder,
    const std::vector<std::filesystem::path>& folders = AdministratorFolders());
}  // namespace platform
