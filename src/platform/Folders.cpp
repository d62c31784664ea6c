/*
 * Derives folder paths from the environment, the password database or a fixed location, without
 * creating them.
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::filesystem::path HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it knows no limit.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A missing user entry also returns 0, but leaves found null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  // No home folder known at all: the root folder stands in for it.
  return "/";
}

std::filesystem::path UserLibraryDirectory() { return HomeDirectory() / "Library"; }

std::filesystem::path LocalApplicationSupportDirectory() {
  return "/Library/Application Support";
}

}  // namespace platform
