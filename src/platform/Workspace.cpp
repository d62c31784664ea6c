/*
 * Finds applications among the running processes and on disk, asks them to quit and starts them.
 * The process list comes from /proc: the executable link of each numeric entry is mapped to its
 * enclosing bundle, and only processes of the caller's real user id are kept. Launching tests the
 * folder, the property list and the executable in turn, so that the first thing wrong gets its own
 * message, and only then hands over to LaunchDetached. Nothing is remembered between calls.
 */
#include "platform/Workspace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/Bundle.h"
#include "platform/Folders.h"
#include "platform/Process.h"

namespace platform {

namespace {

// An empty text must be refused explicitly: the loop alone would accept it, and std::stol throws
// on it.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string DisplayName(const std::filesystem::path& bundlePath) {
  std::filesystem::path p = bundlePath.lexically_normal();
  // "/Applications/Foo.app/" has an empty last component, so the name is taken one level up and
  // gives "Foo".
  if (p.filename().empty()) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) name.resize(name.size() - 4);
  return name;
}

// The real user id of a process, from the "Uid:" line of /proc/PID/status (real, effective,
// saved, file system); none when the process is gone or the line cannot be read.
std::optional<uid_t> RealUserId(pid_t pid) {
  // The "e" opens the file close-on-exec, so a child started meanwhile by another thread does not
  // inherit it.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
  if (!f) return std::nullopt;
  std::optional<uid_t> uid;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long value = 0;
    // The blank in the format matches the tab after the colon, and %lu takes only the first
    // number, the real id.
    if (std::sscanf(line, "Uid: %lu", &value) == 1) {
      uid = static_cast<uid_t>(value);
      break;
    }
  }
  std::fclose(f);
  return uid;
}

// Only this user's own processes are running applications to us: quit requests never reach
// another account's copy of a product, even when this process is root.
bool SameRealUser(pid_t pid) {
  const std::optional<uid_t> uid = RealUserId(pid);
  // An owner that cannot be read counts as somebody else's.
  return uid && *uid == ::getuid();
}

// Returns false so that callers can report and leave in one statement. The reason must bring its
// own full stop.
bool Fail(std::string* error, const std::string& name, const std::string& why) {
  if (error) *error = "The application \u201c" + name + "\u201d could not be launched because " + why;
  return false;
}

}  // namespace

std::vector<RunningApplication> RunningApplications() {
  std::vector<RunningApplication> apps;
  // Caches identifiers by bundle path for this call, so several processes of one bundle read its
  // property list once. A missing identifier is cached too.
  std::map<std::filesystem::path, std::optional<std::string>> identifiers;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string pidText = it->path().filename().string();
    if (!AllDigits(pidText)) continue;
    std::error_code linkError;
    std::string exe = std::filesystem::read_symlink(it->path() / "exe", linkError).string();
    if (linkError || exe.empty()) continue;  // gone, a kernel thread, or not ours to see
    // The kernel adds this suffix to the link once the running file has been unlinked, for
    // instance when it was replaced on disk. Without stripping it the path would not be the one
    // the program was started from.
    static const std::string kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      exe.resize(exe.size() - kDeleted.size());
    auto bundle = Bundle::Containing(exe);
    if (!bundle) continue;
    RunningApplication app;
    app.pid = static_cast<pid_t>(std::stol(pidText));
    // Asked only after the bundle test, so the status file is read just for processes that lie in
    // a bundle.
    if (!SameRealUser(app.pid)) continue;
    app.bundlePath = bundle->bundlePath();
    auto known = identifiers.find(app.bundlePath);
    if (known == identifiers.end()) {
      std::optional<std::string> id;
      if (auto info = bundle->infoDictionary()) {
        if (const PlistValue* v = info->find("CFBundleIdentifier"); v && v->stringValue())
          id = *v->stringValue();
      }
      known = identifiers.emplace(app.bundlePath, std::move(id)).first;
    }
    app.bundleIdentifier = known->second;
    apps.push_back(std::move(app));
  }
  return apps;
}

