// The install location under the target, the staging folder the payload is unpacked into,
// and moving the staged payload into place.
#pragma once

#include <filesystem>
#include <functional>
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

// The names in the open folder `folderFd`, without "." and "..", in the order the folder
// gives them.
bool FolderNames(int folderFd, std::vector<std::string>* out);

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
  // Leaves the folder in place when the object goes (it holds what the next run needs).
  void Keep() { keep_ = true; }
  // Creates and opens a subfolder.
  bool MakeFolder(const char* name, Fd* out, std::string* error);

 private:
  std::filesystem::path path_;
  Fd parent_, fd_, lock_;
  bool keep_ = false;
};

}  // namespace installer

namespace installer {

// Takes the lock of one install location: the file `lockName` in `folderFd` (created when
// missing, never followed if it is a link), held with flock, so that the kernel lets go when
// the run ends however it ends. Waits up to `seconds` for a run that holds it, calling
// `waiting` once when it starts to wait; answers false with *error set after that.
// The lock file is removed when the lock is released (a run that waited on the removed file
// sees that and opens the new one), so that a run leaves nothing behind.
class Lock {
 public:
  Lock() = default;
  ~Lock() { Release(); }
  Lock(Lock&&) = default;
  Lock& operator=(Lock&&) = default;
  void Release();

 private:
  friend bool LockLocation(int, const std::string&, const std::string&, int,
                           const std::function<void()>&, Lock*, std::string*);
  Fd folder_, file_;
  std::string name_;
};
bool LockLocation(int folderFd, const std::string& lockName, const std::string& shownLocation,
                  int seconds, const std::function<void()>& waiting, Lock* lock, std::string* error);

// Moving a staged payload into place as one transaction, with a journal in the staging
// folder. The staging folder lies in the folder `hostFd`; the destination is `leaf` in that
// folder (it does not exist yet), or the host itself when `leaf` is empty. The journal
// names every entry to add and every entry to replace, so that a run killed at any point
// can be finished or undone by the next one from the journal and what is on disk:
//   Plan   checks the whole move and writes the journal (nothing on disk changes);
//   Apply  makes the staged data and the journal durable (one syncfs), then moves: each
//          entry that the package replaces is first renamed aside into the staging folder;
//   Undo   puts back every replaced entry and removes every added one (also after a kill);
//   Commit marks the journal done; the set-aside entries go with the staging folder.
//
// A transaction has one part for each destination (each with its own staging folder and
// journal); the parts are planned and moved one after the other, undone together (the last
// first) and committed together. A part may also remove entries of its destination: each is
// set aside into the staging folder like a replaced entry (a folder only when it is empty
// by then), put back by Undo, and gone with the staging folder after Commit. The staging
// folders of the parts on the first part's file system link one commit file, written once
// by Commit, so that a run killed while committing leaves all of those parts committed or
// none; a part on another file system is committed by its own journal right after.
class Transaction {
 public:
  Transaction() = default;
  Transaction(int hostFd, int stagingFd, std::string leaf) { Add(hostFd, stagingFd, std::move(leaf)); }
  // Adds a part; answers its number. A staging folder without a payload folder only removes.
  std::size_t Add(int hostFd, int stagingFd, std::string leaf);
  // The entries that the part removes, relative to its destination ("" the destination
  // itself), in the order given (what a folder holds before the folder).
  void Remove(std::size_t part, std::vector<std::string> paths);
  bool Plan(std::string* error);  // every part
  bool Plan(std::size_t part, std::string* error);
  bool Apply(std::string* error);  // every part not applied yet
  bool Apply(std::size_t part, std::string* error);
  // Undoes every part that began to move, the last one first.
  bool Undo(std::string* error);
  bool Commit(std::string* error);

 private:
  struct Part {
    int host, staging;
    std::string leaf;
    std::vector<std::string> removals;
    bool applied = false;
    bool grouped = false;  // its staging folder links the shared commit file
  };
  std::vector<Part> parts_;
};

// Looks for staging folders that killed runs left in `folderFd` and are no longer in use:
// a move that a journal shows was committed is finished, one that was not is undone, and
// the folder removed. Answers one line for each, saying what was done.
std::vector<std::string> RecoverStaging(int folderFd, const std::filesystem::path& folderPath);

}  // namespace installer
