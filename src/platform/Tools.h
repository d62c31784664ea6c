// Finding the external commands the system runs (system_profiler, installer, pkexec):
// PATH first, then the given fallback folder (the project's own stand-ins lie beside the
// executable or library).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {
// The one PATH search of the system: the entries in order, the first executable regular file
// NAME wins (made absolute). An empty entry is skipped, never read as the current folder; with
// PATH unset nothing is searched; a name that is empty or holds a "/" is never looked up.
std::optional<std::filesystem::path> FindOnPath(const std::string& name);
// FindOnPath, then fallbackFolder/NAME when that is an executable regular file.
std::optional<std::filesystem::path> FindTool(const std::string& name,
                                              const std::filesystem::path& fallbackFolder);
}  // namespace platform