bool TerminateApplication(const RunningApplication& app) {
  // kill() gives such ids another meaning: 0 addresses the caller's whole process group and -1
  // every process it may signal. A default RunningApplication has pid 0.
  if (app.pid <= 0) return false;
  // Checked again: the process may have ended since the snapshot and its id been reused.
  if (!SameRealUser(app.pid)) return false;
  // The process may handle the signal or take its time, so true does not mean that it has ended.
  return ::kill(app.pid, SIGTERM) == 0;
}

// A text with a slash is a path, taken as it stands when it names an existing folder; any
// other text is an application name, looked for as NAME.app in /Applications and then in
// ~/Applications.
std::optional<std::filesystem::path> FullPathForApplication(const std::string& nameOrPath) {
  // A NUL would end the path early in the system calls, so a different path would be tested than
  // the one returned.
  if (nameOrPath.empty() || nameOrPath.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  if (nameOrPath.find('/') != std::string::npos) {
    if (!std::filesystem::is_directory(nameOrPath, ec)) return std::nullopt;
    auto abs = std::filesystem::absolute(nameOrPath, ec);
    if (ec) return std::nullopt;
    abs = abs.lexically_normal();
    // Drops a trailing slash, "/opt/Foo.app/" becoming "/opt/Foo.app"; the root "/" has no
    // relative part and stays.
    if (abs.filename().empty() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
  }
  std::string name = nameOrPath;
  if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".app") != 0) name += ".app";
  // These are what "." and ".." become once ".app" is added.
  if (name == "..app" || name == "...app") return std::nullopt;
  for (const std::filesystem::path& folder :
       {std::filesystem::path("/Applications"), HomeDirectory() / "Applications"}) {
    std::filesystem::path candidate = folder / name;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

bool LaunchApplication(const std::filesystem::path& bundlePath,
                       const std::vector<std::string>& arguments, std::string* errorDescription) {
  const std::string name = DisplayName(bundlePath);
  std::error_code ec;
  if (!std::filesystem::is_directory(bundlePath, ec))
    return Fail(errorDescription, name, "it could not be found.");
  Bundle bundle(bundlePath);
  auto info = bundle.infoDictionary();
  if (!info)
    return Fail(errorDescription, name, "its Info.plist is missing or cannot be read.");
  auto exe = bundle.executablePath();
  if (!exe) return Fail(errorDescription, name, "its Info.plist names no executable.");
  const std::string exeName = exe->filename().string();
  // This and the access test serve to give precise messages. The file can still change before the
  // start, which the kNotStarted case below reports.
  if (!std::filesystem::is_regular_file(*exe, ec))
    return Fail(errorDescription, name, "its executable \u201c" + exeName + "\u201d is missing.");
  if (::access(exe->c_str(), X_OK) != 0)
    return Fail(errorDescription, name,
                "its executable \u201c" + exeName + "\u201d is not allowed to run.");

  ProcessRequest request;
  request.argv.push_back(exe->string());
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  const DetachedLaunch launch = LaunchDetached(request);
  // Copied at once, since a later strerror call may overwrite the text it points to.
  const std::string why = std::strerror(launch.error);
  // A new failure kind needs its own case here: one not listed would drop through to the success
  // return.
  switch (launch.failure) {
    case DetachedLaunch::Failure::kNone: break;
    case DetachedLaunch::Failure::kNoDevNull:
      return Fail(errorDescription, name, "/dev/null cannot be opened: " + why + ".");
    case DetachedLaunch::Failure::kNoPipe:
      return Fail(errorDescription, name, "no pipe is available: " + why + ".");
    case DetachedLaunch::Failure::kNoProcess:
      return Fail(errorDescription, name, "no process could be made: " + why + ".");
    case DetachedLaunch::Failure::kNotStarted:
      return Fail(errorDescription, name,
                  "its executable \u201c" + exeName + "\u201d could not be started: " + why + ".");
  }
  // Clears what an earlier failed call may have left in the caller's string.
  if (errorDescription) errorDescription->clear();
  return true;
}

}  // namespace platform
