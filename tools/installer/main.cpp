// installer: installs a flat component package onto a target folder.
//
//   installer [-verbose] -pkg PATH -target FOLDER [-script-timeout SECONDS]
//             [-trust-anchor CERT.pem ...] [-require-signature]
//   (-package is the same as -pkg)
//
// A signed package's signature is checked before anything is written: one that does not
// verify refuses the package whatever else was asked. With trust anchors the signer must
// chain to one of them; -require-signature refuses an unsigned package, and a signed one
// that reaches no anchor given.
//
// The package is read from its file as a stream. Each run is one transaction on its install
// location. The location is followed down from the target one component at a time without
// following symbolic links (the tool follows them itself, inside the target; a step from
// what another account owns into a folder root owns is refused). The run takes the
// location's lock (a second run waits up to 60 s, then refuses), finishes or undoes what
// killed runs left (their journals say what they were moving), and unpacks the payload once
// into a private staging folder beside its destination, each entry checked before it is
// written (names must stay under the destination; only files, folders, symbolic links and
// hard links to files of the payload) and every write checked. Then the preinstall script
// runs, the move is planned into a journal, made durable, and carried out with each replaced
// entry set aside; the postinstall script runs. A failing script stops the installation
// with its exit status; a script still running at the time limit is ended with its process
// group. Any failure of the move or of postinstall, or a stop signal, puts every replaced
// entry back and removes every added one; only a successful postinstall commits the move.
// Owners recorded in the payload are not restored: the files belong to whoever installs
// (root for "/").
#include "Archive.h"
#include "LibArchive.h"
#include "Package.h"
#include "Prefetch.h"
#include "Signature.h"
#include "Target.h"
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;
constexpr long kDefaultScriptSeconds = 600;
// After the time limit, a script's process group gets this long to end on SIGTERM.
constexpr auto kTermGrace = std::chrono::seconds(5);
// A run waits this long for another run into the same location to end.
constexpr int kLockSeconds = 60;

