#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/Process.h"
#include "platform/Tools.h"

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = "/tmp/installer-test.XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not keep their contents.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  platform::ProcessRequest request;
  request.environment.emplace();
  for (const auto& [k, v] : merged) request.environment->push_back(k + "=" + v);
  request.argv = argv;
  // A bare name is looked up on this process's PATH.
  if (!argv.empty() && argv[0].find('/') == std::string::npos) {
    if (auto found = platform::FindOnPath(argv[0])) request.argv[0] = found->string();
  }
  request.stdoutTo = platform::ProcessOutput::kCapture;
  request.stderrTo = platform::ProcessOutput::kCapture;
  // Only the program is waited for, not what it leaves running.
  request.stopReadingAtExit = true;
  RunResult result;
  platform::ProcessResult run = platform::RunProcess(request);
  if (!run.started()) {
    ADD_FAILURE() << "cannot start " << (argv.empty() ? std::string("nothing") : argv[0]);
    return result;
  }
  result.status = run.shellStatus();
  result.out = std::move(run.out);
  result.err = std::move(run.err);
  return result;
}

void Shell(const std::string& command) {
  RunResult r = RunProgram({"/bin/sh", "-c", command});
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

void WriteFile(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    names.insert(fs::relative(it->path(), folder).string());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

}  // namespace testsupport
