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
// The one PATH search of the system: the entries in order, the first executable regular file
// NAME wins (made absolute). An empty entry is skipped, never read as the current folder; with
// PATH unset nothing is searched; a name that is empty or holds a "/" is never looked up.
std::optional<std::filesystem::path> FindOnPath(const std::string& name);
// FindOnPath, then fallbackFolder/NAME when that is an executable regular file.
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
