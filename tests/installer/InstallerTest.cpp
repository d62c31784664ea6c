// The installer tool, run as a program on packages built at test time.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <functional>
#include <optional>

#include <openssl/evp.h>
#include <zlib.h>

#include "platform/Script.h"

extern char** environ;

namespace {

using namespace testsupport;

const std::string kInstaller = INSTALLER_PATH;

// Each script appends one line to $3/install.log: its name, whether the payload is already
// there, its three arguments and whether it runs in the folder that holds it.
std::string LoggingScript(const std::string& name, const std::string& tail = "") {
  // tail comes after the echo, so a script given "exit 3\n" has logged its line before it fails.
  // The path tested is bin/tool under $2, the install location.
  return "#!/bin/sh\n"
         "if [ -e \"$2/bin/tool\" ]; then p=present; else p=absent; fi\n"
         "if [ -f ./" + name + " ]; then here=yes; else here=no; fi\n"
         "echo \"" + name + " $p $1|$2|$3|$here\" >> \"$3/install.log\"\n" + tail;
}

// The fixture builds packages in `work`, installs them into `target` and watches `outside` for
// stray writes. Build turns Parts into a package file; Install runs the tool on it and waits,
// Start leaves it running. googletest makes a new fixture object for each test, so the three
// folders are not shared between tests. The members are public because the case tables' lambdas
// reach them through an InstallerTool reference, which protected access would refuse.
class InstallerTool : public ::testing::Test {
 public:
  struct Parts {
    std::string info = PackageInfo("com.example.tool", "/opt/Example");
    std::string format = "odc";
    std::optional<fs::path> tree;  // default: the standard tree
    // One name per line; tests use it to list entries that a walk of the tree alone would not
    // give, such as names with "../".
    std::string names;             // default: everything under the tree
    std::map<std::string, std::string> scripts;
    bool payload = true;
  };

  // bin/tool (0755) with a hard link bin/tool-again, bin/current -> tool, share/data.txt
  // (0644), private/ (0700).
  fs::path StandardTree() {
    // Made once per test and then reused, so a change to a file here shows up in the packages
    // built afterwards; the reinstall test depends on that.
    fs::path root = work / "root";
    if (!fs::exists(root)) {
      WriteFile(root / "bin/tool", "#!/bin/sh\necho tool\n", true);
      WriteFile(root / "share/data.txt", "data\n");
      fs::create_symlink("tool", root / "bin/current");
      fs::create_hard_link(root / "bin/tool", root / "bin/tool-again");
      fs::create_directories(root / "private");
      fs::permissions(root / "private", fs::perms(0700));
      // The payload's own root is 0700 while the target folder that is checked for it is 0755, so
      // a tool that applied the root's mode to the install folder would be caught.
      fs::permissions(root, fs::perms(0700));
    }
    return root;
  }

  // bin/current -> tool, and bin/current-again a hard link to the link itself.
  fs::path LinkedSymlinkTree() {
    fs::path tree = work / "linked-symlink";
    if (!fs::exists(tree)) {
      WriteFile(tree / "bin/tool", "#!/bin/sh\necho tool\n", true);
      fs::create_symlink("tool", tree / "bin/current");
      fs::create_hard_link(tree / "bin/current", tree / "bin/current-again");
    }
    return tree;
  }

  // Starts the installer without waiting; its output goes to files in `work`.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kInstaller};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::string out = (work / "started.out").string(), err = (work / "started.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The caller owns the returned process: it has to signal it and reap it with waitpid, or the
    // run may outlive the test.
    return pid;
  }

  fs::path Build(const Parts& parts, const std::string& name = "Example.pkg") {
    // The folders carry the package name, so "Old.pkg" is packed from flat-Old.pkg and
    // scripts-Old.pkg. Two packages of one test need different names: a leftover script of an
    // earlier build would be packed into a later one.
    fs::path flat = work / ("flat-" + name);
    fs::create_directories(flat);
    std::vector<std::string> members = {"PackageInfo"};
    WriteFile(flat / "PackageInfo", parts.info);
    if (parts.payload) {
      MakeCpio(parts.tree ? *parts.tree : StandardTree(), flat / "Payload", parts.format, parts.names);
      members.push_back("Payload");
    }
    if (!parts.scripts.empty()) {
      fs::path dir = work / ("scripts-" + name);
      for (const auto& [script, text] : parts.scripts) WriteFile(dir / script, text);
      MakeCpio(dir, flat / "Scripts", parts.format);
      members.push_back("Scripts");
    }
    fs::path pkg = work / name;
    MakeXar(flat, members, pkg);
    return pkg;
  }

  RunResult Install(const fs::path& pkg) {
    return RunProgram({kInstaller, "-verbose", "-pkg", pkg.string(), "-target", target.path().string()});
  }

  TempDir work, target, outside;
};

