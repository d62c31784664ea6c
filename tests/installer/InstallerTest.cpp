// The installer tool, run as a program on packages built at test time.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace {

using namespace testsupport;

const std::string kInstaller = INSTALLER_PATH;

// Each script appends one line to $3/install.log: its name, whether the payload is already
// there, its three arguments and whether it runs in the folder that holds it.
std::string LoggingScript(const std::string& name, const std::string& tail = "") {
  return "#!/bin/sh\n"
         "if [ -e \"$2/bin/tool\" ]; then p=present; else p=absent; fi\n"
         "if [ -f ./" + name + " ]; then here=yes; else here=no; fi\n"
         "echo \"" + name + " $p $1|$2|$3|$here\" >> \"$3/install.log\"\n" + tail;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class InstallerTool : public ::testing::Test {
 public:
  struct Parts {
    std::string info = PackageInfo("com.example.tool", "/opt/Example");
    std::string format = "odc";
    std::optional<fs::path> tree;  // default: the standard tree
    std::string names;             // default: everything under the tree
    std::map<std::string, std::string> scripts;
    bool payload = true;
  };

  // bin/tool (0755) with a hard link bin/tool-again, bin/current -> tool, share/data.txt
  // (0644), private/ (0700).
  fs::path StandardTree() {
    fs::path root = work / "root";
    if (!fs::exists(root)) {
      WriteFile(root / "bin/tool", "#!/bin/sh\necho tool\n", fs::perms(0755));
      WriteFile(root / "share/data.txt", "data\n", fs::perms(0644));
      fs::create_symlink("tool", root / "bin/current");
      fs::create_hard_link(root / "bin/tool", root / "bin/tool-again");
      fs::create_directories(root / "private");
      fs::permissions(root / "private", fs::perms(0700));
      fs::permissions(root, fs::perms(0700));
    }
    return root;
  }

  fs::path Build(const Parts& parts, const std::string& name = "Example.pkg") {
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
      for (const auto& [script, text] : parts.scripts) WriteFile(dir / script, text, fs::perms(0644));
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
    EXPECT_TRUE(fs::equivalent(base / "bin/tool", base / "bin/tool-again"));
    // The root of the payload does not change the folder it lands in.
    EXPECT_EQ(ModeOf(into.path()), 0755u);

    EXPECT_NE(r.out.find("installer: The install was successful."), std::string::npos) << r.out;
    bool verbose = std::find(c.options.begin(), c.options.end(), "-verbose") != c.options.end();
    EXPECT_EQ(r.out.find("installer: Extracted 4 files") != std::string::npos, verbose) << r.out;
    if (verbose) {
      EXPECT_NE(r.out.find("Package name is com.example.tool"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Installing at base path " + fs::canonical(base).string()),
                std::string::npos)
          << r.out;
    }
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
  EXPECT_EQ(ReadFile(target / "install.log"),
            "preinstall absent " + args + "\npostinstall present " + args + "\n");
  auto pre = r.out.find("Running preinstall"), ext = r.out.find("Extracted"),
       post = r.out.find("Running postinstall");
  ASSERT_NE(post, std::string::npos) << r.out;
  EXPECT_LT(pre, ext);
  EXPECT_LT(ext, post);
}

TEST_F(InstallerTool, FailingScriptStopsWithItsStatus) {
  struct Case {
    std::string failing;
    int status;
    bool payloadWritten;
  };
  for (const Case& c : {Case{"preinstall", 7, false}, Case{"postinstall", 3, true}}) {
    SCOPED_TRACE(c.failing);
    TempDir into;
    Parts parts;
    parts.scripts = {{"preinstall", LoggingScript("preinstall")},
                     {"postinstall", LoggingScript("postinstall")}};
    parts.scripts[c.failing] = LoggingScript(c.failing, "exit " + std::to_string(c.status) + "\n");
    fs::path pkg = Build(parts, c.failing + ".pkg");
    RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", into.path().string()});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find("The " + c.failing + " script failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("The install was successful"), std::string::npos) << r.out;
    EXPECT_EQ(fs::exists(into / "opt/Example/bin/tool"), c.payloadWritten);
    std::string log = ReadFile(into / "install.log");
    EXPECT_EQ(log.find("postinstall") != std::string::npos, c.payloadWritten) << log;
  }
}

TEST_F(InstallerTool, ReinstallingReplacesTheInstalledFiles) {
  ASSERT_EQ(Install(Build({})).status, 0);
  fs::path data = target / "opt/Example/share/data.txt";
  fs::permissions(data, fs::perms(0600));
  WriteFile(work / "root/share/data.txt", "newer data\n", fs::perms(0644));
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
       "only component packages are installed"},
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

TEST_F(InstallerTool, RefusesToInstallOntoTheRootVolumeWithoutRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  if (RunProgram({"/bin/sh", "-c", "command -v setpriv"}).status != 0) GTEST_SKIP() << "no setpriv";
  // Everything the unprivileged run needs must be readable by it.
  TempDir open;
  fs::permissions(open.path(), fs::perms(0755));
  fs::copy_file(kInstaller, open / "installer");
  fs::path writable = open / "dest";
  fs::create_directories(writable);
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
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-pkg", p},
      {"-target", t},
      {"-pkg", p, "-target"},
      {"-pkg", p, "-target", t, "-force"},
      {"-verbose", "-pkg", p, "-target", t, "extra"},
  };
  for (const auto& line : lines) {
    std::vector<std::string> argv = {kInstaller};
    argv.insert(argv.end(), line.begin(), line.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(line);
    EXPECT_NE(r.err.find("usage: installer"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Listing(target.path()), "");
}

}  // namespace
