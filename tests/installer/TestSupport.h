// Helpers for the installer tests: temporary folders, running a program and capturing
// what it prints. Packages are built with the shared helpers of Package.h.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/Package.h"

namespace testsupport {

namespace fs = std::filesystem;

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with extra environment entries, and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {});

// Runs a shell command line; fails the calling test when it does not exit 0.
void Shell(const std::string& command);

// Quotes a text as one shell word.
std::string Quote(const std::string& text);

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644));
std::string ReadFile(const fs::path& path);

// Every path under `folder`, relative, sorted ("" for an empty or missing folder).
std::string Listing(const fs::path& folder);

}  // namespace testsupport
