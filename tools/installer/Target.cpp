#include "Target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "LibArchive.h"

namespace installer {
namespace {

constexpr char kStagingPrefix[] = ".installer-stage.";
constexpr std::size_t kStagingSuffix = 6;
constexpr char kLockName[] = "lock";
// Symbolic links followed on the way to the install location, as the kernel's own bound.
constexpr int kMaxLocationLinks = 40;

int OpenFolder(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string Errno() { return strerror(errno); }

// The names in a folder, without "." and "..".
bool Names(int folderFd, std::vector<std::string>* out) {
  int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  out->clear();
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out->emplace_back(e->d_name);
  }
  bool ok = errno == 0;
  closedir(dir);
  return ok;
}

// Removes `name` in `parentFd` with everything under it, never following a link; folders
// without write permission (the package's own modes) are opened up first.
bool RemoveTree(int parentFd, const std::string& name) {
  struct stat st;
  if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name.c_str(), 0) == 0;
  if ((st.st_mode & 0700) != 0700) fchmodat(parentFd, name.c_str(), 0700, 0);
  Fd fd(OpenFolder(parentFd, name.c_str()));
  std::vector<std::string> names;
  bool ok = fd && Names(fd.get(), &names);
  for (const std::string& child : names) ok = RemoveTree(fd.get(), child) && ok;
  return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kStagingSuffix];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

std::string Shown(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

bool Move(int stagedFd, int destFd, bool dryRun, const std::string& prefix, std::string* error) {
  std::vector<std::string> names;
  if (!Names(stagedFd, &names)) return Fail(error, "cannot read the staged files: " + Errno());
  for (const std::string& name : names) {
    std::string shown = Shown(prefix, name);
    struct stat staged, disk;
    if (fstatat(stagedFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(error, "cannot read the staged " + shown + ": " + Errno());
    if (fstatat(destFd, name.c_str(), &disk, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(error, "cannot look at " + shown + ": " + Errno());
      if (!dryRun && renameat(stagedFd, name.c_str(), destFd, name.c_str()) != 0)
        return Fail(error, "cannot move " + shown + " into place: " + Errno());
      continue;
    }
    if (S_ISDIR(staged.st_mode)) {
      if (S_ISLNK(disk.st_mode))
        return Fail(error, "entry \"" + shown + "\" would be written through the symbolic link \"" +
                               shown + "\" and could land outside the destination");
      if (!S_ISDIR(disk.st_mode))
        return Fail(error, "\"" + shown + "\" is a file on disk and a folder in the package");
      // The folder on disk stays as it is; the staged one only hands over its entries.
      if ((staged.st_mode & 0700) != 0700) fchmodat(stagedFd, name.c_str(), 0700, 0);
      Fd from(OpenFolder(stagedFd, name.c_str()));
      Fd into(OpenFolder(destFd, name.c_str()));
      if (!from || !into) return Fail(error, "cannot open " + shown + ": " + Errno());
      if (!Move(from.get(), into.get(), dryRun, shown, error)) return false;
      continue;
    }
    if (S_ISDIR(disk.st_mode))
      return Fail(error, "\"" + shown + "\" is a folder on disk and a file in the package");
    // A file or a link takes the place of the file or link of the same name.
    if (!dryRun && renameat(stagedFd, name.c_str(), destFd, name.c_str()) != 0)
      return Fail(error, "cannot move " + shown + " into place: " + Errno());
  }
  return true;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::filesystem::path Location::path(const std::filesystem::path& target) const {
  std::filesystem::path p = target;
  for (const std::string& name : existingNames) p /= name;
  for (const std::string& name : missing) p /= name;
  return p;
}

bool ResolveLocation(const std::filesystem::path& target, const std::vector<std::string>& components,
                     Location* out, std::string* error) {
  Location loc;
  Fd root(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(error, "cannot open the target " + target.string() + ": " + Errno());
  loc.existing.push_back(std::move(root));
  // What is still to walk, front first; a link's text goes in front of the rest.
  std::deque<std::string> pending(components.begin(), components.end());
  std::filesystem::path shown = target;
  int links = 0;
  auto here = [&] { return loc.path(target); };
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (loc.existing.size() == 1)
        return Fail(error, "refused: the install location runs through the symbolic link " +
                               shown.string() + ", which leads outside the target");
      loc.existing.pop_back();
      loc.existingNames.pop_back();
      continue;
    }
    const int at = loc.existing.back().get();
    const std::filesystem::path path = here() / name;
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(error, "cannot open " + path.string() + ": " + Errno());
      // Created when the payload moves into place; a way that climbs back up from a
      // folder that does not exist yet is not followed.
      loc.missing.push_back(name);
      for (const std::string& rest : pending) {
        if (rest == "..")
          return Fail(error, "refused: the install location runs through the symbolic link " +
                                 shown.string() + " into " + path.string() +
                                 ", which does not exist, and back up");
        if (!rest.empty() && rest != ".") loc.missing.push_back(rest);
      }
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      // Followed as inside a root folder of its own: an absolute text starts at the target.
      if (++links > kMaxLocationLinks)
        return Fail(error, "refused: the install location runs through more than " +
                               std::to_string(kMaxLocationLinks) + " symbolic links from " +
                               path.string() + " (a loop?)");
      std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      const ssize_t n = readlinkat(at, name.c_str(), text.data(), text.size());
      if (n < 0 || static_cast<std::size_t>(n) >= text.size())
        return Fail(error, "cannot read the symbolic link " + path.string() + ": " + Errno());
      text.resize(static_cast<std::size_t>(n));
      if (text.empty())
        return Fail(error, "refused: the install location runs through the empty symbolic link " +
                               path.string());
      shown = path;
      if (text.starts_with('/')) {
        loc.existing.resize(1);
        loc.existingNames.clear();
      }
      std::vector<std::string> parts;
      std::size_t from = 0;
      while (from <= text.size()) {
        std::size_t slash = text.find('/', from);
        if (slash == std::string::npos) slash = text.size();
        parts.push_back(text.substr(from, slash - from));
        from = slash + 1;
      }
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode))
      return Fail(error, "refused: the install location runs through " + path.string() +
                             ", which is not a folder");
    // Opened without following links: a link swapped in since the look above is refused.
    Fd next(OpenFolder(at, name.c_str()));
    if (!next) {
      if (errno == ELOOP)
        return Fail(error, "refused: the install location runs through " + path.string() +
                               ", which changed into a symbolic link");
      return Fail(error, "cannot open " + path.string() + ": " + Errno());
    }
    loc.existing.push_back(std::move(next));
    loc.existingNames.push_back(name);
  }
  *out = std::move(loc);
  return true;
}

Staging::~Staging() {
  if (path_.empty()) return;
  std::string name = path_.filename().string();
  Fd parent(open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  fd_ = Fd();
  if (!parent || !RemoveTree(parent.get(), name))
    fprintf(stderr, "installer: cannot remove the staging folder %s\n", path_.c_str());
}

bool Staging::Create(int parentFd, const std::filesystem::path& parentPath, std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = kStagingPrefix + RandomSuffix();
    if (mkdirat(parentFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(error, "cannot create a staging folder in " + parentPath.string() + ": " + Errno());
    }
    path_ = parentPath / name;
    fd_ = Fd(OpenFolder(parentFd, name.c_str()));
    if (!fd_ || fchmod(fd_.get(), 0700) != 0)
      return Fail(error, "cannot open the staging folder " + path_.string() + ": " + Errno());
    lock_ = Fd(openat(fd_.get(), kLockName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_ || flock(lock_.get(), LOCK_EX | LOCK_NB) != 0)
      return Fail(error, "cannot lock the staging folder " + path_.string() + ": " + Errno());
    return true;
  }
  return Fail(error, "cannot create a staging folder in " + parentPath.string());
}

bool Staging::MakeFolder(const char* name, Fd* out, std::string* error) {
  if (mkdirat(fd_.get(), name, 0777) != 0)
    return Fail(error, "cannot create " + (path_ / name).string() + ": " + Errno());
  *out = Fd(OpenFolder(fd_.get(), name));
  if (!*out) return Fail(error, "cannot open " + (path_ / name).string() + ": " + Errno());
  return true;
}

std::vector<std::string> RemoveStaleStaging(int folderFd, const std::filesystem::path& folderPath) {
  std::vector<std::string> names, removed;
  if (!Names(folderFd, &names)) return removed;
  for (const std::string& name : names) {
    if (name.size() != sizeof kStagingPrefix - 1 + kStagingSuffix || !name.starts_with(kStagingPrefix))
      continue;
    struct stat st;
    if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
      continue;
    Fd folder(OpenFolder(folderFd, name.c_str()));
    if (!folder) continue;
    Fd lock(openat(folder.get(), kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat ls;
    if (!lock || fstat(lock.get(), &ls) != 0 || !S_ISREG(ls.st_mode)) continue;
    // A run that is still going holds the lock.
    if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    folder = Fd();
    if (RemoveTree(folderFd, name)) removed.push_back((folderPath / name).string());
  }
  return removed;
}

bool MoveIntoPlace(int stagedFd, int destFd, bool dryRun, std::string* error) {
  return Move(stagedFd, destFd, dryRun, "", error);
}

bool InstallStaged(Location& location, int stagingFd, const char* stagedName, std::string* error) {
  if (location.complete()) {
    Fd staged(OpenFolder(stagingFd, stagedName));
    if (!staged) return Fail(error, "cannot open the staged files: " + Errno());
    return MoveIntoPlace(staged.get(), location.existing.back().get(), false, error);
  }
  while (location.missing.size() > 1) {
    std::string name = location.missing.front();
    int at = location.existing.back().get();
    if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST)
      return Fail(error, "cannot create the folder " + name + ": " + Errno());
    Fd next(OpenFolder(at, name.c_str()));
    if (!next) return Fail(error, "cannot open the folder " + name + ": " + Errno());
    location.existing.push_back(std::move(next));
    location.existingNames.push_back(name);
    location.missing.erase(location.missing.begin());
  }
  if (renameat(stagingFd, stagedName, location.existing.back().get(), location.missing[0].c_str()) != 0)
    return Fail(error, "cannot move the payload into place: " + Errno());
  location.existingNames.push_back(location.missing[0]);
  location.missing.clear();
  return true;
}

}  // namespace installer
