/*
 * Moves staged files into an install location by renames that can be reversed after a failure or a
 * killed run. ResolveLocation walks to the location below the target, LockLocation keeps a second
 * run out, and Staging makes a locked work folder. Transaction is used in the order Plan, Apply,
 * then Commit or Undo: Plan journals the adds, replacements and removals, Apply replays them while
 * keeping the old entries in the staging folder, and Undo reads the same journal to put them back.
 * RecoverStaging does the same later for staging folders that a dead run left behind.
 */
#include "Target.h"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <time.h>

#include "LibArchive.h"

namespace installer {

// Lists a folder without "." and "..", in whatever order the file system gives. Opening "." anew
// gives the listing a read position of its own, so folderFd can be listed again later. When
// reading fails half-way, *out holds the names read so far and the result is false.
bool FolderNames(int folderFd, std::vector<std::string>* out) {
  int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // From here on the DIR owns fd: closedir closes it, and only the failure branch closes it by
  // hand.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }
  out->clear();
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared first and looked at before closedir can change it.
  errno = 0;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      out->emplace_back(e->d_name);
  }
  bool ok = errno == 0;
  closedir(dir);
  return ok;
}

namespace {

constexpr char kStagingPrefix[] = ".installer-stage.";
constexpr std::size_t kStagingSuffix = 6;
constexpr char kLockName[] = "lock";
constexpr char kJournalName[] = "journal";
// Symbolic links followed on the way to the install location, as the kernel's own bound.
constexpr int kMaxLocationLinks = 40;

// O_NOFOLLOW guards only the last component, so callers pass a single name relative to a folder
// that is already open, never a path with slashes.
int OpenFolder(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string Errno() { return strerror(errno); }

// Gives "user build (uid 1001)" when the account is known and "user 1001" when the lookup fails or
// finds nobody, so a message can always be made.
std::string OwnerName(uid_t uid) {
  std::string name = std::to_string(uid);
  std::vector<char> buffer(16384);
  passwd entry, *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    name = std::string(found->pw_name) + " (uid " + name + ")";
  return "user " + name;
}

// Why a step from `from` (a folder or a symbolic link at `fromPath`) into the root-owned
// folder `to` lets an account other than root steer where root writes; empty when it does
// not. Only within what such an account owns already may it choose the way.
std::string UnsafeStep(const struct stat& from, const std::string& fromPath, const struct stat& to,
                       const std::string& toPath) {
  // A step into a folder that root does not own passes whatever came before it: only the way into
  // root's folders is judged. A symbolic link is judged by its owner alone, since its mode bits
  // carry no meaning. A folder writable by group or others passes when it is sticky, because there
  // they cannot rename or remove entries they do not own.
  if (to.st_uid != 0) return "";
  std::string why;
  if (from.st_uid != 0)
    why = "which " + OwnerName(from.st_uid) + " owns";
  else if (!S_ISLNK(from.st_mode) && (from.st_mode & 0022) != 0 && (from.st_mode & S_ISVTX) == 0)
    why = "which group or others may write";
  else
    return "";
  return "refused: the install location runs from " + fromPath + ", " + why + ", into " + toPath +
         ", which root owns";
}


// Removes `name` in `parentFd` with everything under it, never following a link; folders
// without write permission (the package's own modes) are opened up first.
bool RemoveTree(int parentFd, const std::string& name) {
  struct stat st;
  // An entry that is gone already counts as removed, so a removal that was cut short can be run
  // again.
  if (fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name.c_str(), 0) == 0;
  if ((st.st_mode & 0700) != 0700) fchmodat(parentFd, name.c_str(), 0700, 0);
  Fd fd(OpenFolder(parentFd, name.c_str()));
  std::vector<std::string> names;
  bool ok = fd && FolderNames(fd.get(), &names);
  // The recursive call stands before "&& ok" so that one child that cannot be removed does not
  // stop the attempt on the others; the result still turns false.
  for (const std::string& child : names) ok = RemoveTree(fd.get(), child) && ok;
  return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

// Six characters out of 62: byte 61 gives '9', byte 62 wraps round to 'a' and byte 255 gives 'h'.
// That the name is unused is settled by mkdirat in Staging::Create, which draws again when the
// name is taken.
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

}  // namespace

// A negative number stands for "holds nothing", which is also what a failed open leaves in an Fd.
Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then go on holding its number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// The location as a path for messages and callers: the folders that were opened, then those still
// to be created. Links that were followed do not show, since existingNames holds the names after
// following them.
std::filesystem::path Location::path(const std::filesystem::path& target) const {
  std::filesystem::path p = target;
  for (const std::string& name : existingNames) p /= name;
  for (const std::string& name : missing) p /= name;
  return p;
}

// Walks the components one at a time from the open target, so every name is looked up in a folder
// already held open. With target /mnt, components opt and app, and opt a link to /data/x, the walk
// starts again at /mnt with data, x, app still to go and ends at /mnt/data/x/app. Folders that do
// not exist are listed in missing, not created. On failure *out is left untouched.
bool ResolveLocation(const std::filesystem::path& target, const std::vector<std::string>& components,
                     Location* out, std::string* error) {
  Location loc;
  Fd root(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(error, "cannot open the target " + target.string() + ": " + Errno());
  struct stat rootStat;
  if (fstat(root.get(), &rootStat) != 0)
    return Fail(error, "cannot open the target " + target.string() + ": " + Errno());
  // The target is existing[0] and has no name in existingNames, so existing is always one longer
  // than existingNames. Each push and pop below changes both to keep that.
  loc.existing.push_back(std::move(root));
  // Where the last step came from: the folder or link that chose the next folder.
  struct stat stepFrom = rootStat;
  std::string fromPath = target.string();
  // Checks the step from the last folder or link into `to` and, when it passes, makes `to` the
  // start of the next step.
  auto step = [&](const struct stat& to, const std::string& toPath) {
    std::string why = UnsafeStep(stepFrom, fromPath, to, toPath);
    if (!why.empty()) return Fail(error, why);
    stepFrom = to;
    fromPath = toPath;
    return true;
  };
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
      // Only the target itself is left, so ".." would climb out of it. The kernel would stay at
      // "/" in this position; here the location is refused instead.
      if (loc.existing.size() == 1)
        return Fail(error, "refused: the install location runs through the symbolic link " +
                               shown.string() + ", which leads outside the target");
      // Going up drops the last open folder, and the one before it, still open, is the parent. Its
      // owner and mode are read again because the step into it is checked like any other.
      loc.existing.pop_back();
      loc.existingNames.pop_back();
      struct stat up;
      if (fstat(loc.existing.back().get(), &up) != 0)
        return Fail(error, "cannot open " + here().string() + ": " + Errno());
      if (!step(up, here().string())) return false;
      continue;
    }
    const int at = loc.existing.back().get();
    const std::filesystem::path path = here() / name;
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only ENOENT means "to be created"; a folder that cannot be searched, for example, is an
      // error and not a missing one.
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
      // One byte more than the link's reported length: a result that fills the whole buffer means
      // that the text grew since fstatat and may be cut off, so it is refused.
      std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1, '\0');
      const ssize_t n = readlinkat(at, name.c_str(), text.data(), text.size());
      if (n < 0 || static_cast<std::size_t>(n) >= text.size())
        return Fail(error, "cannot read the symbolic link " + path.string() + ": " + Errno());
      text.resize(static_cast<std::size_t>(n));
      if (text.empty())
        return Fail(error, "refused: the install location runs through the empty symbolic link " +
                               path.string());
      shown = path;
      // The link now counts as what chose the way, so the next folder entered is judged against
      // the link's owner and not against the folder that holds the link.
      stepFrom = st;
      fromPath = path.string();
      if (text.starts_with('/')) {
        // Back to the target alone: existing keeps its first entry and every name is dropped. The
        // jump itself is checked as a step from the link into the target.
        loc.existing.resize(1);
        loc.existingNames.clear();
        if (!step(rootStat, target.string())) return false;
      }
      std::vector<std::string> parts;
      std::size_t from = 0;
      // Splits the text at each slash and keeps empty pieces: "/data/x" gives "", "data", "x". The
      // walk skips the empty ones, as it does with doubled or trailing slashes.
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
    // Owner and mode come from the opened folder rather than from the earlier look by name, so
    // what is checked is the very folder that is used.
    struct stat opened;
    if (fstat(next.get(), &opened) != 0) return Fail(error, "cannot open " + path.string() + ": " + Errno());
    if (!step(opened, path.string())) return false;
    loc.existing.push_back(std::move(next));
    loc.existingNames.push_back(name);
  }
  *out = std::move(loc);
  return true;
}