int Usage() {
  std::cerr << "usage: installer [-verbose] -pkg <package.pkg> -target <folder>"
               " [-script-timeout <seconds>]\n"
               "                 [-trust-anchor <certificate.pem> ...] [-require-signature]\n"
               "       installer -pkginfo -pkg <package.pkg>\n"
               "       (-package may be used in place of -pkg; each package script may run\n"
               "       for " << kDefaultScriptSeconds << " seconds unless -script-timeout says otherwise)\n";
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

void OnStop(int) { installer::g_stopRequested = 1; }

// What a package script prints (standard output and error together), of which only the
// last kScriptOutputBytes are kept, so that the tool's memory stays bounded whatever the
// script prints.
constexpr std::size_t kScriptOutputBytes = 64 * 1024;

// Hands the kept output on, after a note of what was left out.
void RelayOutput(const std::string& name, const std::string& kept, std::uint64_t left) {
  if (left > 0)
    std::cout << "installer: the " << name << " script printed " << left
              << " bytes more than the last " << kScriptOutputBytes << " shown here; they were left out\n";
  std::cout << kept;
  if (!kept.empty() && kept.back() != '\n') std::cout << "\n";
  std::cout.flush();
}

struct ScriptRun {
  int status = kRefused;  // exit status, 128 + signal when killed
  bool timedOut = false;
  bool stopped = false;   // the tool itself was asked to stop
};

// Runs one package script, in a process group of its own, with the package path, the
// destination and the target as its arguments, in the scripts' folder. At the time limit
// (or when the tool is asked to stop) the whole group is ended. Only the script is waited
// for: what it left running in the background does not hold the run.
ScriptRun RunScript(const fs::path& folder, const std::string& name, const fs::path& package,
                    const fs::path& destination, const fs::path& target, long seconds) {
  ScriptRun run;
  fs::path script = folder / name;
  if (chmod(script.c_str(), 0755) != 0) {
    std::cerr << "installer: cannot prepare the " << name << " script: " << strerror(errno) << "\n";
    return run;
  }
  platform::ProcessRequest request;
  request.argv = {script.string(), package.string(), destination.string(), target.string()};
  request.workingFolder = folder;
  request.stdinFrom = platform::ProcessInput::kInherit;
  request.stdoutTo = platform::ProcessOutput::kCapture;
  request.mergeStderrIntoStdout = true;
  request.captureLimit = kScriptOutputBytes;
  request.newProcessGroup = true;
  request.timeLimit = std::chrono::seconds(seconds);
  request.termGrace = kTermGrace;
  request.stopRequested = &installer::g_stopRequested;
  request.stopReadingAtExit = true;
  std::cout.flush();
  std::cerr.flush();
  platform::ProcessResult r = platform::RunProcess(request);
  if (!r.started()) {
    std::cerr << "installer: cannot run the " << name << " script: " << strerror(r.spawnError) << "\n";
    return run;
  }
  RelayOutput(name, r.out, r.outDropped);
  run.timedOut = r.timedOut;
  run.stopped = r.stopped;
  if (!r.timedOut && !r.stopped) run.status = r.shellStatus();
  return run;
}

// Unpacks one member of the package into a new folder `name` of the staging folder.
bool Unpack(const installer::PackageSource& source, const char* member, installer::Staging& staging,
            const char* name, installer::ArchiveSummary* summary, std::string* error) {
  installer::MemberStream stream;
  installer::Fd folder;
  if (!stream.Open(source, member, error) || !staging.MakeFolder(name, &folder, error))
    return false;
  installer::Prefetch ahead([&stream](const void** data, std::size_t* size, std::string* e) {
    return stream.Next(data, size, e);
  });
  auto next = [&ahead](const void** data, std::size_t* size, std::string* e) {
    return ahead.Next(data, size, e);
  };
  return installer::ExtractArchive(next, folder.get(), summary, error);
}

// The message for a failed unpacking: the system's failures as they are, the package's
// faults as a refusal.
std::string Unpacking(const char* member, const std::string& error) {
  if (error.starts_with("cannot ") || error.starts_with("stopped")) return error;
  return std::string("refused: ") + member + ": " + error;
}

// The folders that a run created on the way to the destination, removed again (when still
// empty) unless the run succeeded. Declared before the location's lock, so that the lock
// (and its file) goes first.
struct CreatedFolders {
  std::vector<std::pair<installer::Fd, std::string>> folders;
  void Add(int parentFd, const std::string& name) { folders.emplace_back(installer::Fd(parentFd), name); }
  void Forget() { folders.clear(); }
  ~CreatedFolders() {
    if (folders.empty()) return;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
  }
};

bool ParseSeconds(std::string_view text, long* out) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Up to about 30 years, which the clock still adds to "now" without overflowing.
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 1000000000)
    return false;
  *out = value;
  return true;
}

// What the command line asks for.
struct Options {
  bool verbose = false;
  std::string package;  // -pkg / -package, as given
  std::string target;   // -target, as given
  long scriptSeconds = kDefaultScriptSeconds;  // -script-timeout
  bool pkginfo = false;                         // -pkginfo: describe the package only
  std::vector<std::string> trustAnchors;        // -trust-anchor, each PEM file
  bool requireSignature = false;                // -require-signature
};

