#include "TestSupport.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>

#include "platform/Process.h"
#include "platform/Tools.h"

extern char** environ;

namespace testsupport {

RunResult RunProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited entries, so the caller's values win.
  for (const auto& [k, v] : env) merged[k] = v;
  platform::ProcessRequest request;
  request.environment.emplace();
  for (const auto& [k, v] : merged) request.environment->push_back(k + "=" + v);
  request.argv = argv;
  // A bare name is looked up on this process's PATH.
  if (!argv.empty() && argv[0].find('/') == std::string::npos) {
    // If the lookup finds nothing, the bare name stays in place.
    if (auto found = platform::FindOnPath(argv[0])) request.argv[0] = found->string();
  }
  request.stdoutTo = platform::ProcessOutput::kCapture;
  request.stderrTo = platform::ProcessOutput::kCapture;
  // Only the program is waited for, not what it leaves running.
  request.stopReadingAtExit = true;
  RunResult result;
  platform::ProcessResult run = platform::RunProcess(request);
  // The result returned here keeps its status of -1.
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
  // A fatal assertion leaves only this function; the calling test carries on.
  ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
}

std::string Listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // With the error code, a missing folder ends the loop instead of throwing.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec))
    names.insert(fs::relative(it->path(), folder).string());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

unsigned ModeOf(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace testsupport
