/*
 * Turns a bare command name into the path of an executable regular file, or none. Two routes share
 * one check on the name and one on the file: the first walks PATH and then tries a fallback
 * folder, the second walks a given list of folders without reading the environment. No result is
 * remembered, so each call looks at the file system afresh.
 */
#include "platform/Tools.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace platform {

namespace {
// Symbolic links are followed, so a link to a program counts. The regular-file test is needed
// because access() also grants X_OK on a searchable folder.
bool IsExecutableFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// A name with a slash is not looked up (it would name a path, not a command).
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}
}  // namespace

std::optional<std::filesystem::path> FindOnPath(const std::string& name) {
  if (!PlainName(name)) return std::nullopt;
  const char* env = std::getenv("PATH");
  if (!env) return std::nullopt;
  std::string_view path(env);
  size_t start = 0;
  // With "/a:/b" (size 5) start goes 0, 3, 6 and the loop ends.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string_view dir = path.substr(start, colon - start);
    // An empty entry would mean the current folder; commands are never taken from there.
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && IsExecutableFile(candidate)) {
      std::error_code ec;
      // A relative PATH entry is resolved now, so the result survives a later change of folder.
      auto abs = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : abs;
    }
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> FindTool(const std::string& name,
                                              const std::filesystem::path& fallbackFolder) {
  if (auto found = FindOnPath(name)) return found;
  // FindOnPath also answers none for a bad name, so the name is tested again here: joining "/x"
  // would replace the folder altogether.
  if (!PlainName(name) || fallbackFolder.empty()) return std::nullopt;
  std::filesystem::path candidate = fallbackFolder / name;
  if (IsExecutableFile(candidate)) return candidate;
  return std::nullopt;
}

const std::vector<std::filesystem::path>& AdministratorFolders() {
  static const std::vector<std::filesystem::path> folders = {
      "/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return folders;
}

std::optional<std::filesystem::path> FindAdministratorTool(
    const std::string& name, const std::filesystem::path& fallbackFolder,
    const std::vector<std::filesystem::path>& folders) {
  if (!PlainName(name)) return std::nullopt;
  for (const auto& folder : folders) {
    std::filesystem::path candidate = folder / name;
    if (folder.is_absolute() && IsExecutableFile(candidate)) return candidate;
  }
  if (fallbackFolder.empty()) return std::nullopt;
  std::filesystem::path candidate = fallbackFolder / name;
  if (IsExecutableFile(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace platform