// The options, or none when the command line is not one the tool takes (the usage applies).
std::optional<Options> ParseArguments(int argc, char** argv) {
  Options options;
  std::optional<std::string> pkgArg, targetArg;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-verbose") {
      options.verbose = true;
    } else if (arg == "-pkginfo") {
      options.pkginfo = true;
    } else if (arg == "-trust-anchor" && i + 1 < argc && argv[i + 1][0] != '\0') {
      options.trustAnchors.push_back(argv[++i]);
    } else if (arg == "-require-signature") {
      options.requireSignature = true;
    } else if ((arg == "-pkg" || arg == "-package") && i + 1 < argc) {
      pkgArg = argv[++i];
    } else if (arg == "-target" && i + 1 < argc) {
      targetArg = argv[++i];
    } else if (arg == "-script-timeout" && i + 1 < argc &&
               ParseSeconds(argv[i + 1], &options.scriptSeconds)) {
      ++i;
    } else {
      return std::nullopt;
    }
  }
  if (options.pkginfo) {
    // Only the package is read; nothing else applies.
    if (!pkgArg || pkgArg->empty() || targetArg || options.verbose || argc != 4) return std::nullopt;
    options.package = std::move(*pkgArg);
    return options;
  }
  if (!pkgArg || !targetArg || pkgArg->empty() || targetArg->empty()) return std::nullopt;
  options.package = std::move(*pkgArg);
  options.target = std::move(*targetArg);
  return options;
}