TEST_F(InstallerTool, InstallsPayloadWithModesAndLinks) {
  struct Case {
    std::string format, location, base;
    std::vector<std::string> options;  // {PKG} and {TGT} stand for the paths
  };
  // The cases vary the location (absolute, relative, empty for the target itself), the order of
  // the options, the two spellings -pkg and -package, and whether -verbose is given.
  const Case cases[] = {
      {"odc", "/opt/Example", "opt/Example", {"-verbose", "-pkg", "{PKG}", "-target", "{TGT}"}},
      {"newc", "Library/Example", "Library/Example", {"-target", "{TGT}", "-package", "{PKG}"}},
      {"odc", "", "", {"-pkg", "{PKG}", "-verbose", "-target", "{TGT}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + " at '" + c.location + "'");
    TempDir into;
    fs::permissions(into.path(), fs::perms(0755));
    Parts parts;
    parts.format = c.format;
    parts.info = PackageInfo("com.example.tool", c.location);
    // &c - cases is the index of the case, which gives odc0.pkg, newc1.pkg and odc2.pkg; the
    // format alone would name two packages odc.pkg.
    fs::path pkg = Build(parts, c.format + std::to_string(&c - cases) + ".pkg");
    std::vector<std::string> argv = {kInstaller};
    for (const std::string& o : c.options)
      argv.push_back(o == "{PKG}" ? pkg.string() : o == "{TGT}" ? into.path().string() : o);
    RunResult r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.err;

    fs::path base = into.path() / c.base;
    EXPECT_EQ(ReadFile(base / "bin/tool"), "#!/bin/sh\necho tool\n");
    EXPECT_EQ(ModeOf(base / "bin/tool"), 0755u);
    EXPECT_EQ(ReadFile(base / "share/data.txt"), "data\n");
    EXPECT_EQ(ModeOf(base / "share/data.txt"), 0644u);
    EXPECT_EQ(ModeOf(base / "private"), 0700u);
    ASSERT_TRUE(fs::is_symlink(base / "bin/current"));
    EXPECT_EQ(fs::read_symlink(base / "bin/current"), "tool");
    EXPECT_EQ(RunProgram({(base / "bin/current").string()}).out, "tool\n");
    // equivalent compares device and inode, so a second copy of the file with the same contents
    // would fail.
    EXPECT_TRUE(fs::equivalent(base / "bin/tool", base / "bin/tool-again"));
    // The root of the payload does not change the folder it lands in.
    EXPECT_EQ(ModeOf(into.path()), 0755u);

    EXPECT_NE(r.out.find("installer: The install was successful."), std::string::npos) << r.out;
    bool verbose = std::find(c.options.begin(), c.options.end(), "-verbose") != c.options.end();
    // The tree holds four entries that are not folders: tool, tool-again, current and data.txt.
    // Comparing the two booleans checks both ways: the line appears with -verbose and stays away
    // without it.
    EXPECT_EQ(r.out.find("installer: Extracted 4 files") != std::string::npos, verbose) << r.out;
    if (verbose) {
      EXPECT_NE(r.out.find("Package name is com.example.tool"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Installing at base path " + fs::canonical(base).string()),
                std::string::npos)
          << r.out;
    }
  }
}

TEST_F(InstallerTool, FilesThatLookLikeArchiveHeadersAreInstalledAsTheyAre) {
  // Text that reads as newc and odc headers announcing huge names, in a file of the payload.
  std::string newc = "070701";
  // A newc header is the magic and 13 fields of eight hex digits, 110 characters. Field 11 is the
  // length of the name, here FFFFFFF0, nearly 4 GiB.
  for (int field = 0; field < 13; ++field) newc += field == 11 ? "FFFFFFF0" : "00000000";
  // An odc header has 76 octal characters with the name's length at offset 59 = 6 + 53, here
  // 777777 octal, which is 262,143.
  std::string odc = "070707" + std::string(53, '0') + "777777" + std::string(11, '0');
  std::string text;
  // Each line has 110 + 1 + 76 + 1 = 188 characters, so the file is 376,000 bytes. A reader that
  // searched for magics, or lost its place in the data, would soon take one of them for an entry.
  for (int i = 0; i < 2000; ++i) text += newc + " " + odc + "\n";
  fs::path tree = work / "headers";
  WriteFile(tree / "share/headers.txt", text);
  for (const std::string format : {"odc", "newc"}) {
    SCOPED_TRACE(format);
    TempDir into;
    Parts parts;
    parts.tree = tree;
    parts.format = format;
    RunResult r = RunProgram({kInstaller, "-pkg", Build(parts, format + "-headers.pkg").string(),
                              "-target", into.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(into / "opt/Example/share/headers.txt"), text);
  }
}

TEST_F(InstallerTool, ScriptsRunAroundThePayloadWithTheirArguments) {
  Parts parts;
  parts.scripts = {{"preinstall", LoggingScript("preinstall")},
                   {"postinstall", LoggingScript("postinstall")}};
  fs::path pkg = Build(parts);
  RunResult r = Install(pkg);
  ASSERT_EQ(r.status, 0) << r.err;

  std::string args = pkg.string() + "|" + (target.path() / "opt/Example").string() + "|" +
                     target.path().string() + "|yes";
  // The whole log is compared, so a script that ran twice, in the wrong order or with the payload
  // at the wrong stage would show.
  EXPECT_EQ(ReadFile(target / "install.log"),
            "preinstall absent " + args + "\npostinstall present " + args + "\n");
  auto pre = r.out.find("Running preinstall"), ext = r.out.find("Extracted"),
       post = r.out.find("Running postinstall");
  // Only the last position needs the check against npos. npos is the largest value, so a missing
  // first or second line makes one of the two comparisons below fail.
  ASSERT_NE(post, std::string::npos) << r.out;
  EXPECT_LT(pre, ext);
  EXPECT_LT(ext, post);
}

TEST_F(InstallerTool, FailingScriptStopsWithItsStatusAndLeavesTheOldInstall) {
  // An older version is installed first; a failing script, before or after the move, leaves
  // it exactly as it was (a failing postinstall undoes the move).
  fs::path older = work / "older";
  WriteFile(older / "bin/tool", "#!/bin/sh\necho old\n", true);
  WriteFile(older / "share/old-only.txt", "old\n");
  Parts old;
  old.tree = older;
  fs::path oldPkg = Build(old, "Old.pkg");
  for (const std::string failing : {"preinstall", "postinstall"}) {
    SCOPED_TRACE(failing);
    TempDir into;
    ASSERT_EQ(RunProgram({kInstaller, "-pkg", oldPkg.string(), "-target", into.path().string()}).status, 0);
    const std::string before = Listing(into.path());
    Parts parts;
    parts.scripts = {{"preinstall", LoggingScript("preinstall")},
                     {"postinstall", LoggingScript("postinstall")}};
    parts.scripts[failing] = LoggingScript(failing, "exit 3\n");
    fs::path pkg = Build(parts, failing + ".pkg");
    RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", into.path().string()});
    // The tool passes on the script's own exit status; the refusals tested further down end with
    // 1.
    EXPECT_EQ(r.status, 3);
    const std::string outcome = failing == "preinstall" ? "nothing was installed."
                                                        : "the install location was left as it was";
    EXPECT_NE(r.err.find("installer: The " + failing + " script failed (exit status 3); " + outcome + "\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("The install was successful"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(into / "opt/Example/bin/tool"), "#!/bin/sh\necho old\n");
    // The log is read and then removed, because the scripts write it straight into the target and
    // nothing undoes that; with it the listing could not match `before`.
    std::string log = ReadFile(into / "install.log");
    fs::remove(into / "install.log");
    EXPECT_EQ(Listing(into.path()), before);
    // The postinstall ran with the new payload in place.
    EXPECT_EQ(log.find("postinstall present") != std::string::npos, failing == "postinstall") << log;
  }
}

TEST_F(InstallerTool, ReinstallingReplacesTheInstalledFiles) {
  ASSERT_EQ(Install(Build({})).status, 0);
  fs::path data = target / "opt/Example/share/data.txt";
  // The installed file gets a mode that the package does not have. A replaced file takes the
  // package's 0644 again, whereas a folder that exists keeps its own mode (see
  // ExistingFoldersKeepTheirModeAndOwner).
  fs::permissions(data, fs::perms(0600));
  // StandardTree reuses work/root, so this edit is what the second Build packs.
  WriteFile(work / "root/share/data.txt", "newer data\n");
  RunResult r = Install(Build({}, "Newer.pkg"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(data), "newer data\n");
  EXPECT_EQ(ModeOf(data), 0644u);
  EXPECT_TRUE(fs::is_symlink(target / "opt/Example/bin/current"));
}

TEST_F(InstallerTool, RefusesUnsafeOrWrongPackagesWithoutWritingAnything) {
  WriteFile(outside / "victim", "keep\n");
  const std::string victim = (outside / "victim").string();
  const std::string pre = LoggingScript("preinstall");
  struct Case {
    std::string name;
    std::function<fs::path(InstallerTool&, const fs::path& into)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a xar archive",
       [](InstallerTool& t, const fs::path&) {
         fs::path p = t.work / "plain.pkg";
         MakeCpio(t.StandardTree(), p);
         return p;
       },
       "not a xar archive"},
      {"no Payload",
       [&](InstallerTool& t, const fs::path&) {
         Parts parts;
         parts.payload = false;
         parts.scripts = {{"preinstall", pre}};
         return t.Build(parts, "nopayload.pkg");
       },
       "has no Payload"},
      {"absolute entry",
       [&](InstallerTool& t, const fs::path&) {
         Parts parts;
         parts.names = ".\n./bin\n" + victim + "\n";
         parts.scripts = {{"preinstall", pre}};
         return t.Build(parts, "absolute.pkg");
       },
       "absolute path"},
      {"dot-dot entry",
       [&](InstallerTool& t, const fs::path&) {
         Parts parts;
         parts.names = "./bin\n" + fs::relative(victim, t.StandardTree()).string() + "\n";
         EXPECT_NE(parts.names.find("../"), std::string::npos);
         parts.scripts = {{"preinstall", pre}};
         return t.Build(parts, "dotdot.pkg");
       },
       "\"..\""},
      {"symlink in the payload (absolute)",
       [&](InstallerTool& t, const fs::path&) {
         fs::path tree = t.work / "abs-link-tree";
         fs::create_directories(tree);
         fs::create_symlink(t.outside.path(), tree / "link");
         Parts parts;
         parts.tree = tree;
         parts.names = "link\nlink/victim\n";
         parts.scripts = {{"preinstall", pre}};
         return t.Build(parts, "abslink.pkg");
       },
       "symbolic link \"link\""},
      {"symlink in the payload (relative)",
       [&](InstallerTool& t, const fs::path&) {
         // The link's folder lies four levels below /tmp both here and once installed
         // (TARGET/opt/Example/sub), so the same relative text leads to `outside` in both.
         fs::path tree = t.work / "rel" / "tree";
         fs::create_directories(tree / "sub");
         fs::create_symlink("../../../../" + t.outside.path().filename().string(),
                            tree / "sub/up");
         EXPECT_TRUE(fs::exists(tree / "sub/up/victim"));
         Parts parts;
         parts.tree = tree;
         parts.names = "sub\nsub/up\nsub/up/victim\n";
         parts.scripts = {{"preinstall", pre}};
         return t.Build(parts, "rellink.pkg");
       },
       "symbolic link \"sub/up\""},
      {"symlink already on disk",
       [&](InstallerTool& t, const fs::path& into) {
         fs::create_directories(into / "opt/Example");
         fs::create_symlink(t.outside.path(), into / "opt/Example/share");
         Parts parts;
         parts.scripts = {{"preinstall", pre}};
         return t.Build(parts, "disklink.pkg");
       },
       "symbolic link \"share\""},
      {"product archive",
       [&](InstallerTool& t, const fs::path&) {
         fs::path flat = t.work / "product";
         WriteFile(flat / "Distribution", "<installer-gui-script/>\n");
         WriteFile(flat / "Inner.pkg/PackageInfo", PackageInfo("com.example.inner", "/"));
         MakeCpio(t.StandardTree(), flat / "Inner.pkg/Payload");
         fs::path p = t.work / "product.pkg";
         MakeXar(flat, {"Distribution", "Inner.pkg"}, p);
         return p;
       },
       "refused: the Distribution has no choices-outline"},
      {"damaged payload",
       [&](InstallerTool& t, const fs::path&) {
         fs::path flat = t.work / "damaged";
         WriteFile(flat / "PackageInfo", PackageInfo("com.example.tool", "/opt/Example"));
         MakeCpio(t.StandardTree(), flat / "Payload");
         fs::resize_file(flat / "Payload", fs::file_size(flat / "Payload") / 2);
         fs::path p = t.work / "damaged.pkg";
         MakeXar(flat, {"PackageInfo", "Payload"}, p);
         return p;
       },
       "damaged"},
      {"empty payload",
       [&](InstallerTool& t, const fs::path&) {
         fs::path flat = t.work / "empty";
         WriteFile(flat / "PackageInfo", PackageInfo("com.example.tool", "/opt/Example"));
         WriteFile(flat / "Payload", "");
         fs::path p = t.work / "empty.pkg";
         MakeXar(flat, {"PackageInfo", "Payload"}, p);
         return p;
       },
       "Payload: the archive is empty"},
      {"cpio without its trailer",
       [&](InstallerTool& t, const fs::path&) {
         fs::path flat = t.work / "notrailer";
         WriteFile(flat / "PackageInfo", PackageInfo("com.example.tool", "/opt/Example"));
         MakeCpio(t.StandardTree(), flat / "Payload.gz");
         Shell("gzip -dc " + platform::ShellQuote((flat / "Payload.gz").string()) + " > " + platform::ShellQuote((flat / "cpio").string()));
         std::string cpio = ReadFile(flat / "cpio");
         std::size_t trailer = cpio.rfind("070707");
         EXPECT_NE(cpio.find("TRAILER!!!", trailer), std::string::npos);
         WriteFile(flat / "Payload", cpio.substr(0, trailer));
         fs::path p = t.work / "notrailer.pkg";
         MakeXar(flat, {"PackageInfo", "Payload"}, p);
         return p;
       },
       "Payload: the archive is damaged: it ends before the cpio trailer"},
      {"Payload claiming more than its stream holds",
       [&](InstallerTool& t, const fs::path&) {
         fs::path p = t.Build({}, "claims.pkg");
         ClaimMoreThanStored(p, "Payload", 100000, 1000);
         return p;
       },
       "Payload ends before its declared size (the reader makes no progress)"},
      {"hard link carrying the data of a symbolic link (newc)",
       [&](InstallerTool& t, const fs::path&) {
         Parts parts;
         parts.tree = t.LinkedSymlinkTree();
         parts.format = "newc";
         return t.Build(parts, "hardsym-newc.pkg");
       },
       "hard link \"bin/current-again\" points to \"bin/current\", which is not a regular file"},
      {"hard link to a symbolic link (odc)",
       [&](InstallerTool& t, const fs::path&) {
         Parts parts;
         parts.tree = t.LinkedSymlinkTree();
         return t.Build(parts, "hardsym-odc.pkg");
       },
       "which is not a regular file of the archive"},
      {"damaged payload over an installed copy",
       [&](InstallerTool& t, const fs::path& into) {
         EXPECT_EQ(RunProgram({kInstaller, "-pkg", t.Build({}, "good.pkg").string(), "-target",
                               into.string()}).status, 0);
         fs::path p = t.Build({}, "cut.pkg");
         ClaimMoreThanStored(p, "Payload", 1, 0);
         return p;
       },
       "damaged"},
      {"entry name longer than any file system takes",
       [&](InstallerTool& t, const fs::path&) {
         fs::path flat = t.work / "longname";
         WriteFile(flat / "PackageInfo", PackageInfo("com.example.tool", "/opt/Example"));
         std::string header = "070701";
         for (int field = 0; field < 13; ++field) header += field == 11 ? "FFFFFFF0" : "00000000";
         WriteFile(flat / "Payload", header + std::string(4096, 'a'));
         fs::path p = t.work / "longname.pkg";
         MakeXar(flat, {"PackageInfo", "Payload"}, p);
         return p;
       },
       "an entry's name is longer than 65536 bytes"},
      {"install location leaving the target",
       [&](InstallerTool& t, const fs::path&) {
         Parts parts;
         parts.info = PackageInfo("com.example.tool", "/opt/../../" + t.outside.path().string());
         parts.scripts = {{"preinstall", pre}};
         return t.Build(parts, "location.pkg");
       },
       "install location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    // Payloads that read the victim at build time carry other bytes than the ones on disk,
    // so a write through to it would show.
    WriteFile(outside / "victim", "evil\n");
    fs::path pkg = c.make(*this, into.path());
    WriteFile(outside / "victim", "keep\n");
    std::string before = Listing(into.path()), outsideBefore = Listing(outside.path());
    RunResult r = RunProgram({kInstaller, "-verbose", "-pkg", pkg.string(), "-target", into.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Listing(into.path()), before);
    EXPECT_EQ(Listing(outside.path()), outsideBefore);
    EXPECT_EQ(ReadFile(outside / "victim"), "keep\n");
    EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
  }
}

// Links on the way to the install location (/opt/Example) are followed as if the target
// were the root folder; nothing is ever written outside the target.
TEST_F(InstallerTool, InstallLocationThroughSymbolicLinks) {
  const fs::path pkg = Build({}, "linked-location.pkg");
  const std::string outsideName = outside.path().filename().string();
  struct Case {
    std::string name;
    std::function<void(const fs::path& into)> setup;
    std::string installedAt;  // under the target; empty: refused with `message`
    std::string message;
  };
  // A link's text is resolved with the target as the root. For example opt -> /var/opt puts the
  // files into TARGET/var/opt/Example, and opt -> /tmp/x into TARGET/tmp/x/Example, with the
  // missing folders made on the way.
  const std::vector<Case> cases = {
      {"relative link inside the target",
       [](const fs::path& into) {
         fs::create_directories(into / "var/opt");
         fs::create_symlink("var/opt", into / "opt");
       },
       "var/opt/Example", ""},
      {"absolute link, taken from the target",
       [](const fs::path& into) {
         fs::create_directories(into / "var/opt");
         fs::create_symlink("/var/opt", into / "opt");
       },
       "var/opt/Example", ""},
      {"absolute link naming a folder outside, re-rooted under the target",
       [&](const fs::path& into) { fs::create_symlink(outside.path(), into / "opt"); },
       fs::relative(outside.path() / "Example", "/").string(), ""},
      {"two links and a \"..\" that stays inside",
       [](const fs::path& into) {
         fs::create_directories(into / "var/lib");
         fs::create_directories(into / "srv");
         fs::create_symlink("var/lib/../../srv/here", into / "opt");
         // Resolution takes two links here: opt leads to var/lib/../../srv/here, which is
         // TARGET/srv/here, and that link leads to /srv, taken as TARGET/srv. The files end up in
         // srv/Example.
         fs::create_symlink("/srv", into / "srv/here");
       },
       "srv/Example", ""},
      {"link climbing out of the target with \"..\"",
       [&](const fs::path& into) {
         // opt lies directly in the target, so the first ".." already leaves it.
         fs::create_symlink("../../../../../../../../" + outsideName, into / "opt");
       },
       "", "which leads outside the target"},
      {"link into a missing folder and back up",
       [](const fs::path& into) { fs::create_symlink("new/..", into / "opt"); }, "",
       "which does not exist, and back up"},
      {"loop of two links",
       [](const fs::path& into) {
         fs::create_symlink("b", into / "opt");
         // opt leads to b and b back to /opt, which is opt in the target again; a limit on the
         // number of links ends the walk.
         fs::create_symlink("/opt", into / "b");
       },
       "", "more than 40 symbolic links"},
      {"link to a file",
       [](const fs::path& into) {
         WriteFile(into / "file", "x");
         fs::create_symlink("file", into / "opt");
       },
       "", "which is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    c.setup(into.path());
    const std::string before = Listing(into.path()), outsideBefore = Listing(outside.path());
    RunResult r = RunProgram({kInstaller, "-verbose", "-pkg", pkg.string(), "-target", into.path().string()});
    // Checked for both outcomes: an install that succeeds must leave `outside` alone as well, even
    // where the link names it.
    EXPECT_EQ(Listing(outside.path()), outsideBefore);
    if (c.installedAt.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(Listing(into.path()), before);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path installed = into.path() / c.installedAt;
    EXPECT_EQ(ReadFile(installed / "share/data.txt"), "data\n");
    EXPECT_NE(r.out.find("Installing at base path " + installed.string() + "\n"), std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_symlink(into.path() / "opt")) << "the link itself stays";
  }
}

// Whether a process still runs (a zombie that waits for its parent does not count).
bool Alive(pid_t pid) {
  // On Linux the stat line reads "PID (name) STATE ...". The name may hold spaces and parentheses,
  // so the last ')' is the one that ends it, and the state letter stands two characters further
  // on. Without such a line the process counts as gone.
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

pid_t WaitForPidFile(const fs::path& file) {
  // Two waits, because the shell creates the file for the redirection before echo writes to it.
  // The newline comes last, so once it is there the number is complete. If the text stays empty
  // the result is -1, which is no process.
  testsupport::WaitFor([&] { return fs::exists(file); }, std::chrono::seconds(30));
  std::string text;
  testsupport::WaitFor([&] {
    text = ReadFile(file);
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? -1 : std::stoi(text);
}

// A script that records its own PID and a child's, then never returns.
const std::string kHangingScript =
    "#!/bin/sh\nsleep 1000 &\necho $! > \"$3/child.pid\"\necho $$ > \"$3/script.pid\"\nwait\n";

TEST_F(InstallerTool, ScriptsThatNeverReturnAreStoppedAtTheTimeLimit) {
  struct Case {
    std::string script;
    bool payloadWritten;
  };
  // A postinstall stopped at the limit undoes the move like a failing one.
  for (const Case& c : {Case{"preinstall", false}, Case{"postinstall", false}}) {
    SCOPED_TRACE(c.script);
    TempDir into;
    Parts parts;
    parts.scripts = {{c.script, kHangingScript}};
    fs::path pkg = Build(parts, c.script + "-hangs.pkg");
    RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", into.path().string(),
                              "-script-timeout", "1"});
    // A script that had to be stopped has no exit status to pass on, so the tool ends with its own
    // 1.
    EXPECT_EQ(r.status, 1);
    const std::string outcome = c.script == "preinstall" ? "nothing was installed."
                                                         : "the install location was left as it was";
    EXPECT_NE(r.err.find("installer: The " + c.script +
                         " script did not finish within 1 seconds and was stopped; " + outcome + "\n"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
    EXPECT_EQ(fs::exists(into / "opt/Example/bin/tool"), c.payloadWritten);
    // The script's whole process group is gone, its background child too.
    pid_t script = WaitForPidFile(into / "script.pid"), child = WaitForPidFile(into / "child.pid");
    // These assertions keep -1 away from the kill below; kill(-1) would signal every process that
    // the user may signal.
    ASSERT_GT(script, 0);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(Alive(script));
    EXPECT_FALSE(Alive(child));
    if (Alive(child)) kill(child, SIGKILL);
  }
}

TEST_F(InstallerTool, AStoppedOrKilledRunLeavesNothingBehind) {
  struct Case {
    int signal;
    bool cleansItself;  // else the next run removes what it left
  };
  // SIGTERM can be caught, so the tool tidies up and reports it. SIGKILL cannot: the staging
  // folder stays until the next run removes it.
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(strsignal(c.signal));
    TempDir into;
    ASSERT_EQ(RunProgram({kInstaller, "-pkg", Build({}, "first.pkg").string(), "-target",
                          into.path().string()}).status, 0);
    // The text differs from the packaged "data\n", so it tells the old file from a newly moved
    // one.
    WriteFile(into / "opt/Example/share/data.txt", "installed before\n");
    std::string before = Listing(into.path());
    Parts parts;
    parts.scripts = {{"preinstall", kHangingScript}};
    fs::path pkg = Build(parts, "hangs" + std::to_string(c.signal) + ".pkg");
    pid_t tool = Start({"-pkg", pkg.string(), "-target", into.path().string()});
    // Once the script has written its PID the tool is past the creation of its staging folder and
    // waits for the preinstall, so the signal comes at a known point.
    pid_t script = WaitForPidFile(into / "script.pid"), child = WaitForPidFile(into / "child.pid");
    ASSERT_GT(script, 0);
    kill(tool, c.signal);
    int status = 0;
    waitpid(tool, &status, 0);
    if (c.cleansItself) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      EXPECT_NE(ReadFile(work / "started.err").find("stopped by a signal"), std::string::npos)
          << ReadFile(work / "started.err");
      EXPECT_FALSE(Alive(script));
      EXPECT_FALSE(Alive(child));
    } else {
      // The negative number signals the script's process group, which takes its sleeping child
      // along.
      kill(-script, SIGKILL);  // the killed tool could not end its script
      EXPECT_NE(Listing(into.path() / "opt/Example").find(".installer-stage."), std::string::npos);
    }
    if (Alive(child)) kill(child, SIGKILL);
    // The script wrote these two into the target itself; they have to go before the listings are
    // compared.
    fs::remove(into / "script.pid");
    fs::remove(into / "child.pid");
    EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), "installed before\n");
    if (c.cleansItself) {
      EXPECT_EQ(Listing(into.path()), before);
    }

    RunResult r = RunProgram({kInstaller, "-verbose", "-pkg", Build({}, "again.pkg").string(),
                              "-target", into.path().string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Removed the staging folder") != std::string::npos, !c.cleansItself) << r.out;
    // The listing has to equal `before` although data.txt now holds the packaged text, so the
    // contents are read separately on the next line.
    EXPECT_EQ(Listing(into.path()), before);
    EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), "data\n");
  }
}

TEST_F(InstallerTool, ExistingFoldersKeepTheirModeAndOwner) {
  // The package's share/ is 0777 and its private/ 0700; on disk share/ is 0750 (and, as
  // root, belongs to another user).
  fs::path tree = StandardTree();
  // Build({}) packs this same work/root, so the package carries share/ with 0777.
  fs::permissions(tree / "share", fs::perms(0777));
  fs::path share = target / "opt/Example/share";
  fs::create_directories(share);
  fs::permissions(share, fs::perms(0750));
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(share.c_str(), 65534, 65534), 0);
  }
  RunResult r = Install(Build({}));
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(share.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_EQ(ReadFile(share / "data.txt"), "data\n");
  // private/ did not exist in the target, so it takes the mode from the package.
  EXPECT_EQ(ModeOf(target / "opt/Example/private"), 0700u);
  EXPECT_EQ(Listing(target.path()).find(".installer-stage."), std::string::npos);
}

TEST_F(InstallerTool, RefusesToInstallOntoTheRootVolumeWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  if (RunProgram({"/bin/sh", "-c", "command -v setpriv"}).status != 0) GTEST_SKIP() << "no setpriv";
  // Everything the unprivileged run needs must be readable by it.
  TempDir open;
  // The other user has to get through this folder to reach the tool, the package and the
  // destination, which is why copies of the first two are put here.
  fs::permissions(open.path(), fs::perms(0755));
  fs::copy_file(kInstaller, open / "installer");
  fs::path writable = open / "dest";
  fs::create_directories(writable);
  // Open to everybody, so file permissions cannot stop the run; what stops it has to be the tool's
  // own demand for root with -target /.
  fs::permissions(writable, fs::perms::all);
  Parts parts;
  parts.info = PackageInfo("com.example.tool", writable.string());
  fs::path pkg = open / "Example.pkg";
  fs::copy_file(Build(parts), pkg);
  fs::permissions(pkg, fs::perms(0644));

  RunResult r = RunProgram({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                     (open / "installer").string(), "-verbose", "-pkg", pkg.string(), "-target", "/"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
  EXPECT_EQ(Listing(writable), "");
}

TEST_F(InstallerTool, BadCommandLinesGetTheUsage) {
  fs::path pkg = Build({});
  const std::string p = pkg.string(), t = target.path().string();
  // In order: no options, a missing -target, a missing -pkg, an option without its value, an
  // unknown option, a stray word, and four bad time limits: absent, zero, with a unit, and twenty
  // nines, which is more than 64 bits hold.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-pkg", p},
      {"-target", t},
      {"-pkg", p, "-target"},
      {"-pkg", p, "-target", t, "-force"},
      {"-verbose", "-pkg", p, "-target", t, "extra"},
      {"-pkg", p, "-target", t, "-script-timeout"},
      {"-pkg", p, "-target", t, "-script-timeout", "0"},
      {"-pkg", p, "-target", t, "-script-timeout", "10s"},
      {"-pkg", p, "-target", t, "-script-timeout", "99999999999999999999"},
  };
  for (const auto& line : lines) {
    std::vector<std::string> argv = {kInstaller};
    argv.insert(argv.end(), line.begin(), line.end());
    RunResult r = RunProgram(argv);
    // 2 is kept apart from the 1 of a refused package, so a caller can tell a wrong call from a
    // failed installation.
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(line);
    EXPECT_NE(r.err.find("usage: installer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[-script-timeout <seconds>]"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Listing(target.path()), "");
}


// A digest of everything under `folder` (names, types, contents, link texts), by the same
// shell line that the packages' scripts use, so that a script can report what it saw. The
// staging folder of the run that a script belongs to is left out.
const std::string kStateScript =
    "cd \"$1\" 2>/dev/null || { echo none; exit 0; }; "
    "{ find . -path './.installer-stage.*' -prune -o -printf '%y %p %l\\n' | LC_ALL=C sort; "
    "find . -path './.installer-stage.*' -prune -o -type f -print0 | LC_ALL=C sort -z | "
    "xargs -0r md5sum; } | md5sum";

std::string State(const fs::path& folder) {
  // "state" becomes $0 and the folder $1 of the script. The result is one md5sum line, or "none"
  // when the folder cannot be entered. File contents count here, unlike modes and owners, which
  // the script does not print.
  return RunProgram({"sh", "-c", kStateScript, "state", folder.string()}).out;
}

// A tree of `count` files in four folders whose contents carry `tag`.
fs::path TaggedTree(const fs::path& root, const std::string& tag, int count) {
  // File i goes to folder set(i % 4), so file10 is in set2. Trees with different tags share these
  // names, so one replaces the other file by file, and a larger count adds files.
  for (int i = 0; i < count; ++i)
    WriteFile(root / ("set" + std::to_string(i % 4)) / ("file" + std::to_string(i)),
              tag + " " + std::to_string(i) + "\n");
  return root;
}

// The way to a private mount namespace: root's own, or one with a user namespace.
std::vector<std::string> Unshare() {
  // -m makes the mount namespace. -r maps the caller to root in a new user namespace, without
  // which an ordinary user may not mount.
  return geteuid() == 0 ? std::vector<std::string>{"unshare", "-m"}
                        : std::vector<std::string>{"unshare", "-rm"};
}

bool CanUnshare() { return [] {
  // Tries a real mount instead of looking at permissions, as a system may allow the namespace and
  // still refuse the mount. make-rprivate keeps mounts from spreading to the namespace outside.
  std::vector<std::string> argv = Unshare();
  argv.insert(argv.end(), {"sh", "-c", "mount --make-rprivate / && mount -t tmpfs none /mnt"});
  return RunProgram(argv).status == 0;
}(); }

TEST_F(InstallerTool, AFullFileSystemFailsTheRunAndLeavesTheOldInstall) {
  if (!CanUnshare()) GTEST_SKIP() << "no private mount namespace can be made here, so no small file system";
  // Five files of 10 MB that do not compress, onto a file system of 20 MB; the second
  // package gives its expanded size, the first does not (so its writes fail on the way).
  fs::path big = work / "big";
  fs::create_directories(big / "bin");
  // Data from /dev/urandom does not compress, so the package and the unpacked files are as large
  // as they look: 5 x 10,485,760 = 52,428,800 bytes.
  Shell("for i in 1 2 3 4 5; do head -c 10485760 /dev/urandom > " + platform::ShellQuote((big / "bin").string()) +
        "/part$i; done");
  Parts bigParts;
  bigParts.tree = big;
  fs::path silent = Build(bigParts, "Big.pkg");
  // 51200 KiB x 1024 is the same 52,428,800 bytes, which the refusal of this package has to name.
  bigParts.info = "<?xml version=\"1.0\"?>\n<pkg-info identifier=\"com.example.tool\" "
                  "install-location=\"/opt/Example\">\n<payload numberOfFiles=\"6\" "
                  "installKBytes=\"51200\"/>\n</pkg-info>\n";
  fs::path sized = Build(bigParts, "BigSized.pkg");
  fs::path small = Build({}, "Small.pkg");
  // The tmpfs can be seen inside the namespace alone, so the first install, both failing runs and
  // the state checks happen in one shell there. $1 is the tool, $2 the target, $3 the small
  // package, $4 and $5 the big ones. Exit 99 means no mount, 98 that the first install failed.
  // grep prints a staging folder left over, and the closing true hides its status when it finds
  // none.
  std::vector<std::string> argv = Unshare();
  argv.insert(argv.end(),
              {"sh", "-c",
               "mount --make-rprivate / && mount -t tmpfs -o size=20m none \"$2\" || exit 99\n"
               "\"$1\" -pkg \"$3\" -target \"$2\" >/dev/null || exit 98\n"
               "state() { sh -c \"$STATE\" state \"$2/opt/Example\"; }\n"
               "echo \"before $(state \"$@\")\"\n"
               "for p in \"$4\" \"$5\"; do \"$1\" -pkg \"$p\" -target \"$2\"; echo \"status $?\"; "
               "echo \"after $(state \"$@\")\"; ls -A \"$2/opt\" \"$2/opt/Example\" | grep '^[.]installer'; done\n"
               "true",
               "sh", kInstaller, target.path().string(), small.string(), silent.string(), sized.string()});
  RunResult r = RunProgram(argv, {{"STATE", kStateScript}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string before = r.out.substr(0, r.out.find('\n'));
  ASSERT_EQ(before.rfind("before ", 0), 0u) << r.out;
  // "before " has seven characters; the rest is the md5sum line of the state script.
  const std::string state = before.substr(7);
  // Both runs fail, each leaves the old install as it was and no staging folder.
  EXPECT_EQ(r.out, before + "\nstatus 1\nafter " + state + "\nstatus 1\nafter " + state + "\n");
  // The first big package gives no size, so it fails in the middle of a write; the second is
  // turned down for the size it declares.
  EXPECT_NE(r.err.find("installer: cannot write bin/part"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": No space left on device"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("installer: not enough free space in " + target.path().string() +
                       "/opt/Example: the payload needs 52428800 bytes, the file system has "),
            std::string::npos)
      << r.err;
}

TEST_F(InstallerTool, AnEntryThatCannotBeReplacedUndoesTheWholeMove) {
  Parts oldParts;
  oldParts.tree = TaggedTree(work / "old", "old", 20);
  ASSERT_EQ(Install(Build(oldParts, "Old.pkg")).status, 0);
  const fs::path dest = target / "opt/Example";
  const std::string before = State(dest);
  Parts newParts;
  // The 20 old names come again with other contents, plus four new ones, so undoing has to put old
  // files back and take new ones away.
  newParts.tree = TaggedTree(work / "new", "new", 24);
  fs::path pkg = Build(newParts, "New.pkg");
  // An immutable file where the file system has them, else a read-only bind mount.
  const fs::path stuck = dest / "set2/file10";
  RunResult r;
  // Setting the flag needs privileges and a file system that has it; a failure leads to the mount
  // in the other branch.
  if (RunProgram({"chattr", "+i", stuck.string()}).status == 0) {
    r = Install(pkg);
    // Cleared at once, because an immutable file cannot be deleted and the temporary folder could
    // not be removed.
    Shell("chattr -i " + platform::ShellQuote(stuck.string()));
  } else {
    if (!CanUnshare()) GTEST_SKIP() << "neither chattr +i nor a private mount namespace works here";
    std::vector<std::string> argv = Unshare();
    // The file is mounted on itself and then made read-only, as a bind mount takes the ro option
    // in a second step. A rename over a mount point fails, and exec gives the tool's own status to
    // the test.
    argv.insert(argv.end(), {"sh", "-c",
                             "mount --make-rprivate / && mount --bind \"$2\" \"$2\" && "
                             "mount -o remount,bind,ro \"$2\" || exit 99; exec \"$1\" -pkg \"$3\" -target \"$4\"",
                             "sh", kInstaller, stuck.string(), pkg.string(), target.path().string()});
    r = RunProgram(argv);
  }
  EXPECT_EQ(r.status, 1) << r.err;
  // The reason after the colon is left open, since the two ways of blocking the file may give
  // different errors.
  EXPECT_NE(r.err.find("installer: cannot replace set2/file10: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the install location was left as it was"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("successful"), std::string::npos) << r.out;
  // Equal digests mean that files replaced before the stuck one have their old contents back and
  // that added files are gone.
  EXPECT_EQ(State(dest), before);
  EXPECT_EQ(Listing(target.path() / "opt").find(".installer"), std::string::npos) << Listing(target / "opt");
}

TEST_F(InstallerTool, AKilledRunIsFinishedOrUndoneWholeByTheNextRun) {
  // The old version, the new one (more files, other contents, a postinstall that takes a
  // while) and a third package whose preinstall records what the next run finds, then fails.
  Parts oldParts, newParts, probe;
  oldParts.tree = TaggedTree(work / "old", "old", 1500);
  newParts.tree = TaggedTree(work / "new", "new", 1700);
  newParts.scripts = {{"postinstall", "#!/bin/sh\nsleep 0.3\n"}};
  probe.tree = TaggedTree(work / "probe", "probe", 1);
  // The preinstall runs after the tool has dealt with what the killed run left and before its own
  // payload moves, so `seen` holds the recovered state. Exit 1 keeps the probe from installing
  // anything.
  probe.scripts = {{"preinstall", "#!/bin/sh\nsh -c \"$STATE\" state \"$2\" > \"$3/seen\"\nexit 1\n"}};
  fs::path oldPkg = Build(oldParts, "Old.pkg"), newPkg = Build(newParts, "New.pkg"),
           probePkg = Build(probe, "Probe.pkg");
  // Undisturbed runs give the two states to compare with, and the time over which the kill points
  // are spread.
  std::string oldState, newState;
  double seconds = 0;
  {
    TempDir into;
    ASSERT_EQ(RunProgram({kInstaller, "-pkg", oldPkg.string(), "-target", into.path().string()}).status, 0);
    oldState = State(into / "opt/Example");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunProgram({kInstaller, "-pkg", newPkg.string(), "-target", into.path().string()}).status, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    newState = State(into / "opt/Example");
  }
  ASSERT_NE(oldState, newState);
  int olds = 0, news = 0;
  const int kPoints = 16;
  for (int i = 0; i < kPoints; ++i) {
    SCOPED_TRACE("killed after " + std::to_string(seconds * i / kPoints) + " s");
    TempDir into;
    ASSERT_EQ(RunProgram({kInstaller, "-pkg", oldPkg.string(), "-target", into.path().string()}).status, 0);
    pid_t tool = Start({"-pkg", newPkg.string(), "-target", into.path().string()});
    // The kill comes after i/16 of the measured time: at once for i = 0, and after 15/16 for the
    // last.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * i / kPoints));
    kill(tool, SIGKILL);
    int status = 0;
    waitpid(tool, &status, 0);
    RunResult r = RunProgram({kInstaller, "-pkg", probePkg.string(), "-target", into.path().string()},
                             {{"STATE", kStateScript}});
    // The probe's preinstall exits with 1, and the tool passes that on.
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string seen = ReadFile(into / "seen");
    EXPECT_TRUE(seen == oldState || seen == newState) << "a mix: " << Listing(into / "opt/Example");
    olds += seen == oldState;
    news += seen == newState;
    // Once the next run has gone too, nothing of either run is left beside the files.
    EXPECT_EQ(Listing(into / "opt").find(".installer"), std::string::npos) << r.out << Listing(into / "opt").substr(0, 400);
  }
  // The kill at once must leave the old version; how many runs end as new depends on timing and is
  // not checked. The sum equals kPoints when no run left a mix.
  EXPECT_GT(olds, 0);
  EXPECT_EQ(olds + news, kPoints);
}

TEST_F(InstallerTool, TwoRunsAtOnceEndWithOnePackageWhole) {
  // Each preinstall waits a moment, so that the runs overlap.
  Parts one, two;
  one.tree = TaggedTree(work / "one", "one", 400);
  two.tree = TaggedTree(work / "two", "two", 400);
  one.scripts = two.scripts = {{"preinstall", "#!/bin/sh\nsleep 0.5\n"}};
  fs::path onePkg = Build(one, "One.pkg"), twoPkg = Build(two, "Two.pkg");
  std::string oneState, twoState;
  {
    // Each package is first installed alone, which gives the two digests that a whole result can
    // have.
    TempDir a, b;
    ASSERT_EQ(RunProgram({kInstaller, "-pkg", onePkg.string(), "-target", a.path().string()}).status, 0);
    ASSERT_EQ(RunProgram({kInstaller, "-pkg", twoPkg.string(), "-target", b.path().string()}).status, 0);
    oneState = State(a / "opt/Example");
    twoState = State(b / "opt/Example");
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir into;
    // Both runs are started in the background and then waited for by PID, which collects the two
    // statuses. "$4.1" is the target's path with .1 appended, so the logs lie beside the target
    // and stay out of the digest.
    RunResult r = RunProgram(
        {"sh", "-c",
         "\"$1\" -verbose -pkg \"$2\" -target \"$4\" > \"$4.1\" 2>&1 & p1=$!; "
         "\"$1\" -verbose -pkg \"$3\" -target \"$4\" > \"$4.2\" 2>&1 & p2=$!; "
         "wait $p1; a=$?; wait $p2; b=$?; echo \"$a $b\"",
         "sh", kInstaller, onePkg.string(), twoPkg.string(), into.path().string()});
    EXPECT_EQ(r.out, "0 0\n") << ReadFile(into.path().string() + ".1") << ReadFile(into.path().string() + ".2");
    const std::string out = ReadFile(into.path().string() + ".1") + ReadFile(into.path().string() + ".2");
    // With the half-second preinstalls the runs overlap, so one of them has to report that it
    // waited; either may be the one, hence both logs are searched.
    EXPECT_NE(out.find("installer: Waiting for another installation into " +
                       (into.path() / "opt/Example").string()),
              std::string::npos)
        << out;
    const std::string final = State(into / "opt/Example");
    EXPECT_TRUE(final == oneState || final == twoState) << Listing(into / "opt/Example");
    // The logs lie outside the TempDir, so its removal would not take them.
    fs::remove(into.path().string() + ".1");
    fs::remove(into.path().string() + ".2");
  }
}

TEST_F(InstallerTool, ASecondRunWaitsForTheLockThenRefuses) {
  // A first run that holds the location (its preinstall never returns).
  Parts parts;
  parts.scripts = {{"preinstall", kHangingScript}};
  fs::path hanging = Build(parts, "hangs.pkg");
  pid_t first = Start({"-pkg", hanging.string(), "-target", target.path().string()});
  // The PID file shows that the first run holds the location and is inside its preinstall; without
  // this wait the second run could get there first.
  pid_t script = WaitForPidFile(target / "script.pid");
  ASSERT_GT(script, 0);
  // The wait is 60 s; a stop signal ends it early, as the wizard's quit would.
  RunResult r = RunProgram({"timeout", "--preserve-status", "-s", "TERM", "2", kInstaller, "-verbose", "-pkg",
                            Build({}, "second.pkg").string(), "-target", target.path().string()});
  // --preserve-status returns the installer's own status; timeout would report 124 otherwise.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Waiting for another installation into " + (target / "opt/Example").string()),
            std::string::npos) << r.out;
  EXPECT_NE(r.err.find("stopped by a signal"), std::string::npos) << r.err;
  kill(first, SIGTERM);
  int status = 0;
  waitpid(first, &status, 0);
  pid_t child = WaitForPidFile(target / "child.pid");
  if (child > 0 && Alive(child)) kill(child, SIGKILL);
  // Neither run got to its payload: the first hung in the preinstall, the second was still
  // waiting.
  EXPECT_FALSE(fs::exists(target / "opt/Example/bin/tool"));
}

TEST_F(InstallerTool, RootDoesNotFollowALinkThatAnotherAccountPlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "installing with -target / needs root";
  // In the scratch folder: owned/ belongs to nobody, who made owned/Example a link to a
  // folder that only root may write.
  fs::path owned = work / "owned", rootOnly = work / "root-only";
  fs::create_directories(owned);
  fs::create_directories(rootOnly);
  fs::permissions(work.path(), fs::perms(0755));
  fs::create_symlink(rootOnly, owned / "Example");
  ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  // The link needs lchown, since chown would follow it and hand over root-only/ instead.
  ASSERT_EQ(lchown((owned / "Example").c_str(), 65534, 65534), 0);
  Parts parts;
  parts.info = PackageInfo("com.example.tool", (owned / "Example").string());
  RunResult r = RunProgram({kInstaller, "-pkg", Build(parts).string(), "-target", "/"});
  EXPECT_EQ(r.status, 1);
  // The text is matched around the user's name, which differs between systems; the uid is checked
  // on the next line.
  EXPECT_NE(r.err.find("installer: refused: the install location runs from " + (owned / "Example").string() +
                       ", which user "),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(uid 65534) owns, into /"), std::string::npos) << r.err;
  EXPECT_EQ(Listing(rootOnly), "");
}

// An uncompressed odc archive of `depth` nested folders "d" with a file at the bottom.
std::string DeepArchive(int depth) {
  std::string out, name;
  // Appends one odc entry: header, name with its NUL, data, with no padding between them, as the
  // odc format has none.
  auto entry = [&](const std::string& entryName, unsigned mode, const std::string& data) {
    char header[77];
    // The inode number is the offset of the entry in the archive, held below 0777777 so that it
    // fits six octal digits. The name's size counts its NUL, so for "d" it is 2.
    snprintf(header, sizeof header, "070707%06o%06o%06o%06o%06o%06o%06o%011o%06o%011o", 1u,
             static_cast<unsigned>(out.size() % 0777777), mode, 0u, 0u, 1u, 0u, 0u,
             static_cast<unsigned>(entryName.size() + 1), static_cast<unsigned>(data.size()));
    out += header;
    out += entryName;
    out.push_back('\0');
    out += data;
  };
  // Folders come before what they hold: d, d/d, d/d/d and so on. With a depth of 6000 the last
  // name has 11,999 characters.
  for (int i = 0; i < depth; ++i) {
    name += i ? "/d" : "d";
    entry(name, 040755, "");
  }
  entry(name + "/bottom", 0100644, "deep\n");
  entry("TRAILER!!!", 0, "");
  return out;
}

TEST_F(InstallerTool, ADeepTreeInstallsRelativeToOpenFolders) {
  // Names of nearly 12,000 bytes are far beyond Linux's 4096 for one path, yet below the 65,536
  // that the tool takes for an entry's name. The headers and names of the folders alone come to
  // 36,462,000 bytes.
  const int kDepth = 6000;
  fs::path flat = work / "flat-deep";
  fs::create_directories(flat);
  WriteFile(flat / "PackageInfo", PackageInfo("com.example.deep", "/opt/Deep"));
  WriteFile(flat / "Payload", DeepArchive(kDepth));
  fs::path pkg = work / "Deep.pkg";
  MakeXar(flat, {"PackageInfo", "Payload"}, pkg);
  auto start = std::chrono::steady_clock::now();
  RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", target.path().string()});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 0) << r.err;
  // Loose enough for a loaded machine; a walk from the top for each entry took minutes.
  EXPECT_LT(seconds, 120.0);
  int fd = open((target / "opt/Deep").c_str(), O_RDONLY | O_DIRECTORY);
  // The check walks down one folder at a time because the full path is too long to open. One
  // descriptor is open between steps; a missing folder gives -1 and ends the loop.
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  // Zeroed and longer than the five bytes read, so the text ends in a NUL for the comparison.
  char text[8] = {};
  int file = openat(fd, "bottom", O_RDONLY);
  EXPECT_EQ(read(file, text, sizeof text), 5);
  EXPECT_STREQ(text, "deep\n");
  close(file);
  close(fd);
  Shell("rm -rf " + platform::ShellQuote((target / "opt").string()));
}

TEST_F(InstallerTool, StreamsWhoseChecksumsFailAreRefusedBeforeAnythingMoves) {
  fs::path tree = work / "sums";
  // The text puts "aaaadata" where flipData can find it, at offset 4996 of the file.
  WriteFile(tree / "share/data.txt", std::string(5000, 'a') + "data\n");
  fs::create_symlink("data.txt", tree / "share/link");
  struct Case {
    std::string name, format, compress;
    // Empty for the intact cases, which show that such streams install when nothing is changed.
    std::function<void(std::string&)> damage;
    std::string message;
  };
  // One byte of the stored checksum (or of the data under it) changed.
  auto flipAt = [](long from) {
    // A negative number counts from the end. gzip ends with four bytes of CRC and four of length,
    // so -8 hits the first CRC byte and -4 the first length byte. XOR with 1 changes the byte
    // whatever its value.
    return [from](std::string& bytes) {
      std::size_t at = from < 0 ? bytes.size() - static_cast<std::size_t>(-from)
                                : static_cast<std::size_t>(from);
      bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    };
  };
  // The crc format stores the sum of a file's bytes, and turning an a into a b raises that sum by
  // one. The search works because this case goes through cat, not a compressor.
  auto flipData = [](std::string& bytes) {
    std::size_t at = bytes.find("aaaadata");
    bytes[at] = 'b';
  };
  const Case cases[] = {
      {"gzip CRC", "odc", "gzip -n", flipAt(-8), "the archive is damaged: its gzip checksum (CRC) does not match its data"},
      {"gzip length", "odc", "gzip -n", flipAt(-4), "the archive is damaged: its gzip length check does not match its data"},
      {"bzip2", "odc", "bzip2", flipAt(-6), "the archive is damaged"},
      {"xz", "odc", "xz", flipAt(-13), "the archive is damaged"},
      {"cpio crc", "crc", "cat", flipData, "the archive is damaged: the checksum of entry \"share/data.txt\" does not match its data"},
      {"intact cpio crc", "crc", "cat", nullptr, ""},
      {"intact xz", "newc", "xz", nullptr, ""},
      {"intact bzip2", "odc", "bzip2", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    fs::path flat = work / ("flat-" + c.name);
    fs::create_directories(flat);
    WriteFile(flat / "PackageInfo", PackageInfo("com.example.tool", "/opt/Example"));
    // The sort fixes the order of the entries, so parents precede children and the archive does
    // not depend on the order in which find meets them.
    Shell("cd " + platform::ShellQuote(tree.string()) + " && find . | LC_ALL=C sort | cpio -o -H " + c.format +
          " --quiet | " + c.compress + " > " + platform::ShellQuote((flat / "Payload").string()));
    if (c.damage) {
      std::string bytes = ReadFile(flat / "Payload");
      c.damage(bytes);
      WriteFile(flat / "Payload", bytes);
    }
    fs::path pkg = work / (c.name + ".pkg");
    MakeXar(flat, {"PackageInfo", "Payload"}, pkg);
    RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", into.path().string()});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), std::string(5000, 'a') + "data\n");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("installer: refused: Payload: " + c.message), std::string::npos) << r.err;
    // gzip's checksum comes at the end of the stream, when the files could already have been
    // unpacked, so an empty target shows that nothing was moved before the check.
    EXPECT_EQ(Listing(into.path()), "");
  }
}

// A pbzx stream of `bytes` in chunks of `chunk` bytes, each xz-compressed by the xz tool
// except the one at `storedIndex`, which is stored as it is.
std::string Pbzx(const fs::path& scratch, const std::string& bytes, std::size_t chunk,
                 std::size_t storedIndex) {
  // Eight bytes, highest first: 8192 (0x2000) becomes six zero bytes, 20 and 00.
  auto be64 = [](std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    return out;
  };
  std::string out = "pbzx" + be64(chunk);
  // Pieces have `chunk` bytes except possibly the last, where substr stops at the end of the data.
  for (std::size_t at = 0, index = 0; at < bytes.size(); at += chunk, ++index) {
    std::string piece = bytes.substr(at, chunk);
    std::string packed = piece;
    if (index != storedIndex) {
      WriteFile(scratch / "piece", piece);
      Shell("xz -c " + platform::ShellQuote((scratch / "piece").string()) + " > " +
            platform::ShellQuote((scratch / "piece.xz").string()));
      packed = ReadFile(scratch / "piece.xz");
    }
    // A chunk is its plain size, its packed size and the packed data. For the stored chunk the two
    // sizes are equal.
    out += be64(piece.size()) + be64(packed.size()) + packed;
  }
  return out;
}

TEST_F(InstallerTool, EveryPayloadCompressionAndCpioFormInstallsAndDamageIsToldFromUnsupported) {
  fs::path tree = work / "forms";
  std::string data;
  // The lines make 28,890 bytes, so the archive fills at least four chunks of 8192 and has chunks
  // after the stored one.
  for (int i = 0; i < 3000; ++i) data += "line " + std::to_string(i) + "\n";
  WriteFile(tree / "share/data.txt", data);
  WriteFile(tree / "bin/tool", "#!/bin/sh\necho tool\n", true);
  fs::create_symlink("tool", tree / "bin/current");
  const std::string q = platform::ShellQuote(tree.string());
  auto cpio = [&](const std::string& format) {
    fs::path out = work / ("plain." + format);
    Shell("cd " + q + " && find . | LC_ALL=C sort | cpio -o -H " + format + " --quiet > " +
          platform::ShellQuote(out.string()));
    return ReadFile(out);
  };
  auto through = [&](const std::string& format, const std::string& tool) {
    fs::path out = work / ("packed." + format);
    Shell("cd " + q + " && find . | LC_ALL=C sort | cpio -o -H " + format + " --quiet | " + tool +
          " > " + platform::ShellQuote(out.string()));
    return ReadFile(out);
  };
  auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  // The pbzx stream's first chunk is xz, its second stored, the rest xz again.
  const std::string pbzx = Pbzx(work.path(), cpio("odc"), 8192, 1);
  // Twelve bytes of stream header ("pbzx" and the chunk size) and the chunk's two sizes of eight
  // bytes each, so the data starts at 28.
  const std::size_t firstXz = 12 + 16;  // the first chunk's data
  std::size_t firstEnd = firstXz;       // and its end
  // Reads the packed size, bytes 20 to 27 of the stream, highest byte first, and adds it to the
  // start of the data.
  for (std::size_t i = 0; i < 8; ++i)
    firstEnd += static_cast<std::size_t>(static_cast<unsigned char>(pbzx[12 + 8 + i])) << (8 * (7 - i));
  struct Case {
    std::string name;
    std::string payload;
    std::string message;  // empty: it installs
  };
  // The pbzx cases differ in where the damage sits. Byte 40 of the first xz chunk leaves its magic
  // intact; byte 0 turns FD into DD, so it is no longer xz. A cut 100 bytes short ends inside a
  // chunk, while a cut at firstEnd leaves a whole chunk and the missing cpio trailer gives it
  // away. For the gzipped tar the message shows the first bytes inside the gzip, not gzip's own.
  const Case cases[] = {
      {"none, odc", cpio("odc"), ""},
      {"none, newc", cpio("newc"), ""},
      {"none, crc", cpio("crc"), ""},
      {"gzip, newc", through("newc", "gzip -n"), ""},
      {"bzip2, crc", through("crc", "bzip2"), ""},
      {"xz, odc", through("odc", "xz"), ""},
      {"lzma, newc", through("newc", "xz --format=lzma"), ""},
      {"pbzx, odc", pbzx, ""},
      {"pbzx, newc", Pbzx(work.path(), cpio("newc"), 4096, 0), ""},
      {"damaged lzma", flip(through("odc", "xz --format=lzma"), 40), "the archive is damaged"},
      {"damaged xz chunk of pbzx", flip(pbzx, firstXz + 40), "the archive is damaged"},
      {"pbzx chunk that is not xz", flip(pbzx, firstXz), "the archive is damaged: a chunk of its pbzx stream is neither xz nor stored"},
      {"pbzx cut inside a chunk", pbzx.substr(0, pbzx.size() - 100), "the archive is damaged: its pbzx stream ends inside a chunk"},
      {"pbzx cut after a chunk", pbzx.substr(0, firstEnd), "the archive is damaged: it ends before the cpio trailer"},
      {"unknown magic", "PK\x03\x04" + std::string(200, 'z'), "unsupported compression (50 4b 03 04, \"PK..\")"},
      {"gzip holding a tar", through("ustar", "gzip -n"),
       "unsupported compression (gzip holding something other than a cpio archive: 2e 2f 00 00, \"./..\")"},
      {"binary cpio", cpio("bin"), "unsupported compression ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    fs::path flat = work / ("flat-" + c.name);
    WriteFile(flat / "PackageInfo", PackageInfo("com.example.tool", "/opt/Example"));
    WriteFile(flat / "Payload", c.payload);
    fs::path pkg = work / (c.name + ".pkg");
    MakeXar(flat, {"PackageInfo", "Payload"}, pkg);
    RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", into.path().string()});
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), data);
      EXPECT_EQ(fs::read_symlink(into / "opt/Example/bin/current"), "tool");
      EXPECT_EQ(ModeOf(into / "opt/Example/bin/tool"), 0755u);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("installer: refused: Payload: " + c.message), std::string::npos) << r.err;
    // A refused payload has to be called one thing or the other: a damaged stream must not be
    // reported as unsupported, nor an unknown one as damaged.
    EXPECT_EQ(r.err.find(c.message.starts_with("unsupported") ? "damaged" : "unsupported"), std::string::npos) << r.err;
    EXPECT_EQ(Listing(into.path()), "");
  }
}

// header is the length of the xar header, tocPacked that of the compressed table of contents after
// it; the heap with the file data starts at their sum.
struct XarLayout {
  std::size_t header = 0, tocPacked = 0;
};

XarLayout LayoutOf(const std::string& xar) {
  // Reads n bytes at `at` as one number, highest byte first, as xar stores them: 00 1c gives 28.
  // The header's length is in bytes 4 and 5, the packed table's in bytes 8 to 15.
  auto be = [&](std::size_t at, int n) {
    std::size_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(xar[at + static_cast<std::size_t>(i)]);
    return v;
  };
  return {be(4, 2), be(8, 8)};
}

// Rewrites the xar archive `pkg` so that its table of contents is checked with `algorithm`
// ("none" for no checksum), the header naming it as the format does (a number for none,
// sha1 and md5, the name after the header for the others) and the digest appended to the
// heap.
void SetTocChecksum(const fs::path& pkg, const std::string& algorithm) {
  std::string xar = ReadFile(pkg);
  XarLayout at = LayoutOf(xar);
  std::size_t plainSize = 0;
  // Bytes 16 to 23 hold the unpacked size of the table, which uncompress needs for its buffer.
  for (int i = 0; i < 8; ++i) plainSize = (plainSize << 8) | static_cast<unsigned char>(xar[16 + static_cast<std::size_t>(i)]);
  std::string toc(plainSize, '\0');
  uLongf got = plainSize;
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(toc.data()), &got,
                       reinterpret_cast<const Bytef*>(xar.data() + at.header), at.tocPacked), Z_OK);
  // The heap is kept byte for byte, since the table refers to the files by their offsets in it.
  std::string heap = xar.substr(at.header + at.tocPacked);
  std::size_t start = toc.find("<checksum style="), end = toc.find("</checksum>");
  ASSERT_NE(start, std::string::npos);
  const EVP_MD* md = algorithm == "none" ? nullptr : EVP_get_digestbyname(algorithm.c_str());
  // The digest will be appended to the heap, so its offset is the heap's present size and the
  // offsets of the files stay valid.
  std::string element;
  if (md)
    element = "<checksum style=\"" + algorithm + "\"><offset>" + std::to_string(heap.size()) +
              "</offset><size>" + std::to_string(EVP_MD_get_size(md)) + "</size></checksum>";
  // 11 is the length of "</checksum>", so the whole old element goes; with "none" nothing takes
  // its place.
  toc.replace(start, end + 11 - start, element);
  std::string packed(compressBound(toc.size()), '\0');
  uLongf packedSize = packed.size();
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(toc.data()), toc.size()), Z_OK);
  packed.resize(packedSize);
  std::uint32_t code = algorithm == "none" ? 0 : algorithm == "sha1" ? 1 : algorithm == "md5" ? 2 : 3;
  // Number 3 means that the name follows the header, ended by a NUL and padded to a multiple of
  // four: "sha256" takes 7 bytes and is padded to 8, which makes a header of 36 bytes.
  std::string name = code == 3 ? algorithm + std::string(1, '\0') : "";
  name.resize((name.size() + 3) / 4 * 4, '\0');
  auto be = [](std::uint64_t v, int n) {
    std::string out(static_cast<std::size_t>(n), '\0');
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    return out;
  };
  // The 28 fixed bytes are the magic (4), header length (2), version (2), packed and plain size of
  // the table (8 each) and the checksum number (4).
  std::string out = "xar!" + be(28 + name.size(), 2) + be(1, 2) + be(packed.size(), 8) + be(toc.size(), 8) +
                    be(code, 4) + name + packed + heap;
  if (md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // The digest covers the table as stored, that is, compressed, so it is taken after packing.
    ASSERT_EQ(EVP_Digest(packed.data(), packed.size(), digest, &size, md, nullptr), 1);
    out.append(reinterpret_cast<const char*>(digest), size);
  }
  WriteFile(pkg, out);
}

TEST_F(InstallerTool, TheTableOfContentsIsCheckedWithTheAlgorithmItsHeaderNames) {
  for (std::string algorithm : {"sha1", "md5", "sha256", "sha512", "none"}) {
    SCOPED_TRACE(algorithm);
    fs::path pkg = Build({}, algorithm + ".pkg");
    SetTocChecksum(pkg, algorithm);
    TempDir into;
    RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", into.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), "data\n");
    if (algorithm == "none") continue;
    const std::string intact = ReadFile(pkg);
    const XarLayout at = LayoutOf(intact);
    // A byte of the packed table of contents, then a byte of the stored digest (the last).
    for (std::size_t flip : {at.header + at.tocPacked / 2, intact.size() - 1}) {
      // Starts from the intact bytes again, so each run has one changed byte.
      std::string bytes = intact;
      bytes[flip] = static_cast<char>(bytes[flip] ^ 0x01);
      WriteFile(pkg, bytes);
      TempDir none;
      r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", none.path().string()});
      EXPECT_EQ(r.status, 1);
      // Both places give the same message: a changed table no longer matches the digest, and a
      // changed digest no longer matches the table.
      EXPECT_NE(r.err.find("installer: refused: the table of contents does not match its checksum"),
                std::string::npos) << r.err;
      EXPECT_EQ(Listing(none.path()), "");
    }
  }
  fs::path pkg = Build({}, "unknown-sum.pkg");
  SetTocChecksum(pkg, "sha1");
  std::string bytes = ReadFile(pkg);
  // Bytes 24 to 27 hold the number, highest first; for sha1 it is 1, so changing the last byte
  // makes it 9.
  bytes[27] = 9;  // no algorithm has that number
  WriteFile(pkg, bytes);
  RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", target.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("installer: refused: the table of contents uses an unsupported checksum (number 9)"),
            std::string::npos) << r.err;
}

TEST_F(InstallerTool, AScriptsOutputIsRelayedUpToItsLast64KiB) {
  // 200,000 numbered lines of 7 bytes: only the last 64 KiB of them come through.
  Parts parts;
  // The script writes 200,000 x 7 + 5 bytes; less the 65,536 that are kept, 1,334,469 are left
  // out. "done" goes to stderr and has to come through in order with stdout.
  parts.scripts = {{"postinstall", "#!/bin/sh\nseq -f '%06g' 1 200000\necho done >&2\n"}};
  RunResult r = Install(Build(parts));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string note = "installer: the postinstall script printed ";
  std::size_t at = r.out.find(note);
  ASSERT_NE(at, std::string::npos) << r.out.substr(0, 300);
  // 1,400,005 bytes in all.
  const std::string expected =
      note + "1334469 bytes more than the last 65536 shown here; they were left out\n";
  EXPECT_EQ(r.out.substr(at, expected.size()), expected);
  EXPECT_EQ(r.out.find("000001\n"), std::string::npos);
  EXPECT_NE(r.out.find("199999\n200000\ndone\n"), std::string::npos);
  EXPECT_LT(r.out.size(), 70000u);
}

// Only the script is waited for: a background child that keeps its output open is still
// running when the installer has finished, and what the script printed came through.
TEST_F(InstallerTool, ABackgroundChildThatHoldsTheOutputDoesNotHoldTheRun) {
  Parts parts;
  // The child inherits the script's stdout and stderr and sleeps for 120 seconds. A tool that read
  // the output up to its end would wait for the child to close it.
  parts.scripts = {{"postinstall",
                    "#!/bin/sh\nsleep 120 &\necho $! > \"$3/holder.pid\"\necho started\n"}};
  RunResult r = Install(Build(parts));
  // The leading "0" makes an empty file read as 0, which the assertion below reports; stol on an
  // empty string would throw.
  const pid_t holder = static_cast<pid_t>(std::stol("0" + ReadFile(target / "holder.pid")));
  ASSERT_GT(holder, 0);
  // Signal 0 is not delivered; kill merely reports whether the process exists.
  EXPECT_EQ(::kill(holder, 0), 0);  // still there when the installer returned
  ::kill(holder, SIGKILL);
  EXPECT_EQ(r.status, 0) << r.err;
  // The script's output comes directly before the closing line, so it was relayed before the tool
  // reported success.
  EXPECT_NE(r.out.find("started\ninstaller: The install was successful."), std::string::npos) << r.out;
}

}  // namespace
