/*
 * Keeps what the code under test asked of its host and answers it, from presets in FakeHost or
 * from the real machine in RecordingHost. Both share the records and mu_ of HostRecord, because a
 * test may read or preset on one thread while another makes the calls. Getters return copies, so
 * no caller holds a reference into a vector that is still growing. Answer functions and calls to
 * real_ run after mu_ is released.
 */
#include "FakeHost.h"

namespace testsupport {

std::vector<std::string> HostRecord::scripts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return scripts_;
}

std::vector<pid_t> HostRecord::quitRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return quitRequests_;
}

std::vector<HostLaunch> HostRecord::launches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return launches_;
}

void HostRecord::answerScripts(ScriptAnswer answer) {
  std::lock_guard<std::mutex> lock(mu_);
  scriptAnswer_ = std::move(answer);
}

void FakeHost::setProcessIsRoot(bool root) {
  std::lock_guard<std::mutex> lock(mu_);
  root_ = root;
}

void FakeHost::addAdministratorTool(const std::string& name, const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(mu_);
  tools_[name] = path;
}

void FakeHost::setRunningApplications(std::vector<platform::RunningApplication> apps) {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = std::move(apps);
}

void FakeHost::addApplication(const std::string& nameOrPath,
                              const std::filesystem::path& fullPath) {
  std::lock_guard<std::mutex> lock(mu_);
  applications_[nameOrPath] = fullPath;
}

void FakeHost::answerMachineIdentifier(std::function<std::string()> answer) {
  std::lock_guard<std::mutex> lock(mu_);
  identifierAnswer_ = std::move(answer);
}

int FakeHost::machineIdentifierRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return identifierRequests_;
}

// The script is recorded before it is answered, so scripts() shows it even while the answer is
// still running or when it reports a failure.
platform::ScriptRun FakeHost::runScript(const std::string& source, platform::ScriptError* error) {
  ScriptAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back(source);
    // Copied so it can be called without the lock: mu_ is not recursive, and an answer that itself
    // calls scripts() or answerScripts() would lock it a second time.
    answer = scriptAnswer_;
  }
  if (answer) return answer(source, error);
  // With no answer set, error is left untouched.
  return platform::ScriptRun{true, std::string()};
}

bool FakeHost::processIsRoot() {
  std::lock_guard<std::mutex> lock(mu_);
  return root_;
}

// The fallback folder is ignored. find() is used because operator[] would insert an empty path for
// an unknown name, and the next lookup would then succeed.
std::optional<std::filesystem::path> FakeHost::findAdministratorTool(
    const std::string& name, const std::filesystem::path&) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = tools_.find(name);
  if (found == tools_.end()) return std::nullopt;
  return found->second;
}

std::vector<platform::RunningApplication> FakeHost::runningApplications() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

// Only notes the request: running_ still holds the application, so a test that expects it to
// disappear has to call setRunningApplications() again.
bool FakeHost::terminateApplication(const platform::RunningApplication& app) {
  std::lock_guard<std::mutex> lock(mu_);
  quitRequests_.push_back(app.pid);
  return true;
}

// The key must match the text given to addApplication() exactly; an application added by name is
// not found by its path.
std::optional<std::filesystem::path> FakeHost::fullPathForApplication(
    const std::string& nameOrPath) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = applications_.find(nameOrPath);
  if (found == applications_.end()) return std::nullopt;
  return found->second;
}

bool FakeHost::launchApplication(const std::filesystem::path& bundlePath,
                                 const std::vector<std::string>& arguments, std::string*) {
  std::lock_guard<std::mutex> lock(mu_);
  launches_.push_back(Launch{bundlePath, arguments});
  return true;
}

std::string FakeHost::machineIdentifier() {
  std::function<std::string()> answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the answer runs, so an answer that reads machineIdentifierRequests() during
    // the first request sees 1.
    ++identifierRequests_;
    answer = identifierAnswer_;
  }
  return answer ? answer() : std::string(kIdentifier);
}

// Once set, to true or to false, root_ replaces the real machine's reply for the rest of the
// object's life.
void RecordingHost::setProcessIsRoot(bool root) {
  std::lock_guard<std::mutex> lock(mu_);
  root_ = root;
}

platform::ScriptRun RecordingHost::runScript(const std::string& source,
                                             platform::ScriptError* error) {
  ScriptAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_.push_back(source);
    answer = scriptAnswer_;
  }
  if (answer) return answer(source, error);
  // processIsRoot() locks mu_ itself, so this call has to stay outside the block above. Passing
  // its result lets setProcessIsRoot() choose how the script is run.
  return platform::RunShellScript(source, processIsRoot(), error);
}

bool RecordingHost::processIsRoot() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Tests whether a value was set, not the value itself: a stored false is returned here and
    // does not fall through to real_.
    if (root_) return *root_;
  }
  return real_.processIsRoot();
}

std::optional<std::filesystem::path> RecordingHost::findAdministratorTool(
    const std::string& name, const std::filesystem::path& fallbackFolder) {
  return real_.findAdministratorTool(name, fallbackFolder);
}

std::vector<platform::RunningApplication> RecordingHost::runningApplications() {
  return real_.runningApplications();
}

bool RecordingHost::terminateApplication(const platform::RunningApplication& app) {
  {
    // Recorded first, so the request is kept even if the real call fails, and the lock ends before
    // that call so readers need not wait for it.
    std::lock_guard<std::mutex> lock(mu_);
    quitRequests_.push_back(app.pid);
  }
  return real_.terminateApplication(app);
}

std::optional<std::filesystem::path> RecordingHost::fullPathForApplication(
    const std::string& nameOrPath) {
  return real_.fullPathForApplication(nameOrPath);
}

bool RecordingHost::launchApplication(const std::filesystem::path& bundlePath,
                                      const std::vector<std::string>& arguments,
                                      std::string* errorDescription) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    launches_.push_back(HostLaunch{bundlePath, arguments});
  }
  return real_.launchApplication(bundlePath, arguments, errorDescription);
}

std::string RecordingHost::machineIdentifier() { return real_.machineIdentifier(); }

}  // namespace testsupport