// Stop signals end the run cleanly, a reader that went away does not, and the descriptor
// limit is raised as far as allowed.
void PrepareTheProcess() {
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  // Whoever reads the output may go away while the run lasts (the wizard does not wait past
  // its quit bound): a closed pipe must not end the run half-way. Scripts get the default back.
  signal(SIGPIPE, SIG_IGN);
  // Removing a deeply nested staging folder holds one descriptor a level.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Why a package script stopped the installation, and the tool's exit status for it.
struct ScriptFailure {
  std::string why;
  bool sentence = false;  // the words read as a sentence of their own (closed with a period)
  int status = kRefused;
};

// Runs the package script `name` (preinstall or postinstall); none when it succeeded.
std::optional<ScriptFailure> RunScriptPhase(const Options& options, const fs::path& folder,
                                            const std::string& name, const fs::path& package,
                                            const fs::path& destination, const fs::path& target) {
  Say(options.verbose, "Running " + name);
  ScriptRun run = RunScript(folder, name, package, destination, target, options.scriptSeconds);
  if (run.timedOut)
    return ScriptFailure{"The " + name + " script did not finish within " +
                             std::to_string(options.scriptSeconds) + " seconds and was stopped",
                         true, kRefused};
  if (run.stopped)
    return ScriptFailure{"stopped by a signal while the " + name + " script ran", false, kRefused};
  if (run.status != 0)
    return ScriptFailure{"The " + name + " script failed (exit status " + std::to_string(run.status) + ")",
                         true, run.status};
  return std::nullopt;
}

// One run of the tool: the package installed onto the target, or nothing changed.
int Install(const Options& options) {
  std::error_code ec;
  fs::path packagePath = fs::absolute(options.package, ec);
  if (ec) return Refuse("cannot find the package " + options.package);
  if (!fs::is_regular_file(packagePath, ec) || access(packagePath.c_str(), R_OK) != 0)
    return Refuse("cannot read the package " + options.package);

  fs::path target = fs::canonical(options.target, ec);
  if (ec || !fs::is_directory(target, ec))
    return Refuse("the target " + options.target + " is not an existing folder");
  if (target == "/" && geteuid() != 0)
    return Refuse("refused: installing onto / needs root; run the installer as root");

  installer::PackageSource source{packagePath, {}, {}};
  installer::Package pkg;
  std::string error;
  if (!installer::ReadPackage(source, &pkg, &error)) return Refuse(error);
  {
    installer::TrustAnchors anchors;
    for (const std::string& file : options.trustAnchors)
      if (!anchors.Add(file, &error)) return Refuse(error);
    std::string note;
    if (!installer::AcceptSignature(installer::CheckSignatures(pkg.toc, anchors), !anchors.empty(),
                                    options.requireSignature, &note, &error))
      return Refuse(error);
    if (!note.empty()) std::cout << "installer: " << note << std::endl;
    // The members are read from the file again: from the table of contents checked here.
    source.tocChecksum = pkg.toc.checksum;
  }

  std::string_view relative = pkg.installLocation;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  auto components = installer::SplitEntryName(relative);
  if (!components) return Refuse("the install location " + pkg.installLocation + " is not allowed");
  installer::Location location;
  if (!installer::ResolveLocation(target, *components, &location, &error)) return Refuse(error);

  // The folder that holds the destination gets its lock file; the folders on the way to it
  // are created first (the destination itself only when the payload moves in).
  CreatedFolders created;
  while (location.missing.size() > 1) {
    std::string folder = location.missing.front();
    int at = location.existing.back().get();
    if (mkdirat(at, folder.c_str(), 0755) == 0)
      created.Add(fcntl(at, F_DUPFD_CLOEXEC, 0), folder);
    else if (errno != EEXIST)
      return Refuse("cannot create the folder " + (location.path(target).parent_path()).string() +
                    ": " + strerror(errno));
    installer::Fd next(openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Refuse("cannot open the folder " + folder + ": " + strerror(errno));
    location.existing.push_back(std::move(next));
    location.existingNames.push_back(folder);
    location.missing.erase(location.missing.begin());
  }
  fs::path destination = location.path(target);
  installer::Lock lock;
  {
    const bool atTarget = components->empty() || (location.complete() && location.existing.size() == 1);
    const int lockFolder = atTarget ? location.existing[0].get()
                           : location.complete() ? location.existing[location.existing.size() - 2].get()
                                                 : location.existing.back().get();
    const std::string leaf = atTarget ? "" : destination.filename().string();
    const std::string lockName = atTarget ? ".installer-lock" : ".installer-lock." + leaf;
    if (!installer::LockLocation(lockFolder, lockName, destination.string(), kLockSeconds,
                                 [&] { Say(options.verbose, "Waiting for another installation into " +
                                                        destination.string()); },
                                 &lock, &error))
      return Refuse(error);
  }
  // What the run that held the lock did is looked at afresh.
  if (!installer::ResolveLocation(target, *components, &location, &error)) return Refuse(error);
  destination = location.path(target);

  // Staging folders left by killed runs, anywhere on the way down to the destination: their
  // moves are finished or undone.
  fs::path walked = target;
  for (std::size_t i = 0; i < location.existing.size(); ++i) {
    if (i > 0) walked /= location.existingNames[i - 1];
    for (const std::string& said : installer::RecoverStaging(location.existing[i].get(), walked))
      std::cout << "installer: " << said << std::endl;
  }
  fs::path stagingParent = walked;
  // The staging folder lies in the destination when it exists, else beside it: on the same
  // file system either way.
  installer::Fd host(fcntl(location.existing.back().get(), F_DUPFD_CLOEXEC, 0));
  if (!host) return Refuse("cannot open " + stagingParent.string() + ": " + strerror(errno));
  const int hostFd = host.get();
  const std::string leaf = location.complete() ? "" : location.missing[0];

  if (pkg.installBytes > 0) {
    struct statvfs fsInfo;
    if (fstatvfs(hostFd, &fsInfo) == 0) {
      const std::uint64_t free = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
      if (free < pkg.installBytes)
        return Refuse("not enough free space in " + stagingParent.string() + ": the payload needs " +
                      std::to_string(pkg.installBytes) + " bytes, the file system has " +
                      std::to_string(free) + " bytes free");
    }
  }

  installer::Staging staging;
  if (!staging.Create(hostFd, stagingParent, &error)) return Refuse(error);
  installer::Transaction transaction(hostFd, staging.fd(), leaf);

  installer::ArchiveSummary scripts;
  if (pkg.hasScripts && !Unpack(source, "Scripts", staging, "scripts", &scripts, &error))
    return Refuse(Unpacking("Scripts", error));
  bool has[2] = {false, false};
  if (pkg.hasScripts) {
    installer::Fd folder(openat(staging.fd(), "scripts", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (int i = 0; i < 2; ++i) {
      const char* script = i == 0 ? "preinstall" : "postinstall";
      struct stat st;
      if (!folder || fstatat(folder.get(), script, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode))
        return Refuse(std::string("refused: Scripts: ") + script + " is not a regular file");
      has[i] = true;
    }
  }
  bool hasPre = has[0], hasPost = has[1];

  installer::ArchiveSummary payload;
  if (!Unpack(source, "Payload", staging, "payload", &payload, &error))
    return Refuse(Unpacking("Payload", error));
  if (!transaction.Plan(&error)) return Refuse(Unpacking("Payload", error));

  std::string name = pkg.identifier.empty() ? packagePath.stem().string() : pkg.identifier;
  Say(options.verbose, "Package name is " + name);
  Say(options.verbose, "Installing at base path " + destination.string());

  fs::path scriptFolder = staging.path() / "scripts";
  if (hasPre) {
    if (auto failed = RunScriptPhase(options, scriptFolder, "preinstall", packagePath, destination, target)) {
      std::cerr << "installer: " << failed->why << "; nothing was installed"
                << (failed->sentence ? "." : "") << "\n";
      return failed->status;
    }
    // The script may have changed the destination: look again before moving anything.
    if (!installer::ResolveLocation(target, *components, &location, &error)) return Refuse(error);
    if (!transaction.Plan(&error)) return Refuse(Unpacking("Payload", error));
  }
  if (installer::g_stopRequested) return Refuse("stopped by a signal; nothing was installed");

  // From the first move on, any failure puts the location back as it was.
  auto undo = [&](const std::string& why) {
    std::string undoError;
    if (transaction.Undo(&undoError)) {
      std::cerr << "installer: " << why << "; the install location was left as it was\n";
    } else {
      staging.Keep();
      std::cerr << "installer: " << why << "; undoing the changes failed too (" << undoError
                << "), the replaced files are kept in " << staging.path().string()
                << " and the next run puts them back\n";
    }
  };
  if (!transaction.Apply(&error)) {
    undo(error);
    return kRefused;
  }
  std::size_t files = payload.files;
  Say(options.verbose, "Extracted " + std::to_string(files) + (files == 1 ? " file" : " files"));

  if (hasPost) {
    if (auto failed = RunScriptPhase(options, scriptFolder, "postinstall", packagePath, destination, target)) {
      undo(failed->why);
      return failed->status;
    }
  }
  if (!transaction.Commit(&error)) {
    undo(error);
    return kRefused;
  }
  created.Forget();
  std::cout << "installer: The install was successful." << std::endl;
  return 0;
}

// -pkginfo: what the package is, read and checked as an install reads it, nothing unpacked.
int DescribePackage(const Options& options) {
  installer::PackageSource source{options.package, {}, {}};
  std::error_code ec;
  if (!fs::is_regular_file(source.file, ec) || access(source.file.c_str(), R_OK) != 0)
    return Refuse("cannot read the package " + options.package);
  installer::Package pkg;
  std::string error;
  if (!installer::ReadPackage(source, &pkg, &error)) return Refuse(error);
  installer::MemberStream payload;
  if (!payload.Open(source, "Payload", &error)) return Refuse("refused: " + error);
  std::uint64_t bytes = 0;
  std::string compression;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    if (!payload.Next(&block, &size, &error)) return Refuse("refused: " + error);
    if (size == 0) break;
    if (bytes == 0) compression = installer::CompressionOf(block, size);
    bytes += size;
  }
  if (bytes == 0) compression = "empty";
  std::cout << "kind: component package\n"
            << "identifier: " << pkg.identifier << "\n"
            << "version: " << pkg.version << "\n"
            << "install location: " << pkg.installLocation << "\n"
            << "payload: " << compression << ", " << bytes << " bytes\n"
            << "scripts: " << (pkg.hasScripts ? "yes" : "none") << "\n"
            << "signature: " << installer::DescribeSignature(installer::CheckSignatures(pkg.toc, {})) << "\n";
  return std::cout.flush() ? 0 : kRefused;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) return Usage();
  PrepareTheProcess();
  if (options->pkginfo) return DescribePackage(*options);
  return Install(*options);
}
