// installer: installs a flat component package, or the components of a product archive
// that its Distribution selects, onto a target folder, and keeps a receipt of each.
//
//   installer [-verbose] -pkg PATH -target FOLDER [-script-timeout SECONDS]
//             [-trust-anchor CERT.pem ...] [-require-signature]
//   (-package is the same as -pkg)
//   installer -pkginfo -pkg PATH
//   installer -pkgs | -files ID | -verify ID | -forget ID | -uninstall ID [-target FOLDER]
//
// All components of one run are one transaction (each component one part of it, with its
// own staging folder and journal, below); receipts are written into a staging folder of
// var/lib/<tool>/receipts under the target and moved with the rest.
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
#include "Distribution.h"
#include "LibArchive.h"
#include "Package.h"
#include "Prefetch.h"
#include "Receipts.h"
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
#include <ctime>
#include <memory>
#include <set>
#include <tuple>
#include <algorithm>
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
               "       installer -pkgs [-target <folder>]\n"
               "       installer (-files | -verify | -forget | -uninstall) <identifier> [-target <folder>]\n"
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
  std::string receipts;    // -pkgs, -files, -verify, -forget or -uninstall: a receipts command
  std::string identifier;  // the package identifier that the receipts command names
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
    } else if (arg == "-pkgs" && options.receipts.empty()) {
      options.receipts = arg;
    } else if ((arg == "-files" || arg == "-verify" || arg == "-forget" || arg == "-uninstall") &&
               options.receipts.empty() && i + 1 < argc) {
      options.receipts = arg;
      options.identifier = argv[++i];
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
  if (!options.receipts.empty()) {
    // The receipts commands take a target (default /) and nothing else.
    if (pkgArg || options.pkginfo || (targetArg && targetArg->empty())) return std::nullopt;
    options.target = targetArg ? *targetArg : "/";
    return options;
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


// One component package of the run: where it goes, its staging folder and its part of the
// run's transaction.
struct Unit {
  std::string folder;  // its folder in a product archive; empty for a component package
  installer::Package pkg;
  std::vector<std::string> components;  // the install location's
  installer::Location location;
  fs::path destination;
  installer::Fd host;
  std::string leaf;
  installer::Staging staging;
  std::size_t part = 0;
  bool hasPre = false, hasPost = false;
  installer::ArchiveSummary payload;
  std::string Member(const char* name) const { return folder.empty() ? name : folder + "/" + name; }
};

// The components that the run installs: the package itself, or the components that a
// product archive's Distribution selects, in its order.
bool Components(const installer::PackageSource& source, const installer::Package& pkg,
                const installer::Product& product, const Options& options,
                std::vector<std::unique_ptr<Unit>>* units, std::string* error) {
  if (product.distribution.empty()) {
    auto unit = std::make_unique<Unit>();
    unit->pkg = pkg;
    units->push_back(std::move(unit));
    return true;
  }
  installer::Distribution d;
  if (!installer::ParseDistribution(product.distribution, &d, error)) return false;
  if (!d.unevaluated.empty()) {
    std::string names;
    for (const std::string& n : d.unevaluated) names += (names.empty() ? "" : ", ") + n;
    std::cout << "installer: the Distribution's " << names
              << " name checks of another platform; they are not evaluated here" << std::endl;
  }
  for (const std::string& id : d.skipped) Say(options.verbose, "Skipping the choice " + id + " (not selected by default)");
  for (const installer::ComponentRef& ref : d.components) {
    if (std::find(product.folders.begin(), product.folders.end(), ref.member) == product.folders.end())
      return installer::Fail(error, "refused: the component \"" + ref.id + "\" (#" + ref.member + ") is not inside the archive");
    auto unit = std::make_unique<Unit>();
    unit->folder = ref.member;
    if (!installer::ReadPackage(source, &unit->pkg, error, nullptr, ref.member)) return false;
    if (ref.customLocation) {
      // The choice's location is checked as an install-location is.
      std::string_view loc = *ref.customLocation;
      while (loc.starts_with('/')) loc.remove_prefix(1);
      if (loc.find('\0') != std::string_view::npos || !installer::SplitEntryName(loc))
        return installer::Fail(error, "refused: the customLocation \"" + *ref.customLocation + "\" of the component \"" +
                                          ref.id + "\" is not allowed");
      unit->pkg.installLocation = *ref.customLocation;
    }
    units->push_back(std::move(unit));
  }
  return true;
}

// Creates the folders on the way to the location, all but its last component.
bool CreateFoldersOnTheWay(const fs::path& target, installer::Location* location, CreatedFolders* created,
                           std::string* error) {
  while (location->missing.size() > 1) {
    std::string folder = location->missing.front();
    int at = location->existing.back().get();
    if (mkdirat(at, folder.c_str(), 0755) == 0)
      created->Add(fcntl(at, F_DUPFD_CLOEXEC, 0), folder);
    else if (errno != EEXIST)
      return installer::Fail(error, "cannot create the folder " + (location->path(target).parent_path()).string() +
                                        ": " + strerror(errno));
    installer::Fd next(openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return installer::Fail(error, "cannot open the folder " + folder + ": " + strerror(errno));
    location->existing.push_back(std::move(next));
    location->existingNames.push_back(folder);
    location->missing.erase(location->missing.begin());
  }
  return true;
}

// The locks that the run holds, each taken once.
struct Locks {
  std::vector<installer::Lock> held;
  std::set<std::tuple<dev_t, ino_t, std::string>> taken;
};

bool TakeLock(const Options& options, int folder, const std::string& name, const std::string& shown,
              Locks* locks, std::string* error) {
  struct stat st;
  if (fstat(folder, &st) != 0) return installer::Fail(error, "cannot open " + shown + ": " + strerror(errno));
  if (!locks->taken.emplace(st.st_dev, st.st_ino, name).second) return true;
  installer::Lock lock;
  if (!installer::LockLocation(folder, name, shown, kLockSeconds,
                               [&] { Say(options.verbose, "Waiting for another installation into " + shown); },
                               &lock, error))
    return false;
  locks->held.push_back(std::move(lock));
  return true;
}

// The lock of one destination: in the folder that holds it, or in the target itself.
bool LockDestination(const Options& options, const fs::path& target, const std::vector<std::string>& components,
                     const installer::Location& location, Locks* locks, std::string* error) {
  const fs::path destination = location.path(target);
  const bool atTarget = components.empty() || (location.complete() && location.existing.size() == 1);
  const int lockFolder = atTarget ? location.existing[0].get()
                         : location.complete() ? location.existing[location.existing.size() - 2].get()
                                               : location.existing.back().get();
  const std::string leaf = atTarget ? "" : destination.filename().string();
  const std::string lockName = atTarget ? ".installer-lock" : ".installer-lock." + leaf;
  return TakeLock(options, lockFolder, lockName, destination.string(), locks, error);
}

std::string g_toolName = "installer";
const std::string& ToolName() { return g_toolName; }

std::string Now() {
  char text[32];
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The receipts folder under the target (created 0755 where missing), locked, and a staging
// folder in it for the receipts that the run writes or removes.
struct Receipts {
  installer::Fd folder;
  fs::path path;
  installer::Staging staging;
  installer::Fd payload;

  // Without `modify`, nothing is created, locked or recovered.
  bool Open(const fs::path& target, const std::string& tool, bool create, bool modify, CreatedFolders* created,
            Locks* locks, const Options& options, std::string* error) {
    installer::Location loc;
    if (!installer::ResolveLocation(target, installer::ReceiptsFolder(tool), &loc, error)) return false;
    if (!loc.missing.empty() && !create) return true;
    while (!loc.missing.empty()) {
      const std::string name = loc.missing.front();
      const int at = loc.existing.back().get();
      if (mkdirat(at, name.c_str(), 0755) == 0) {
        created->Add(fcntl(at, F_DUPFD_CLOEXEC, 0), name);
        fchmodat(at, name.c_str(), 0755, 0);
      } else if (errno != EEXIST) {
        return installer::Fail(error, "cannot create the folder " + (loc.path(target)).string() + ": " + strerror(errno));
      }
      installer::Fd next(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return installer::Fail(error, "cannot open the folder " + name + ": " + strerror(errno));
      loc.existing.push_back(std::move(next));
      loc.existingNames.push_back(name);
      loc.missing.erase(loc.missing.begin());
    }
    path = loc.path(target);
    folder = installer::Fd(fcntl(loc.existing.back().get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return installer::Fail(error, "cannot open " + path.string() + ": " + strerror(errno));
    return !modify || Lock(options, locks, error);
  }

  // Takes the receipts folder's lock (after any location's, as every run does) and finishes
  // or undoes what killed runs left in it.
  bool Lock(const Options& options, Locks* locks, std::string* error) {
    if (!TakeLock(options, folder.get(), ".installer-lock", path.string(), locks, error)) return false;
    for (const std::string& said : installer::RecoverStaging(folder.get(), path))
      std::cout << "installer: " << said << std::endl;
    return true;
  }

  bool Prepare(const fs::path& target, const std::string& tool, CreatedFolders* created, Locks* locks,
               const Options& options, std::string* error) {
    return Open(target, tool, true, true, created, locks, options, error) &&
           staging.Create(folder.get(), path, error) && staging.MakeFolder("payload", &payload, error);
  }

  // The receipt of `identifier` as it stands, if there is one.
  std::optional<installer::Receipt> Read(const std::string& identifier, std::string* error) const {
    error->clear();
    if (!folder) return std::nullopt;
    installer::Fd fd(openat(folder.get(), (identifier + ".plist").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!fd) {
      if (errno != ENOENT) *error = "cannot read the receipt of " + identifier + ": " + strerror(errno);
      return std::nullopt;
    }
    installer::Receipt r;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "the receipt of " + identifier + " is not a regular file";
      return std::nullopt;
    }
    if (!installer::ReadReceipt(fd.get(), &r, error)) return std::nullopt;
    return r;
  }

  // Stages the receipt of one component, written from its staged files; the entries of the
  // version installed before that this one no longer has are removed with its move.
  bool Write(Unit& unit, const std::string& date, installer::Transaction* transaction, std::string* error) {
    if (unit.pkg.identifier.empty()) {
      std::cout << "installer: the package has no identifier, so no receipt is written" << std::endl;
      return true;
    }
    const std::string& id = unit.pkg.identifier;
    std::string readError;
    std::optional<installer::Receipt> old = Read(id, &readError);
    if (!readError.empty()) std::cout << "installer: " << readError << "; it is replaced" << std::endl;
    installer::Receipt head;
    head.identifier = id;
    head.version = unit.pkg.version;
    head.installLocation = "/";
    for (std::size_t i = 0; i < unit.components.size(); ++i)
      head.installLocation += (i ? "/" : "") + unit.components[i];
    head.installDate = date;
    const std::string file = id + ".plist";
    installer::Fd out(openat(payload.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out || fchmod(out.get(), 0644) != 0)
      return installer::Fail(error, "cannot write the receipt of " + id + ": " + strerror(errno));
    installer::Fd staged(openat(unit.staging.fd(), "payload", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    installer::Fd dest(unit.leaf.empty() ? fcntl(unit.host.get(), F_DUPFD_CLOEXEC, 0)
                                         : openat(unit.host.get(), unit.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged) return installer::Fail(error, "cannot open the staged files: " + std::string(strerror(errno)));
    std::vector<installer::ReceiptEntry> dropped;
    if (!installer::WriteReceipt(out.get(), head, staged.get(), dest.get(), old ? &*old : nullptr, &dropped, error))
      return false;
    // Nothing of the old version is left where its install location is gone.
    if (!old || dropped.empty() || (!dest && old->installLocation == head.installLocation)) return true;
    if (old->installLocation != head.installLocation) {
      std::cout << "installer: the version of " << id << " installed before was at " << old->installLocation
                << "; what it had there is left as it is" << std::endl;
      return true;
    }
    std::vector<std::string> removals;
    for (const installer::ReceiptEntry& e : dropped) {
      if (e.path == ".") continue;
      const std::string difference = installer::Difference(dest.get(), e);
      if (difference == "missing") continue;
      if (e.type == 'd') {
        if (e.created) removals.push_back(e.path);
      } else if (difference.empty()) {
        removals.push_back(e.path);
      } else {
        std::cout << "installer: kept " << e.path << " of the version installed before: " << difference
                  << " since it was installed" << std::endl;
      }
    }
    transaction->Remove(unit.part, std::move(removals));
    return true;
  }
};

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
  installer::Product product;
  std::string error;
  if (!installer::ReadPackage(source, &pkg, &error, &product)) return Refuse(error);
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

  // Declared in this order so that the staging folders go first, then the locks (and their
  // files), then the folders the run created, when still empty.
  CreatedFolders created;
  Locks locks;
  std::vector<std::unique_ptr<Unit>> units;
  if (!Components(source, pkg, product, options, &units, &error)) return Refuse(error);
  if (units.empty()) {
    std::cout << "installer: the Distribution selects no component; nothing was installed" << std::endl;
    return 0;
  }
  for (const auto& unit : units)
    if (!unit->pkg.identifier.empty() && !installer::ValidIdentifier(unit->pkg.identifier))
      return Refuse("refused: the package identifier \"" + unit->pkg.identifier +
                    "\" cannot name a receipt (it is empty, holds a '/' or \"..\", or starts with '.')");

  // Every component is staged and planned before anything moves; all of them move, or none.
  installer::Transaction transaction;
  for (auto& unit : units) {
    std::string_view relative = unit->pkg.installLocation;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    auto components = installer::SplitEntryName(relative);
    if (!components) return Refuse("the install location " + unit->pkg.installLocation + " is not allowed");
    unit->components = *components;
    installer::Location& location = unit->location;
    if (!installer::ResolveLocation(target, unit->components, &location, &error)) return Refuse(error);
    // The folder that holds the destination gets its lock file; the folders on the way to it
    // are created first (the destination itself only when the payload moves in).
    if (!CreateFoldersOnTheWay(target, &location, &created, &error)) return Refuse(error);
    if (!LockDestination(options, target, unit->components, location, &locks, &error)) return Refuse(error);
    // What the run that held the lock did is looked at afresh.
    if (!installer::ResolveLocation(target, unit->components, &location, &error)) return Refuse(error);
    unit->destination = location.path(target);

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
    unit->host = installer::Fd(fcntl(location.existing.back().get(), F_DUPFD_CLOEXEC, 0));
    if (!unit->host) return Refuse("cannot open " + stagingParent.string() + ": " + strerror(errno));
    const int hostFd = unit->host.get();
    unit->leaf = location.complete() ? "" : location.missing[0];

    if (unit->pkg.installBytes > 0) {
      struct statvfs fsInfo;
      if (fstatvfs(hostFd, &fsInfo) == 0) {
        const std::uint64_t free = static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize;
        if (free < unit->pkg.installBytes)
          return Refuse("not enough free space in " + stagingParent.string() + ": the payload needs " +
                        std::to_string(unit->pkg.installBytes) + " bytes, the file system has " +
                        std::to_string(free) + " bytes free");
      }
    }

    installer::Staging& staging = unit->staging;
    if (!staging.Create(hostFd, stagingParent, &error)) return Refuse(error);
    unit->part = transaction.Add(hostFd, staging.fd(), unit->leaf);

    const std::string scriptsMember = unit->Member("Scripts"), payloadMember = unit->Member("Payload");
    installer::ArchiveSummary scripts;
    if (unit->pkg.hasScripts && !Unpack(source, scriptsMember.c_str(), staging, "scripts", &scripts, &error))
      return Refuse(Unpacking("Scripts", error));
    if (unit->pkg.hasScripts) {
      installer::Fd folder(openat(staging.fd(), "scripts", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      for (int i = 0; i < 2; ++i) {
        const char* script = i == 0 ? "preinstall" : "postinstall";
        struct stat st;
        if (!folder || fstatat(folder.get(), script, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode))
          return Refuse(std::string("refused: Scripts: ") + script + " is not a regular file");
        (i == 0 ? unit->hasPre : unit->hasPost) = true;
      }
    }
    if (!Unpack(source, payloadMember.c_str(), staging, "payload", &unit->payload, &error))
      return Refuse(Unpacking("Payload", error));
    if (!transaction.Plan(unit->part, &error)) return Refuse(Unpacking("Payload", error));
  }

  // The receipts: one file for each component, staged beside the others and moved with the rest.
  Receipts receipts;
  if (!receipts.Prepare(target, ToolName(), &created, &locks, options, &error)) return Refuse(error);
  const std::size_t receiptsPart = transaction.Add(receipts.folder.get(), receipts.staging.fd(), "");
  const std::string installDate = Now();

  // From the first move on, any failure puts every location back as it was.
  auto undo = [&](const std::string& why) {
    std::string undoError;
    if (transaction.Undo(&undoError)) {
      std::cerr << "installer: " << why << "; the install location"
                << (units.size() > 1 ? "s were" : " was") << " left as " << (units.size() > 1 ? "they were" : "it was")
                << "\n";
    } else {
      for (auto& unit : units) unit->staging.Keep();
      receipts.staging.Keep();
      std::cerr << "installer: " << why << "; undoing the changes failed too (" << undoError
                << "), the replaced files are kept in the staging folders and the next run puts them back\n";
    }
  };
  bool moved = false;
  for (auto& unit : units) {
    installer::Staging& staging = unit->staging;
    std::string name = unit->pkg.identifier.empty() ? packagePath.stem().string() : unit->pkg.identifier;
    Say(options.verbose, "Package name is " + name);
    Say(options.verbose, "Installing at base path " + unit->destination.string());

    fs::path scriptFolder = staging.path() / "scripts";
    if (unit->hasPre) {
      if (auto failed = RunScriptPhase(options, scriptFolder, "preinstall", packagePath, unit->destination, target)) {
        if (moved) {
          undo(failed->why);
        } else {
          std::cerr << "installer: " << failed->why << "; nothing was installed"
                    << (failed->sentence ? "." : "") << "\n";
        }
        return failed->status;
      }
      // The script may have changed the destination: look again before moving anything.
      if (!installer::ResolveLocation(target, unit->components, &unit->location, &error)) {
        if (moved) undo(error);
        return Refuse(error);
      }
    }
    if (installer::g_stopRequested) {
      if (moved) {
        undo("stopped by a signal");
        return kRefused;
      }
      return Refuse("stopped by a signal; nothing was installed");
    }
    if (!receipts.Write(*unit, installDate, &transaction, &error) || !transaction.Plan(unit->part, &error)) {
      if (moved) {
        undo(Unpacking("Payload", error));
        return kRefused;
      }
      return Refuse(Unpacking("Payload", error));
    }
    moved = true;
    if (!transaction.Apply(unit->part, &error)) {
      undo(error);
      return kRefused;
    }
    std::size_t files = unit->payload.files;
    Say(options.verbose, "Extracted " + std::to_string(files) + (files == 1 ? " file" : " files"));

    if (unit->hasPost) {
      if (auto failed = RunScriptPhase(options, scriptFolder, "postinstall", packagePath, unit->destination, target)) {
        undo(failed->why);
        return failed->status;
      }
    }
  }
  if (!transaction.Plan(receiptsPart, &error) || !transaction.Apply(receiptsPart, &error) ||
      !transaction.Commit(&error)) {
    undo(error);
    return kRefused;
  }
  created.Forget();
  std::cout << "installer: The install was successful." << std::endl;
  return 0;
}


// The install location that a receipt names, resolved under the target as an install does.
bool ReceiptLocation(const fs::path& target, const installer::Receipt& r, std::vector<std::string>* components,
                     installer::Location* location, std::string* error) {
  std::string_view relative = r.installLocation;
  while (relative.starts_with('/')) relative.remove_prefix(1);
  auto split = installer::SplitEntryName(relative);
  if (!split) return installer::Fail(error, "refused: the receipt's install location " + r.installLocation + " is not allowed");
  *components = *split;
  return installer::ResolveLocation(target, *components, location, error);
}

std::string Shown(const installer::Receipt& r, const std::string& path) {
  std::string base = r.installLocation;
  if (path == ".") return base;
  return base.ends_with('/') ? base + path : base + "/" + path;
}

// -pkgs, -files, -verify, -forget and -uninstall: the receipts under the target.
int ReceiptCommand(const Options& options) {
  const std::string& command = options.receipts;
  const bool modify = command == "-forget" || command == "-uninstall";
  std::error_code ec;
  fs::path target = fs::canonical(options.target, ec);
  if (ec || !fs::is_directory(target, ec))
    return Refuse("the target " + options.target + " is not an existing folder");
  if (modify && target == "/" && geteuid() != 0)
    return Refuse("refused: changing what is installed on / needs root; run the installer as root");
  if (command != "-pkgs" && !installer::ValidIdentifier(options.identifier))
    return Refuse("refused: \"" + options.identifier + "\" is not a package identifier (it is empty, holds a '/' or "
                  "\"..\", or starts with '.')");
  CreatedFolders created;
  Locks locks;
  Receipts receipts;
  std::string error;
  // The receipts folder is locked after the install location (-uninstall) or at once (-forget).
  if (!receipts.Open(target, ToolName(), false, command == "-forget", &created, &locks, options, &error))
    return Refuse(error);
  if (command == "-pkgs") {
    std::vector<std::string> ids;
    // Read through the folder that the walk opened, not through its path.
    std::vector<std::string> names;
    if (receipts.folder) installer::FolderNames(receipts.folder.get(), &names);
    for (const std::string& name : names) {
      struct stat st;
      if (name.size() > 6 && name.ends_with(".plist") &&
          fstatat(receipts.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          installer::ValidIdentifier(name.substr(0, name.size() - 6)))
        ids.push_back(name.substr(0, name.size() - 6));
    }
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids) std::cout << id << "\n";
    return std::cout.flush() ? 0 : kRefused;
  }
  std::optional<installer::Receipt> receipt = receipts.Read(options.identifier, &error);
  if (!receipt) {
    if (error.empty()) error = "no receipt of " + options.identifier + " in " + (target / fs::path(
        [&] { std::string p; for (const auto& c : installer::ReceiptsFolder(ToolName())) p += (p.empty() ? "" : "/") + c; return p; }())).string();
    return Refuse(error);
  }
  const installer::Receipt& r = *receipt;
  if (command == "-files") {
    for (const installer::ReceiptEntry& e : r.entries) std::cout << Shown(r, e.path) << "\n";
    return std::cout.flush() ? 0 : kRefused;
  }
  const std::string file = options.identifier + ".plist";
  installer::Transaction transaction;
  if (command == "-forget") {
    installer::Staging staging;
    if (!staging.Create(receipts.folder.get(), receipts.path, &error)) return Refuse(error);
    transaction.Remove(transaction.Add(receipts.folder.get(), staging.fd(), ""), {file});
    if (!transaction.Plan(&error) || !transaction.Apply(&error) || !transaction.Commit(&error)) {
      std::string undoError;
      transaction.Undo(&undoError);
      return Refuse(error);
    }
    std::cout << "installer: Forgot " << options.identifier << "; its files stay as they are" << std::endl;
    return 0;
  }

  std::vector<std::string> components;
  installer::Location location;
  if (!ReceiptLocation(target, r, &components, &location, &error)) return Refuse(error);
  if (command == "-uninstall") {
    if (location.complete() && !LockDestination(options, target, components, location, &locks, &error))
      return Refuse(error);
    // What another run did meanwhile is looked at afresh.
    if (!receipts.Lock(options, &locks, &error)) return Refuse(error);
    receipt = receipts.Read(options.identifier, &error);
    if (!receipt) return Refuse(error.empty() ? "no receipt of " + options.identifier + " any more" : error);
    if (!ReceiptLocation(target, *receipt, &components, &location, &error)) return Refuse(error);
  }
  const int root = location.complete() ? location.existing.back().get() : -1;
  std::size_t changed = 0, missing = 0;
  if (command == "-verify") {
    // In the receipt's order, a folder before what it holds.
    for (const installer::ReceiptEntry& e : r.entries) {
      const std::string difference = root >= 0 ? installer::Difference(root, e) : "missing";
      if (difference.empty()) continue;
      (difference == "missing" ? missing : changed) += 1;
      std::cout << Shown(r, e.path) << ": " << difference << "\n";
    }
    if (changed + missing == 0) {
      std::cout << "installer: " << options.identifier << ": all " << r.entries.size()
                << " entries are as they were installed" << std::endl;
      return 0;
    }
    std::cout << "installer: " << options.identifier << ": " << changed << " changed, " << missing
              << " missing of " << r.entries.size() << " entries" << std::endl;
    return kRefused;
  }
  // What a folder holds comes before the folder.
  std::vector<std::string> removals;
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    const installer::ReceiptEntry& e = *it;
    const std::string difference = root >= 0 ? installer::Difference(root, e) : "missing";
    if (difference == "missing") continue;
    if (e.type == 'd') {
      // A folder the install made goes when it is empty by then.
      if (e.created && !(e.path == "." && components.empty())) removals.push_back(e.path == "." ? "" : e.path);
    } else if (difference.empty()) {
      removals.push_back(e.path);
    } else {
      ++changed;
      std::cout << "installer: kept " << Shown(r, e.path) << ": " << difference << " since it was installed" << std::endl;
    }
  }

  // -uninstall: the entries, then the receipt, as one transaction.
  installer::Staging staging, receiptStaging;
  installer::Fd host;
  if (root >= 0 && !removals.empty()) {
    const bool atTarget = components.empty() || location.existing.size() == 1;
    const std::string leaf = atTarget ? "" : location.existingNames.back();
    host = installer::Fd(fcntl(atTarget ? root : location.existing[location.existing.size() - 2].get(), F_DUPFD_CLOEXEC, 0));
    const fs::path hostPath = atTarget ? location.path(target) : location.path(target).parent_path();
    if (!host) return Refuse("cannot open " + hostPath.string() + ": " + strerror(errno));
    for (const std::string& said : installer::RecoverStaging(host.get(), hostPath))
      std::cout << "installer: " << said << std::endl;
    if (!staging.Create(host.get(), hostPath, &error)) return Refuse(error);
    transaction.Remove(transaction.Add(host.get(), staging.fd(), leaf), removals);
  }
  if (!receiptStaging.Create(receipts.folder.get(), receipts.path, &error)) return Refuse(error);
  transaction.Remove(transaction.Add(receipts.folder.get(), receiptStaging.fd(), ""), {file});
  if (!transaction.Plan(&error) || !transaction.Apply(&error) || !transaction.Commit(&error)) {
    std::string undoError;
    if (transaction.Undo(&undoError)) {
      std::cerr << "installer: " << error << "; nothing was removed\n";
    } else {
      staging.Keep();
      receiptStaging.Keep();
      std::cerr << "installer: " << error << "; undoing the changes failed too (" << undoError
                << "), the removed files are kept in the staging folders and the next run puts them back\n";
    }
    return kRefused;
  }
  std::cout << "installer: Uninstalled " << options.identifier;
  if (changed > 0) std::cout << "; " << changed << (changed == 1 ? " changed entry was" : " changed entries were") << " kept";
  std::cout << std::endl;
  return 0;
}

// The lines of -pkginfo for one component package (`folder` in a product archive, or the
// package itself); false with *error set when it cannot be read.
bool DescribeComponent(const installer::PackageSource& source, const installer::Package& pkg,
                       const std::string& folder, const std::string& location, std::string* out,
                       std::string* error) {
  installer::MemberStream payload;
  if (!payload.Open(source, folder.empty() ? "Payload" : folder + "/Payload", error)) {
    *error = "refused: " + *error;
    return false;
  }
  std::uint64_t bytes = 0;
  std::string compression;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    if (!payload.Next(&block, &size, error)) {
      *error = "refused: " + *error;
      return false;
    }
    if (size == 0) break;
    if (bytes == 0) compression = installer::CompressionOf(block, size);
    bytes += size;
  }
  if (bytes == 0) compression = "empty";
  *out += "identifier: " + pkg.identifier + "\n" + "version: " + pkg.version + "\n" + "install location: " +
          location + "\n" + "payload: " + compression + ", " + std::to_string(bytes) + " bytes\n" +
          "scripts: " + (pkg.hasScripts ? "yes" : "none") + "\n";
  return true;
}

// -pkginfo: what the package is, read and checked as an install reads it, nothing unpacked.
int DescribePackage(const Options& options) {
  installer::PackageSource source{options.package, {}, {}};
  std::error_code ec;
  if (!fs::is_regular_file(source.file, ec) || access(source.file.c_str(), R_OK) != 0)
    return Refuse("cannot read the package " + options.package);
  installer::Package pkg;
  installer::Product product;
  std::string error, text;
  if (!installer::ReadPackage(source, &pkg, &error, &product)) return Refuse(error);
  if (product.distribution.empty()) {
    text = "kind: component package\n";
    if (!DescribeComponent(source, pkg, "", pkg.installLocation, &text, &error)) return Refuse(error);
  } else {
    installer::Distribution d;
    if (!installer::ParseDistribution(product.distribution, &d, &error)) return Refuse(error);
    text = "kind: product archive\ntitle: " + d.title + "\ncomponents: " + std::to_string(d.components.size()) + "\n";
    for (const installer::ComponentRef& ref : d.components) {
      if (std::find(product.folders.begin(), product.folders.end(), ref.member) == product.folders.end())
        return Refuse("refused: the component \"" + ref.id + "\" (#" + ref.member + ") is not inside the archive");
      installer::Package component;
      if (!installer::ReadPackage(source, &component, &error, nullptr, ref.member)) return Refuse(error);
      text += "component: " + ref.member + "\n";
      if (!DescribeComponent(source, component, ref.member, ref.customLocation.value_or(component.installLocation),
                             &text, &error))
        return Refuse(error);
    }
    for (const std::string& id : d.skipped) text += "not selected by default: " + id + "\n";
  }
  std::cout << text << "signature: " << installer::DescribeSignature(installer::CheckSignatures(pkg.toc, {})) << "\n";
  return std::cout.flush() ? 0 : kRefused;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseArguments(argc, argv);
  if (!options) return Usage();
  PrepareTheProcess();
  // Receipts live in a folder named as the tool was started.
  if (argc > 0 && argv[0]) g_toolName = fs::path(argv[0]).filename().string();
  if (!options->receipts.empty()) return ReceiptCommand(*options);
  if (options->pkginfo) return DescribePackage(*options);
  return Install(*options);
}