// Does nothing when no folder was made or when keep_ is set; a kept folder stays on disk with its
// journal and its set-aside files. Otherwise the content is removed first and then the folder
// itself through parent_. A destructor cannot return an error, so a failure is only printed.
Staging::~Staging() {
  if (path_.empty() || keep_) return;
  // The lock file goes last: a run killed half-way through leaves a folder that the next
  // run still recognises (and, its journal gone first, simply removes).
  std::vector<std::string> names;
  bool ok = fd_ && FolderNames(fd_.get(), &names);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto rank = [](const std::string& n) { return n == kJournalName ? 0 : n == kLockName ? 2 : 1; };
    return rank(a) < rank(b);
  });
  for (const std::string& child : names) ok = RemoveTree(fd_.get(), child) && ok;
  fd_ = Fd();
  lock_ = Fd();
  if (!ok || unlinkat(parent_.get(), path_.filename().c_str(), AT_REMOVEDIR) != 0)
    fprintf(stderr, "installer: cannot remove the staging folder %s\n", path_.c_str());
}

// Makes a new folder named by the prefix and a random suffix, opens it and takes its lock. A name
// that is taken leads to another draw, up to 100 times; any other error ends the attempt at once.
bool Staging::Create(int parentFd, const std::filesystem::path& parentPath, std::string* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = kStagingPrefix + RandomSuffix();
    if (mkdirat(parentFd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(error, "cannot create a staging folder in " + parentPath.string() + ": " + Errno());
    }
    // Set as soon as the folder exists, so that the destructor removes it when a later step here
    // fails. parent_ is a duplicate, so the caller may close parentFd before this object goes
    // away.
    path_ = parentPath / name;
    parent_ = Fd(fcntl(parentFd, F_DUPFD_CLOEXEC, 0));
    fd_ = Fd(OpenFolder(parentFd, name.c_str()));
    // mkdirat's mode is cut by the umask, and RecoverStaging takes up only folders whose mode is
    // exactly 0700, so the mode is set once more here.
    if (!fd_ || fchmod(fd_.get(), 0700) != 0)
      return Fail(error, "cannot open the staging folder " + path_.string() + ": " + Errno());
    // The lock is held for as long as lock_ is open and the kernel drops it when the process dies.
    // This is how RecoverStaging tells a run still going from one that ended early.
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

namespace {

constexpr char kAsideName[] = "aside";
constexpr char kPayloadName[] = "payload";
constexpr char kJournalMagic[] = "installer-journal 1\n";
// One file shared by the staging folders of a transaction's parts (hard links to one inode,
// where they share a file system): writing kGroupCommitted into it commits them all at once.
constexpr char kGroupName[] = "group";
constexpr char kGroupCommitted[] = "committed\n";

// Whether the staging folder's shared commit file says that its transaction committed.
bool GroupCommitted(int stagingFd) {
  Fd fd(openat(stagingFd, kGroupName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  char text[sizeof kGroupCommitted] = {};
  return fd && read(fd.get(), text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1) &&
         std::memcmp(text, kGroupCommitted, sizeof text - 1) == 0;
}

bool WriteAllFd(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing sets no errno, so one is given here; otherwise the loop might
    // never end or the message would show a stale error.
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Buffered, checked appends to the journal.
class JournalWriter {
 public:
  explicit JournalWriter(int fd) : fd_(fd) {}
  // A record is kind, path length, path and newline: Record('A', "bin/tool") makes "A 8 bin/tool"
  // and Record('E', "") makes "E 0 " with nothing after the space. The length lets a path hold
  // spaces or newlines. True means buffered, not written: below 65536 bytes the data waits for
  // Text or Flush, and no destructor writes it.
  bool Record(char kind, const std::string& path) {
    buffer_.push_back(kind);
    buffer_.push_back(' ');
    buffer_.append(std::to_string(path.size()));
    buffer_.push_back(' ');
    buffer_.append(path);
    buffer_.push_back('\n');
    return buffer_.size() < (1u << 16) || Flush();
  }
  bool Text(const std::string& text) {
    buffer_ += text;
    return Flush();
  }
  // The buffer is emptied even when the write fails, so a failed Flush cannot be repeated; the
  // caller has to give up the journal.
  bool Flush() {
    bool ok = WriteAllFd(fd_, buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
  }

 private:
  int fd_;
  std::string buffer_;
};

// Reads the journal's records in order.
class JournalReader {
 public:
  explicit JournalReader(int fd) : fd_(fd) {}
  // The next record: its kind ('L' leaf, 'A' add, 'R' replace, 'D' remove, 'E' end of the
  // plan, 'C' committed) and path; false at the end or at a record that was not written whole.
  bool Next(char* kind, std::string* path) {
    if (!started_) {
      // The heading is checked once, on the first call. A file with another heading therefore has
      // no records at all, and EachRecord reports it as not whole.
      started_ = true;
      std::string magic;
      if (!Take(sizeof kJournalMagic - 1, &magic) || magic != kJournalMagic) return false;
    }
    std::string head;
    if (!Take(2, &head) || head[1] != ' ') return false;
    *kind = head[0];
    std::size_t length = 0;
    for (;;) {
      std::string c;
      if (!Take(1, &c)) return false;
      if (c[0] == ' ') break;
      // The limit is tested before the multiplication, so the length stays below about 168 million
      // and cannot overflow, however many digits a damaged journal holds.
      if (c[0] < '0' || c[0] > '9' || length > (std::size_t{1} << 24)) return false;
      length = length * 10 + static_cast<std::size_t>(c[0] - '0');
    }
    std::string end;
    // The newline proves that the path was written to its end. In a journal cut off by a crash the
    // last record fails here or earlier, and reading stops.
    if (!Take(length, path) || !Take(1, &end) || end[0] != '\n') return false;
    return true;
  }

 private:
  bool Take(std::size_t n, std::string* out) {
    out->clear();
    while (out->size() < n) {
      if (at_ == buffer_.size()) {
        buffer_.resize(1 << 16);
        ssize_t got = read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buffer_.resize(static_cast<std::size_t>(got));
        at_ = 0;
      }
      // Takes what the buffer still has and goes round for the rest, so a record may lie across
      // two reads.
      std::size_t take = std::min(n - out->size(), buffer_.size() - at_);
      out->append(buffer_, at_, take);
      at_ += take;
    }
    return true;
  }
  int fd_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool started_ = false;
};

// Empty pieces are dropped: "a//b/" gives "a", "b". The empty path gives no parts, which stands
// for the part's leaf or its whole payload.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from < path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (slash > from) parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  return parts;
}

// Opens folders below a root without following links, keeping the last walk's folders open
// so that entries of one folder cost no walk each.
class Walker {
 public:
  Walker(int root, std::vector<std::string> prefix) : root_(root), prefix_(std::move(prefix)) {}
  // The folder that holds the entry `parts` (prefix first); -1 with errno when it cannot
  // be opened.
  int Parent(const std::vector<std::string>& parts) {
    std::vector<std::string> want = prefix_;
    want.insert(want.end(), parts.begin(), parts.end());
    if (want.empty()) {
      errno = EINVAL;
      return -1;
    }
    want.pop_back();
    std::size_t common = 0;
    while (common < names_.size() && common < want.size() && names_[common] == want[common]) ++common;
    // Folders below the shared beginning are closed. names_ and fds_ keep the same length even
    // when an open fails further down, so the next call can start from what is still open.
    names_.resize(common);
    fds_.resize(common);
    while (names_.size() < want.size()) {
      int at = fds_.empty() ? root_ : fds_.back().get();
      Fd next(OpenFolder(at, want[names_.size()].c_str()));
      if (!next) return -1;
      fds_.push_back(std::move(next));
      names_.push_back(want[names_.size()]);
    }
    return fds_.empty() ? root_ : fds_.back().get();
  }
  // The name of the entry `parts` in its parent.
  std::string Name(const std::vector<std::string>& parts) const {
    return parts.empty() ? (prefix_.empty() ? std::string() : prefix_.back()) : parts.back();
  }
  void Reset() {
    names_.clear();
    fds_.clear();
  }

 private:
  int root_;
  std::vector<std::string> prefix_, names_;
  std::vector<Fd> fds_;
};

// A symbolic link counts as existing even when it leads nowhere. Every error counts as absent, not
// only ENOENT.
bool Exists(int at, const std::string& name) {
  struct stat st;
  return fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Compares the staged tree with the disk and only writes records; nothing in the destination
// changes, so a refusal here needs no undo. A folder on both sides is entered and gets no record,
// and the one on disk keeps its owner and mode.
bool Plan(int stagedFd, int destFd, const std::string& prefix, JournalWriter* journal, std::string* error) {
  std::vector<std::string> names;
  if (!FolderNames(stagedFd, &names)) return Fail(error, "cannot read the staged files: " + Errno());
  for (const std::string& name : names) {
    std::string shown = Shown(prefix, name);
    struct stat staged, disk;
    if (fstatat(stagedFd, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(error, "cannot read the staged " + shown + ": " + Errno());
    if (fstatat(destFd, name.c_str(), &disk, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(error, "cannot look at " + shown + ": " + Errno());
      // One record covers a whole new subtree: when lib is on disk but lib/x is not, the only
      // record is an 'A' for lib/x, and Apply moves it with everything below it in one rename.
      if (!journal->Record('A', shown)) return Fail(error, "cannot write the journal: " + Errno());
      continue;
    }
    if (S_ISDIR(staged.st_mode)) {
      if (S_ISLNK(disk.st_mode))
        return Fail(error, "entry \"" + shown + "\" would be written through the symbolic link \"" +
                               shown + "\" and could land outside the destination");
      if (!S_ISDIR(disk.st_mode))
        return Fail(error, "\"" + shown + "\" is a file on disk and a folder in the package");
      if ((staged.st_mode & 0700) != 0700 && fchmodat(stagedFd, name.c_str(), 0700, 0) != 0)
        return Fail(error, "cannot open the staged " + shown + ": " + Errno());
      Fd from(OpenFolder(stagedFd, name.c_str()));
      Fd into(OpenFolder(destFd, name.c_str()));
      if (!from || !into) return Fail(error, "cannot open " + shown + ": " + Errno());
      if (!Plan(from.get(), into.get(), shown, journal, error)) return false;
      continue;
    }
    if (S_ISDIR(disk.st_mode))
      return Fail(error, "\"" + shown + "\" is a folder on disk and a file in the package");
    // Files, links and other entries that are not folders replace one another freely. A link on
    // disk is replaced itself; its target is not touched.
    if (!journal->Record('R', shown)) return Fail(error, "cannot write the journal: " + Errno());
  }
  return true;
}

// Runs `step` on every add, replace and remove record of the journal in order, with its ordinal.
bool EachRecord(int stagingFd, bool* committed, bool* whole,
                const std::function<bool(char, const std::string&, std::size_t)>& step) {
  Fd fd(openat(stagingFd, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  JournalReader reader(fd.get());
  char kind = 0;
  std::string path;
  bool ended = false;
  std::size_t index = 0;
  if (committed) *committed = false;
  while (reader.Next(&kind, &path)) {
    if (kind == 'E') ended = true;
    else if (kind == 'C' && committed) *committed = ended;
    else if ((kind == 'A' || kind == 'R' || kind == 'D') && !ended && !step(kind, path, index++)) return false;
  }
  if (committed && ended && !*committed) *committed = GroupCommitted(stagingFd);
  if (whole) *whole = ended;
  return true;
}

// Empty both when the part has no leaf, its host folder being the destination itself, and when the
// journal cannot be read.
std::string ReadLeaf(int stagingFd) {
  Fd fd(openat(stagingFd, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return "";
  JournalReader reader(fd.get());
  char kind = 0;
  std::string path;
  if (reader.Next(&kind, &path) && kind == 'L') return path;
  return "";
}

// Works out from the disk how far each record got, so it serves after a complete Apply, a
// half-done one, or an undo that was cut short. It adds to *undone, which the caller sets to zero
// first. A failed record does not stop the rest; the first failure is what *error reports.
bool UndoAll(int hostFd, int stagingFd, const std::string& leaf, std::size_t* undone, std::string* error) {
  Fd aside(OpenFolder(stagingFd, kAsideName));
  Walker staged(stagingFd, {kPayloadName});
  Walker dest(hostFd, leaf.empty() ? std::vector<std::string>{} : std::vector<std::string>{leaf});
  std::string first;
  auto fail = [&](const std::string& text) {
    if (first.empty()) first = text;
    return true;  // undo what else can be undone
  };
  auto undoOne = [&](char kind, const std::string& path, std::size_t i) {
    std::vector<std::string> parts = SplitPath(path);
    const std::string shown = path.empty() ? leaf : path;
    int from = staged.Parent(parts);
    // Still in the payload means that this entry never moved, so whatever now stands at its
    // destination is not the package's.
    bool stillStaged = from >= 0 && Exists(from, staged.Name(parts));
    const std::string name = dest.Name(parts);
    int into = dest.Parent(parts);
    if (into < 0) return fail("cannot open the folder of " + shown + ": " + Errno());
    const std::string asideName = std::to_string(i);
    if (kind == 'A') {
      if (stillStaged || !Exists(into, name)) return true;
      if (!RemoveTree(into, name)) return fail("cannot remove " + shown + ": " + Errno());
      ++*undone;
      return true;
    }
    if (!aside || !Exists(aside.get(), asideName)) return true;  // never set aside
    if (kind == 'D') {
      // A removed entry goes back where nothing else has appeared since.
      if (Exists(into, name)) return fail("cannot put back " + shown + ": something else is there now");
      if (renameat(aside.get(), asideName.c_str(), into, name.c_str()) != 0)
        return fail("cannot put back " + shown + ": " + Errno());
      ++*undone;
      return true;
    }
    // The package's file is removed only when it has left the payload. If the run died between
    // Apply's two renames, the old entry is aside while the new one is still staged, and only the
    // old one has to go back.
    if (!stillStaged && Exists(into, name) && unlinkat(into, name.c_str(), 0) != 0 &&
        !RemoveTree(into, name))
      return fail("cannot remove " + shown + ": " + Errno());
    if (renameat(aside.get(), asideName.c_str(), into, name.c_str()) != 0)
      return fail("cannot put back " + shown + ": " + Errno());
    ++*undone;
    return true;
  };
  // Removed entries go back last, the last removed (a folder after what it held) first.
  std::vector<std::pair<std::string, std::size_t>> removed;
  bool ok = EachRecord(stagingFd, nullptr, nullptr, [&](char kind, const std::string& path, std::size_t i) {
    if (kind != 'D') return undoOne(kind, path, i);
    removed.emplace_back(path, i);
    return true;
  });
  // With removals a/b and then a, a/b was set aside as 0 and a as 1. Going backwards restores a
  // first, so that a/b has a folder to return to.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) undoOne('D', it->first, it->second);
  if (!ok && first.empty()) first = "cannot read the journal: " + Errno();
  if (!first.empty()) return Fail(error, first);
  return true;
}

}  // namespace

// The name is removed while the lock is still held. After closing first, another run could lock
// this file and then lose its name, and a third could create and lock a new file beside it.
void Lock::Release() {
  if (!file_) return;
  unlinkat(folder_.get(), name_.c_str(), 0);
  file_ = Fd();
  folder_ = Fd();
}

// Polls every 50 ms instead of blocking, so that a stop request and the deadline are noticed.
// `waiting` is called at most once, and not at all when the lock is free or `seconds` is 0. The
// deadline covers the whole call, including files opened again.
bool LockLocation(int folderFd, const std::string& lockName, const std::string& shownLocation,
                  int seconds, const std::function<void()>& waiting, Lock* lock, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool told = false;
  for (;;) {
    Fd fd(openat(folderFd, lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return Fail(error, "cannot open the lock file " + lockName + " beside " + shownLocation + ": " +
                             (fd ? std::string("not a regular file") : Errno()));
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        return Fail(error, "cannot lock " + lockName + " beside " + shownLocation + ": " + Errno());
      if (g_stopRequested) return Fail(error, "stopped by a signal");
      if (std::chrono::steady_clock::now() >= deadline)
        return Fail(error, "another installation into " + shownLocation + " is running");
      if (!told) {
        told = true;
        waiting();
      }
      timespec pause{0, 50 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
    // The run that held it may have removed the file: then the lock is the new file's.
    struct stat now;
    // Say this run waits on inode 10 while the holder removes it and a third run creates inode 11:
    // locking 10 then succeeds but protects nothing. Comparing device and inode with what the name
    // leads to now shows this, and the loop opens the new file.
    if (fstatat(folderFd, lockName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_ino != st.st_ino || now.st_dev != st.st_dev)
      continue;
    // A lock that the caller's object already held is given up only once the new one is won.
    lock->Release();
    lock->folder_ = Fd(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    lock->file_ = std::move(fd);
    lock->name_ = lockName;
    return true;
  }
}

// Keeps the two descriptors as plain numbers and does not own them, so the caller must hold both
// open for as long as the transaction is used. The result is the index that the other calls take
// as `part`.
std::size_t Transaction::Add(int hostFd, int stagingFd, std::string leaf) {
  parts_.push_back(Part{hostFd, stagingFd, std::move(leaf), {}, false});
  return parts_.size() - 1;
}

// Replaces the part's list rather than adding to it, and must come before Plan, which writes the
// list to the journal. A folder belongs after its contents, since Apply leaves a folder that is
// not empty yet.
void Transaction::Remove(std::size_t part, std::vector<std::string> paths) {
  parts_.at(part).removals = std::move(paths);
}

bool Transaction::Plan(std::string* error) {
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (!Plan(i, error)) return false;
  return true;
}

bool Transaction::Plan(std::size_t part, std::string* error) {
  const Part& p = parts_.at(part);
  // Truncated on opening, so planning a part again starts a fresh journal.
  Fd journal(openat(p.staging, kJournalName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!journal) return Fail(error, "cannot write the journal: " + Errno());
  JournalWriter writer(journal.get());
  if (!writer.Text(kJournalMagic) || !writer.Record('L', p.leaf))
    return Fail(error, "cannot write the journal: " + Errno());
  // A part without staged files only removes.
  Fd staged(OpenFolder(p.staging, kPayloadName));
  if (!staged && errno != ENOENT) return Fail(error, "cannot open the staged files: " + Errno());
  // The leaf does not exist yet, so one 'A' with an empty path stands for everything: the payload
  // folder itself is renamed to the leaf.
  if (staged && !p.leaf.empty() && !Exists(p.host, p.leaf)) {
    if (!writer.Record('A', "")) return Fail(error, "cannot write the journal: " + Errno());
  } else if (staged) {
    // The destination exists (it may have appeared since the location was looked at): the
    // staged files join what it holds.
    Fd into(p.leaf.empty() ? fcntl(p.host, F_DUPFD_CLOEXEC, 0) : OpenFolder(p.host, p.leaf.c_str()));
    if (!into) return Fail(error, "cannot open " + (p.leaf.empty() ? std::string("the destination") : p.leaf) +
                                      ": " + Errno());
    // Qualified because the member functions of the same name hide the one in the namespace.
    if (!installer::Plan(staged.get(), into.get(), "", &writer, error)) return false;
  }
  for (const std::string& path : p.removals)
    if (!writer.Record('D', path)) return Fail(error, "cannot write the journal: " + Errno());
  // 'E' comes last and is flushed at once. A journal without it is an unfinished plan, which Apply
  // reports as an error.
  if (!writer.Record('E', "") || !writer.Flush())
    return Fail(error, "cannot write the journal: " + Errno());
  // close may report a write error that came late, so its result counts; release() hands the
  // descriptor over so that it is not closed twice.
  if (close(journal.release()) != 0) return Fail(error, "cannot write the journal: " + Errno());
  return true;
}

bool Transaction::Apply(std::string* error) {
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (!parts_[i].applied && !Apply(i, error)) return false;
  return true;
}

bool Transaction::Apply(std::size_t part, std::string* error) {
  // Before the first move, the parts that share the first one's file system share its commit
  // file; the others are committed each on its own.
  if (parts_.size() > 1 && std::none_of(parts_.begin(), parts_.end(), [](const Part& q) { return q.applied; })) {
    Fd group(openat(parts_[0].staging, kGroupName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!group) return Fail(error, "cannot write the journal: " + Errno());
    parts_[0].grouped = true;
    // The links are names of the same inode, so text written through the first part's name is seen
    // through all of them. A link that fails, for instance across file systems, is no error; that
    // part just stays ungrouped.
    for (std::size_t i = 1; i < parts_.size(); ++i)
      parts_[i].grouped = linkat(parts_[0].staging, kGroupName, parts_[i].staging, kGroupName, 0) == 0;
  }
  Part& p = parts_.at(part);
  // Set before anything moves, so that Undo also takes back a part that failed half-way.
  p.applied = true;
  if (mkdirat(p.staging, kAsideName, 0700) != 0 && errno != EEXIST)
    return Fail(error, "cannot create the folder for replaced files: " + Errno());
  Fd aside(OpenFolder(p.staging, kAsideName));
  if (!aside) return Fail(error, "cannot open the folder for replaced files: " + Errno());
  // The staged data and the whole plan reach the disk before the first entry moves.
  if (syncfs(p.host) != 0) return Fail(error, "cannot write the staged files to disk: " + Errno());
  Walker staged(p.staging, {kPayloadName});
  Walker dest(p.host, p.leaf.empty() ? std::vector<std::string>{} : std::vector<std::string>{p.leaf});
  std::string failure;
  bool whole = false;
  bool ok = EachRecord(p.staging, nullptr, &whole, [&](char kind, const std::string& path, std::size_t i) {
    if (g_stopRequested) return Fail(&failure, "stopped by a signal");
    std::vector<std::string> parts = SplitPath(path);
    const std::string shown = path.empty() ? p.leaf : path;
    int into = dest.Parent(parts);
    const std::string name = dest.Name(parts);
    if (kind == 'D') {
      // Gone already, or (a folder) holding what is not removed: left as it is.
      if (into < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == EINVAL
                   ? true : Fail(&failure, "cannot open the folder of " + shown + ": " + Errno());
      struct stat st;
      if (fstatat(into, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
      // Only an empty folder is removed; one that still holds something, such as a user's own
      // files, stays and is no error.
      if (S_ISDIR(st.st_mode)) {
        Fd folder(OpenFolder(into, name.c_str()));
        std::vector<std::string> names;
        if (!folder || !FolderNames(folder.get(), &names) || !names.empty()) return true;
      }
      // Removed entries are moved into the staging folder under their ordinal, not deleted, so
      // that Undo can rename them back.
      if (renameat(into, name.c_str(), aside.get(), std::to_string(i).c_str()) != 0)
        return Fail(&failure, "cannot remove " + shown + ": " + Errno());
      return true;
    }
    int from = staged.Parent(parts);
    if (from < 0) return Fail(&failure, "cannot open the staged " + shown + ": " + Errno());
    if (into < 0) return Fail(&failure, "cannot open the folder of " + shown + ": " + Errno());
    const std::string stagedName = staged.Name(parts);
    // Replacing takes two renames: the old entry goes aside, then the new one comes in. Should the
    // second fail or never run, the old entry is still complete under its ordinal.
    if (kind == 'R' &&
        renameat(into, name.c_str(), aside.get(), std::to_string(i).c_str()) != 0)
      return Fail(&failure, "cannot replace " + shown + ": " + Errno());
    // Never over an entry that appeared since the plan was made.
    int r = renameat2(from, stagedName.c_str(), into, name.c_str(), RENAME_NOREPLACE);
    // Some file systems do not know RENAME_NOREPLACE and answer EINVAL. A plain rename is used
    // then, provided that a look finds the name free.
    if (r != 0 && errno == EINVAL && !Exists(into, name))
      r = renameat(from, stagedName.c_str(), into, name.c_str());
    if (r != 0) return Fail(&failure, "cannot move " + shown + " into place: " + Errno());
    return true;
  });
  if (!ok) return Fail(error, failure.empty() ? "cannot read the journal: " + Errno() : failure);
  // Known only once the records have been run, so moves may already have been made; the part is
  // marked as applied and Undo can reverse them.
  if (!whole) return Fail(error, "the journal is incomplete");
  // The moves are on disk before Apply returns, so a Commit that follows cannot reach the disk
  // ahead of them.
  if (syncfs(p.host) != 0) return Fail(error, "cannot write the moved files to disk: " + Errno());
  return true;
}

// Takes the parts in reverse order and skips those where Apply never started. A part that fails
// does not keep the others from being undone; the first error is reported.
bool Transaction::Undo(std::string* error) {
  // A shared commit file written already (a later part's commit failed) is taken back first,
  // so that a run killed while undoing is undone, not finished, by the next one.
  if (std::any_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.grouped; })) {
    // Truncating the first part's name empties the file for every part that links it, and the sync
    // makes this last through a crash.
    Fd group(openat(parts_[0].staging, kGroupName, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (group) fdatasync(group.get());
  }
  bool ok = true;
  std::string first;
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
    if (!it->applied) continue;
    std::size_t undone = 0;
    std::string e;
    if (!UndoAll(it->host, it->staging, it->leaf, &undone, &e)) {
      if (ok) first = e;
      ok = false;
    }
  }
  return ok || Fail(error, first);
}

bool Transaction::Commit(std::string* error) {
  // The shared file first: from here on every part that links it counts as committed.
  if (std::any_of(parts_.begin(), parts_.end(), [](const Part& p) { return p.grouped; })) {
    // Opened without O_CREAT, since the first Apply made the file. Ten bytes and one sync change
    // the state of all linked parts together, so a crash cannot leave some of them committed and
    // others not.
    Fd group(openat(parts_[0].staging, kGroupName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!group || !WriteAllFd(group.get(), kGroupCommitted, sizeof kGroupCommitted - 1) ||
        fdatasync(group.get()) != 0)
      return Fail(error, "cannot write the journal: " + Errno());
  }
  for (const Part& p : parts_) {
    Fd journal(openat(p.staging, kJournalName, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    JournalWriter writer(journal.get());
    if (!journal || !writer.Record('C', "") || fdatasync(journal.get()) != 0)
      return Fail(error, "cannot write the journal: " + Errno());
  }
  return true;
}

// Returns lines for the caller to print, none when nothing was found. A folder is taken up only
// when its name has the prefix and 23 characters in all, it is a real folder of this user with
// mode 0700, and it holds a regular lock file that nobody has locked. Everything else is passed
// over without a word.
std::vector<std::string> RecoverStaging(int folderFd, const std::filesystem::path& folderPath) {
  std::vector<std::string> names, said;
  if (!FolderNames(folderFd, &names)) return said;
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
    const std::filesystem::path stagingPath = folderPath / name;
    bool committed = false, whole = false;
    // The step does nothing: this pass only finds out whether the plan is whole and whether it was
    // committed, before anything is changed.
    const bool journal = EachRecord(folder.get(), &committed, &whole,
                                    [](char, const std::string&, std::size_t) { return true; });
    if (journal && whole) {
      const std::string leaf = ReadLeaf(folder.get());
      const std::string where = (leaf.empty() ? folderPath : folderPath / leaf).string();
      if (committed) {
        said.push_back("Finished the interrupted installation into " + where +
                       " (its postinstall had succeeded)");
      } else {
        std::size_t undone = 0;
        std::string error;
        if (!UndoAll(folderFd, folder.get(), leaf, &undone, &error)) {
          said.push_back("cannot undo the interrupted installation into " + where + ": " + error +
                         "; its files stay in " + stagingPath.string());
          // The staging folder stays, because it holds the only copies of the files set aside. A
          // later run finds it again and can retry.
          continue;
        }
        // The plan was complete, but nothing had to be put back, for example because the run ended
        // before its first move.
        if (undone == 0)
          said.push_back("Removed the staging folder " + stagingPath.string() + " of an earlier run");
        else
          said.push_back("Undid the interrupted installation into " + where + " (" +
                       std::to_string(undone) + (undone == 1 ? " change" : " changes") +
                       " put back); it stands as it was before");
      }
    } else {
      said.push_back("Removed the staging folder " + stagingPath.string() + " of an earlier run");
    }
    folder = Fd();
    // `lock` stays held until the end of this turn of the loop, so another run that looks at the
    // same folder passes it over while it is being removed.
    if (!RemoveTree(folderFd, name))
      said.push_back("cannot remove the staging folder " + stagingPath.string());
  }
  return said;
}

}  // namespace installer
