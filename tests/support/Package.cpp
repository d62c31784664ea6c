#include "support/Package.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>

namespace testsupport {
namespace {

std::string Word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

void Run(const std::string& command) {
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

}  // namespace

void MakeCpio(const std::filesystem::path& tree, const std::filesystem::path& out,
              const std::string& format, const std::string& names) {
  std::string list = names.empty() ? "find . | LC_ALL=C sort" : "printf %s " + Word(names);
  Run("cd " + Word(tree.string()) + " && " + list + " | cpio -o -H " + format +
      " --quiet | gzip -n > " + Word(out.string()));
}

std::string PackageInfo(const std::string& identifier, const std::string& location) {
  std::string attr = location.empty() ? "" : " install-location=\"" + location + "\"";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info format-version=\"2\" identifier=\"" +
         identifier + "\" version=\"1.0\"" + attr + " auth=\"root\">\n</pkg-info>\n";
}

void MakeXar(const std::filesystem::path& folder, const std::vector<std::string>& members,
             const std::filesystem::path& out) {
  std::string cmd = "cd " + Word(folder.string()) + " && bsdtar --format xar -cf " + Word(out.string());
  for (const auto& m : members) cmd += " " + Word(m);
  Run(cmd);
}

}  // namespace testsupport
