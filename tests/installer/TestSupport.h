// Helpers for the installer tests: running a program and capturing what it prints, and a
// folder's listing. Scratch folders and files come from Files.h, packages from Package.h.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/Files.h"
#include "support/Wait.h"
#include "support/Package.h"

namespace testsupport {

namespace fs = std::filesystem;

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

// The permission bits of `p` itself (a link is not followed), 0 when it is missing.
unsigned ModeOf(const fs::path& p);

// Every path under `folder`, relative, sorted ("" for an empty or missing folder).
std::string Listing(const fs::path& folder);

}  // namespace testsupport
