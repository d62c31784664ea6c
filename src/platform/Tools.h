// Finding the external commands the system runs (system_profiler, installer, pkexec):
// PATH first, then the given fallback folder (the project's own stand-ins lie beside the
// executable or library).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {
std::optional<std::filesystem::path> FindOnPath(const std::string& name);
std::optional<std::filesystem::path> FindTool(const std::string& name,
                                              const std::filesystem::path& fallbackFolder);
}  // namespace platform
