// The install location under the target, the staging folder the payload is unpacked into,
// and moving the staged payload into place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace installer {

// An open folder, closed when the object goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The install location as far as it exists: the folders from the target down, each opened
// without following a symbolic link. `existing[0]` is the target; `missing` are the
// components still to be created.
struct Location {
  std::vector<Fd> existing;
  std::vector<std::string> existingNames;  // the components of existing[1..]
  std::vector<std::string> missing;
  bool complete() const { return missing.empty(); }
  // The location's real path under `target`, through the folders it was resolved to.
  std::filesystem::path path(const std::filesystem::path& target) const;
};

// Opens `components` under the folder `target`. A symbolic link on the way is followed as
// if `target` were the root folder: an absolute link text starts at the target, and one
// that climbs above the target with ".." is refused, as are more than 40 links (a loop).
// Anything on the way that is neither a folder nor a link is an error naming it.
bool ResolveLocation(const std::filesystem::path& target, const std::vector<std::string>& components,
                     Location* out, std::string* error);

// A private folder next to the payload's destination, removed with everything in it when
// the object goes. It holds a lock file while the run lasts, so that a later run can tell
// a folder left by a killed run from one in use.
class Staging {
 public:
  ~Staging();
  // Creates the folder in `parentFd`, whose path is `parentPath`.
  bool Create(int parentFd, const std::filesystem::path& parentPath, std::string* error);
  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Creates and opens a subfolder.
  bool MakeFolder(const char* name, Fd* out, std::string* error);

 private:
  std::filesystem::path path_;
  Fd fd_, lock_;
};

// Removes the staging folders that runs which no longer exist left in `folderFd`; answers
// their names.
std::vector<std::string> RemoveStaleStaging(int folderFd, const std::filesystem::path& folderPath);

// Moves the entries of the staged folder `stagedFd` into `destFd`, keeping the folders that
// already exist there (their modes and owners too) and replacing files and links of the
// same name. A folder on disk that is a symbolic link, a file where the package has a
// folder, or a folder where it has a file is an error. With `dryRun` nothing moves: every
// entry is only checked.
bool MoveIntoPlace(int stagedFd, int destFd, bool dryRun, std::string* error);

// Creates the missing components of the location and moves the staged folder `stagedName`
// of `stagingFd` into place; the location's last component becomes the staged folder when
// it does not exist yet.
bool InstallStaged(Location& location, int stagingFd, const char* stagedName, std::string* error);

}  // namespace installer
