// Scratch folders, files and the environment, for every suite.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh private folder "<tag>-XXXXXX" under `parent` (the system's temporary folder when
// empty). Throws when it cannot be made.
std::filesystem::path MakeTempDir(const std::string& tag,
                                  const std::filesystem::path& parent = {});

// A fresh private folder, removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "sw-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes the bytes (making the parent folders), mode 0755 when executable, else 0644.
void WriteFile(const std::filesystem::path& path, const std::string& bytes,
               bool executable = false);
// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The file's bytes; none when it cannot be read.
std::optional<std::string> ReadFileIfAny(const std::filesystem::path& path);

// The NUL-terminated words of `bytes` (argument lists that fake commands record); bytes after
// the last NUL are dropped.
std::vector<std::string> SplitNul(const std::string& bytes);

// Sets (or with no value, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
