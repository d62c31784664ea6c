// installer: installs a flat component package onto a target folder.
//
//   installer [-verbose] -pkg PATH -target FOLDER      (-package is the same as -pkg)
//
// Everything is checked before anything is written: the package must be a xar archive
// with PackageInfo and Payload, every entry of Payload and Scripts must stay under its
// destination, and installing onto "/" needs root. Then the preinstall script runs, the
// payload is written under FOLDER/install-location and the postinstall script runs. A
// failing script stops the installation with its exit status. Owners recorded in the
// payload are not restored: the files belong to whoever installs (root for "/").
#include "Archive.h"
#include "Package.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

int Usage() {
  std::cerr << "usage: installer [-verbose] -pkg <package.pkg> -target <folder>\n"
               "       (-package may be used in place of -pkg)\n";
  return kUsage;
}

int Refuse(const std::string& text) {
  std::cerr << "installer: " << text << "\n";
  return kRefused;
}

void Say(bool verbose, const std::string& text) {
  if (!verbose) return;
  std::cout << "installer: " << text << std::endl;
}

bool ReadFile(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  *out = std::move(buffer).str();
  return true;
}

// Removes the scripts' private folder when it goes out of scope.
class TempFolder {
 public:
  bool Create(std::string* error) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/installer.XXXXXX";
    if (!mkdtemp(pattern.data())) {
      *error = std::string("cannot create a temporary folder: ") + strerror(errno);
      return false;
    }
    path_ = pattern;
    return true;
  }
  ~TempFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs one package script with the package path, the destination and the target as its
// arguments, in the scripts' folder. Answers its exit status (128 + signal when killed).
int RunScript(const fs::path& folder, const std::string& name, const fs::path& package,
              const fs::path& destination, const fs::path& target) {
  fs::path script = folder / name;
  if (chmod(script.c_str(), 0755) != 0) {
    std::cerr << "installer: cannot prepare the " << name << " script: " << strerror(errno) << "\n";
    return kRefused;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::string s0 = script.string(), s1 = package.string(), s2 = destination.string(),
              s3 = target.string();
  char* argv[] = {s0.data(), s1.data(), s2.data(), s3.data(), nullptr};
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::cerr << "installer: cannot run the " << name << " script: " << strerror(rc) << "\n";
    return kRefused;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kRefused;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kRefused;
}

}  // namespace

int main(int argc, char** argv) {
  bool verbose = false;
  std::optional<std::string> pkgArg, targetArg;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-verbose") {
      verbose = true;
    } else if ((arg == "-pkg" || arg == "-package") && i + 1 < argc) {
      pkgArg = argv[++i];
    } else if (arg == "-target" && i + 1 < argc) {
      targetArg = argv[++i];
    } else {
      return Usage();
    }
  }
  if (!pkgArg || !targetArg || pkgArg->empty() || targetArg->empty()) return Usage();

  std::error_code ec;
  fs::path packagePath = fs::absolute(*pkgArg, ec);
  if (ec) return Refuse("cannot find the package " + *pkgArg);
  std::string bytes;
  if (!fs::is_regular_file(packagePath, ec) || !ReadFile(packagePath, &bytes))
    return Refuse("cannot read the package " + *pkgArg);

  fs::path target = fs::canonical(*targetArg, ec);
  if (ec || !fs::is_directory(target, ec))
    return Refuse("the target " + *targetArg + " is not an existing folder");

  installer::Package pkg;
  std::string error;
  if (!installer::ReadPackage(bytes, &pkg, &error)) return Refuse(error);
  bytes.clear();
  bytes.shrink_to_fit();

  std::string_view relative = pkg.installLocation;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  auto location = installer::SplitEntryName(relative);
  if (!location) return Refuse("the install location " + pkg.installLocation + " is not allowed");
  fs::path destination = target;
  for (const std::string& part : *location) destination /= part;

  installer::ArchiveSummary payload;
  if (!installer::CheckArchive(pkg.payload, destination, &payload, &error))
    return Refuse("refused: Payload: " + error);
  installer::ArchiveSummary scripts;
  if (pkg.scripts && !installer::CheckArchive(*pkg.scripts, std::nullopt, &scripts, &error))
    return Refuse("refused: Scripts: " + error);
  for (const char* name : {"preinstall", "postinstall"}) {
    auto it = scripts.entries.find(name);
    if (it != scripts.entries.end() && it->second != installer::EntryType::kFile)
      return Refuse(std::string("refused: Scripts: ") + name + " is not a regular file");
  }
  bool hasPre = scripts.entries.count("preinstall") > 0;
  bool hasPost = scripts.entries.count("postinstall") > 0;

  if (target == "/" && geteuid() != 0)
    return Refuse("refused: installing onto / needs root; run the installer as root");

  std::string name = pkg.identifier.empty() ? packagePath.stem().string() : pkg.identifier;
  Say(verbose, "Package name is " + name);
  Say(verbose, "Installing at base path " + destination.string());

  TempFolder scriptFolder;
  if (hasPre || hasPost) {
    std::size_t unused = 0;
    if (!scriptFolder.Create(&error) ||
        !installer::ExtractArchive(*pkg.scripts, scriptFolder.path(), &unused, &error))
      return Refuse("cannot unpack the scripts: " + error);
  }
  if (hasPre) {
    Say(verbose, "Running preinstall");
    int status = RunScript(scriptFolder.path(), "preinstall", packagePath, destination, target);
    if (status != 0) {
      std::cerr << "installer: The preinstall script failed (exit status " << status
                << "); nothing was installed.\n";
      return status;
    }
  }

  fs::create_directories(destination, ec);
  if (ec) return Refuse("cannot create " + destination.string() + ": " + ec.message());
  std::size_t files = 0;
  if (!installer::ExtractArchive(pkg.payload, destination, &files, &error))
    return Refuse("the installation failed: " + error);
  Say(verbose, "Extracted " + std::to_string(files) + (files == 1 ? " file" : " files"));

  if (hasPost) {
    Say(verbose, "Running postinstall");
    int status = RunScript(scriptFolder.path(), "postinstall", packagePath, destination, target);
    if (status != 0) {
      std::cerr << "installer: The postinstall script failed (exit status " << status << ").\n";
      return status;
    }
  }
  std::cout << "installer: The install was successful." << std::endl;
  return 0;
}
