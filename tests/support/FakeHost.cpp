#include "FakeHost.h"

namespace testsupport {

void FakeHost::answerScripts(ScriptAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = std::move(answer);
}

void FakeHost::setPassThrough(bool passThrough) {
  std::lock_guard<std::mutex> lock(mu_);
  passThrough_ = passThrough;
}

std::vector<std::string> FakeHost::scripts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scripts_;
}

std::vector<pid_t> FakeHost::quitRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return quitRequests_;
}

std::vector<FakeHost::Launch> FakeHost::launches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return launches_;
}

platform::ScriptRun FakeHost::runScript(const std::string& source, platform::ScriptError* error) {
  ScriptAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back(source);
    answer = answer_;
  }
  if (answer) return answer(source, error);
  return platform::ScriptRun{true, std::string()};
}

std::vector<platform::RunningApplication> FakeHost::runningApplications() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!passThrough_) return {};
  }
  return real_.runningApplications();
}

bool FakeHost::terminateApplication(const platform::RunningApplication& app) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quitRequests_.push_back(app.pid);
    if (!passThrough_) return true;
  }
  return real_.terminateApplication(app);
}

bool FakeHost::launchApplication(const std::filesystem::path& bundlePath,
                                 const std::vector<std::string>& arguments,
                                 std::string* errorDescription) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    launches_.push_back(Launch{bundlePath, arguments});
    if (!passThrough_) return true;
  }
  return real_.launchApplication(bundlePath, arguments, errorDescription);
}

std::filesystem::path FakeHost::localApplicationSupportDirectory() { return applicationSupport_; }

}  // namespace testsupport
