/*
 * Gives tests private folders, whole-file reads and writes, and environment changes undone at the
 * end of a scope. TempDir and ScopedEnv do their undoing in destructors, so it also happens when a
 * test leaves early by an exception.
 */
#include "Files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

fs::path MakeTempDir(const std::string& tag, const fs::path& parent) {
  const fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
  fs::create_directories(base);
  // mkdtemp replaces the six X characters in place, so it needs this writable string, which
  // afterwards holds the real folder name.
  std::string pattern = (base / (tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::path(pattern);
}

TempDir::TempDir(const std::string& tag) : path_(MakeTempDir(tag)) {}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WriteFile(const fs::path& path, const std::string& bytes, bool executable) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // The inner block closes the stream, so the bytes are flushed before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::optional<std::string> ReadFileIfAny(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // An existing but empty file gives an empty string, not nullopt.
  return s.str();
}

std::string ReadFile(const fs::path& path) { return ReadFileIfAny(path).value_or(std::string()); }

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied at once, since the setenv or unsetenv below may invalidate the pointer.
  if (const char* old = std::getenv(name)) old_ = std::string(old);
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::vector<std::string> SplitNul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Empty words are kept: the bytes a, NUL, NUL, b give "a" and "", and b is dropped.
    if (bytes[i] == '\0') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace testsupport
