// Product archives and receipts: packages made by the package build tool, installed,
// checked and removed by the installer tool as a program.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "platform/Script.h"

namespace {

using namespace testsupport;

// Builds component and product packages with the builder, installs them into a temporary target
// and asks the installer to list, verify, forget and uninstall them. The fixture keeps inputs and
// packages in one folder and the installed system in another; several tests chain installer runs,
// so the receipts and staging folders on disk carry the state from one run to the next. Tests of
// failures take a snapshot of the target first and require the same snapshot afterwards. Tests of
// product choices build one product and swap its Distribution for each case.
const std::string kInstaller = INSTALLER_PATH;
const std::string kBuilder = PACKAGE_BUILDER_PATH;

// Works out the expected digests with OpenSSL directly, so that the receipt is compared with a
// value the installer had no part in.
std::string Sha256(const std::string& bytes) {
  // Room for the longest digest OpenSSL has; for SHA-256 the call sets n to 32, which gives 64 hex
  // digits.
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half comes first: 0xa3 becomes "a3".
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 15]);
  }
  return out;
}

// Everything under `folder` with each file's contents, for before/after comparisons.
std::string Snapshot(const fs::path& folder) {
  // The first find gives type, mode, path and link target, the second a checksum for each regular
  // file; times and owners are left out. Sorting in the C locale makes the result independent of
  // directory order, the NUL separators keep odd names whole, and -r stops md5sum from waiting on
  // standard input when there are no files. The word "snapshot" fills $0, so the folder arrives as
  // $1 and needs no quoting.
  return RunProgram({"sh", "-c",
                     "cd \"$1\" && find . -printf '%y %m %p %l\\n' | LC_ALL=C sort && "
                     "find . -type f -print0 | LC_ALL=C sort -z | xargs -0r md5sum",
                     "snapshot", folder.string()})
      .out;
}

// GoogleTest makes a new fixture object for each test, so both folders start empty. In `work` a
// package NAME has its source tree in root-NAME and its scripts in scripts-NAME.
class Packages : public ::testing::Test {
 public:
  // A component package of `files` (path -> contents; a trailing '/' makes a folder),
  // made by the build tool.
  fs::path Component(const std::string& name, const std::string& id, const std::string& version,
                     const std::string& location, const std::map<std::string, std::string>& files,
                     const std::map<std::string, std::string>& scripts = {}) {
    // The tree is not emptied first: a second call with the same name adds to what is there and
    // packs it again. The receipt test relies on this.
    fs::path root = work / ("root-" + name);
    fs::create_directories(root);
    for (const auto& [path, text] : files) {
      // Files under "bin/" are written as executables, the others are not; the modes expected in
      // the receipts follow from this.
      if (path.ends_with('/')) fs::create_directories(root / path);
      else WriteFile(root / path, text, path.starts_with("bin/"));
    }
    std::vector<std::string> argv = {kBuilder, "component", "--root", root.string(), "--identifier", id,
                                     "--version", version, "--install-location", location};
    // Without scripts the option is left out altogether, so the package is built as one that has
    // none.
    if (!scripts.empty()) {
      fs::path dir = work / ("scripts-" + name);
      for (const auto& [script, text] : scripts) WriteFile(dir / script, text, true);
      argv.insert(argv.end(), {"--scripts", dir.string()});
    }
    fs::path pkg = work / name;
    argv.push_back(pkg.string());
    RunResult r = RunProgram(argv);
    // An ASSERT needs a function returning void, so a failed build is only recorded here and the
    // caller carries on with the path.
    EXPECT_EQ(r.status, 0) << r.err;
    return pkg;
  }

  // The components are passed in the order given, and the order of installation is checked against
  // it. The extra options have to come before the output path, which is the last argument.
  fs::path Product(const std::string& name, const std::vector<fs::path>& components,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kBuilder, "product"};
    for (const fs::path& c : components) argv.insert(argv.end(), {"--component", c.string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::path pkg = work / name;
    argv.push_back(pkg.string());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return pkg;
  }

  // The product `pkg` again with another Distribution.
  fs::path WithDistribution(const fs::path& pkg, const std::string& distribution, const std::string& name) {
    // Named after the new package and not emptied, so a caller that uses a name again has to
    // remove this folder in between.
    fs::path flat = work / ("flat-" + name);
    fs::create_directories(flat);
    Shell("bsdtar -xf " + platform::ShellQuote(pkg.string()) + " -C " + platform::ShellQuote(flat.string()));
    WriteFile(flat / "Distribution", distribution);
    std::vector<std::string> members;
    // Only the top-level names are gathered: a component is a folder here and is named once.
    for (const auto& e : fs::directory_iterator(flat)) members.push_back(e.path().filename().string());
    // directory_iterator promises no order, so sorting makes the rebuilt archive the same from run
    // to run.
    std::sort(members.begin(), members.end());
    fs::path out = work / name;
    MakeXar(flat, members, out);
    return out;
  }

  // Takes the arguments by value, since the program's path is put in front of them.
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), kInstaller);
    return RunProgram(args);
  }
  RunResult Install(const fs::path& pkg) { return Run({"-pkg", pkg.string(), "-target", target.path().string()}); }

  // "installer" in this path is the name the tool is started under; a run through a link of
  // another name keeps its receipts elsewhere.
  fs::path Receipt(const std::string& id) { return target / ("var/lib/installer/receipts/" + id + ".plist"); }

  TempDir work, target;
};

// A Distribution with components A and B (in the folders A.pkg and B.pkg), whose choices
// carry `a` and `b` as their extra attributes, and `extra` before the outline.
std::string Distribution(const std::string& a, const std::string& b, const std::string& extra = "",
                         const std::string& bRef = "#B.pkg") {
  // The outline names b inside a group that has no package of its own, so b is reached only by
  // following nested lines, and it stands before a although the pkg-refs have a first. check()
  // returns false: an attribute or a check that did evaluate it would turn a component off or stop
  // the install, which makes it visible whether scripts are run.
  return "<?xml version=\"1.0\"?>\n<installer-gui-script minSpecVersion=\"1\">\n<title>T</title>\n" + extra +
         "<choices-outline>\n  <line choice=\"group\">\n    <line choice=\"b\"/>\n  </line>\n"
         "  <line choice=\"a\"/>\n</choices-outline>\n"
         "<choice id=\"group\" title=\"Group\"/>\n"
         "<choice id=\"a\" " + a + "><pkg-ref id=\"com.example.a\"/></choice>\n"
         "<choice id=\"b\" " + b + "><pkg-ref id=\"com.example.b\"/></choice>\n"
         "<pkg-ref id=\"com.example.a\" version=\"1\">#A.pkg</pkg-ref>\n"
         "<pkg-ref id=\"com.example.b\" version=\"1\">" + bRef + "</pkg-ref>\n"
         "<script>function check() { return false; }</script>\n"
         "</installer-gui-script>\n";
}

TEST_F(Packages, ProductArchivesInstallEachComponentWhereItGoes) {
  // Each postinstall appends its name to one log, so the order shows.
  const std::string post = "#!/bin/sh\necho \"$(basename \"$2\")\" >> \"$3/order.log\"\n";
  fs::path a = Component("A.pkg", "com.example.a", "1.0", "/opt/A", {{"bin/a", "a\n"}}, {{"postinstall", post}});
  // The blank in the name has to be written as %20 in the Distribution's reference while the
  // archive member keeps it as it is.
  fs::path b = Component("B Two.pkg", "com.example.b", "2.0", "/opt/B", {{"share/b.txt", "b\n"}}, {{"postinstall", post}});
  fs::path both = Product("Both.pkg", {a, b}, {"--title", "Example Suite"});
  RunResult listed = RunProgram({"bsdtar", "-tf", both.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "Distribution\nA.pkg\nA.pkg/PackageInfo\nA.pkg/Payload\nA.pkg/Scripts\nB Two.pkg\n"
                        "B Two.pkg/PackageInfo\nB Two.pkg/Payload\nB Two.pkg/Scripts\n");
  RunResult distribution = RunProgram({"bsdtar", "-xOf", both.string(), "Distribution"});
  // The component's only file holds two bytes, yet the size is given as 1 KB and not as 0.
  EXPECT_NE(distribution.out.find("<pkg-ref id=\"com.example.b\" version=\"2.0\" installKBytes=\"1\" "
                                  "onConclusion=\"none\">#B%20Two.pkg</pkg-ref>"),
            std::string::npos) << distribution.out;

  RunResult info = Run({"-pkginfo", "-pkg", both.string()});
  EXPECT_EQ(info.status, 0) << info.err;
  // The compressed size may vary with the compressor, so each one is replaced by N and the rest of
  // the text can be compared exactly.
  const std::regex payload("payload: gzip, [0-9]+ bytes");
  EXPECT_EQ(std::regex_replace(info.out, payload, "payload: gzip, N bytes"),
            "kind: product archive\ntitle: Example Suite\ncomponents: 2\n"
            "component: A.pkg\nidentifier: com.example.a\nversion: 1.0\ninstall location: /opt/A\n"
            "payload: gzip, N bytes\nscripts: yes\n"
            "component: B Two.pkg\nidentifier: com.example.b\nversion: 2.0\ninstall location: /opt/B\n"
            "payload: gzip, N bytes\nscripts: yes\nsignature: unsigned\n");

  RunResult r = Install(both);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(target / "opt/A/bin/a"), "a\n");
  EXPECT_EQ(ReadFile(target / "opt/B/share/b.txt"), "b\n");
  EXPECT_EQ(ReadFile(target / "order.log"), "A\nB\n");
  // Each component gets a receipt of its own; the product gets none.
  EXPECT_EQ(Run({"-pkgs", "-target", target.path().string()}).out, "com.example.a\ncom.example.b\n");

  // One component, its choice's customLocation in place of its own.
  fs::path custom = Product("Custom.pkg", {a}, {"--custom-location", "/srv/Custom"});
  info = Run({"-pkginfo", "-pkg", custom.string()});
  EXPECT_NE(info.out.find("components: 1\ncomponent: A.pkg\nidentifier: com.example.a\nversion: 1.0\n"
                          "install location: /srv/Custom\n"),
            std::string::npos) << info.out;
  // This puts com.example.a in a second place while its receipt for /opt/A is still there.
  r = Install(custom);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(target / "srv/Custom/bin/a"), "a\n");
  // Only the new location is listed: a receipt is named by identifier, so this install replaced
  // the earlier one.
  EXPECT_EQ(Run({"-files", "com.example.a", "-target", target.path().string()}).out,
            "/srv/Custom\n/srv/Custom/bin\n/srv/Custom/bin/a\n");
}

TEST_F(Packages, ChoicesAreFollowedAsTheDistributionSelectsThem) {
  fs::path a = Component("A.pkg", "com.example.a", "1", "/opt/A", {{"a.txt", "a\n"}});
  fs::path b = Component("B.pkg", "com.example.b", "1", "/opt/B", {{"b.txt", "b\n"}});
  // Built once; each case below takes its components and changes only the Distribution.
  fs::path product = Product("P.pkg", {a, b});
  struct Case {
    std::string name, distribution;
    int status;
    std::string installed;  // what lands under opt/, or the message on a refusal
  };
  // In the scripted case check() would give false for a's start_selected and enabled and for b's
  // visible, yet both components land, so true stands in for a call. The absent component is asked
  // for as "#Missing%20One.pkg" and reported as "#Missing One.pkg", which shows that the reference
  // is decoded before the lookup. The entity case never uses its entity: the declaration alone is
  // enough for a refusal.
  const std::vector<Case> cases = {
      {"b not selected", Distribution("", "start_selected=\"false\""), 0, "A\nA/a.txt\n"},
      {"scripted attributes take their defaults",
       Distribution("start_selected=\"check()\" enabled=\"check()\"", "visible=\"check()\" start_selected=\"true\""),
       0, "A\nA/a.txt\nB\nB/b.txt\n"},
      {"a remote component", Distribution("", "", "", "http://example.invalid/B.pkg"), 1,
       "refused: the component \"com.example.b\" is not inside the archive (http://example.invalid/B.pkg)"},
      {"a component the archive lacks", Distribution("", "", "", "#Missing%20One.pkg"), 1,
       "refused: the component \"com.example.b\" (#Missing One.pkg) is not inside the archive"},
      {"no outline", "<installer-gui-script><choice id=\"a\"/></installer-gui-script>", 1,
       "refused: the Distribution has no choices-outline"},
      {"an entity", "<!DOCTYPE x [<!ENTITY e \"#A.pkg\">]><installer-gui-script/>", 1,
       "refused: the Distribution cannot be read: it has a document type declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own target is not used here, so nothing installed by one case is seen by the
    // next.
    TempDir into;
    fs::path pkg = WithDistribution(product, c.distribution, "case.pkg");
    RunResult r = Run({"-pkg", pkg.string(), "-target", into.path().string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(Listing(into / "opt"), c.installed);
    } else {
      EXPECT_NE(r.err.find("installer: " + c.installed), std::string::npos) << r.err;
      // A refusal comes before any writing: not even the receipts folder is made.
      EXPECT_EQ(Listing(into.path()), "");
    }
    // All cases share the name case.pkg, so the unpacked folder has to go before the next one is
    // unpacked.
    fs::remove_all(work / "flat-case.pkg");
  }
  // The other platform's checks are named once and not evaluated.
  TempDir into;
  fs::path checked = WithDistribution(
      product,
      Distribution("", "", "<installation-check script=\"check()\"/>\n<volume-check script=\"check()\">"
                           "<allowed-os-versions><os-version min=\"10.9\"/></allowed-os-versions></volume-check>\n"),
      "checked.pkg");
  // check() returns false, so an evaluated check would have stopped this install; status 0 and
  // both components in place show that it was passed over.
  RunResult r = Run({"-pkg", checked.string(), "-target", into.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // A notice and not an error, so it is looked for on standard output.
  EXPECT_NE(r.out.find("installer: the Distribution's installation-check, volume-check, allowed-os-versions name "
                       "checks of another platform; they are not evaluated here\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(Listing(into / "opt"), "A\nA/a.txt\nB\nB/b.txt\n");
}

TEST_F(Packages, AFailureInTheSecondComponentLeavesBothAsTheyWere) {
  // Gives the failing upgrade something to restore: version 2 changes a.txt, drops old.txt and
  // adds new.txt.
  ASSERT_EQ(Install(Component("A1.pkg", "com.example.a", "1", "/opt/A", {{"a.txt", "one\n"}, {"old.txt", "old\n"}})).status, 0);
  // Taken from the top of the target, so the receipts under var are compared too.
  const std::string before = Snapshot(target.path());
  fs::path a2 = Component("A.pkg", "com.example.a", "2", "/opt/A", {{"a.txt", "two\n"}, {"new.txt", "new\n"}});
  // The script reports whether the first component's new file is already in place and then exits
  // with 7 whatever it found.
  fs::path b = Component("B.pkg", "com.example.b", "1", "/opt/B", {{"b.txt", "b\n"}},
                         {{"postinstall", "#!/bin/sh\ntest -f \"$3/opt/A/new.txt\" && echo saw-a\nexit 7\n"}});
  RunResult r = Install(Product("P.pkg", {a2, b}));
  // The installer passes on the script's own exit status, not a general 1.
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_NE(r.out.find("saw-a"), std::string::npos) << r.out;  // the first had moved in
  EXPECT_NE(r.err.find("installer: The postinstall script failed (exit status 7); the install locations were "
                       "left as they were"),
            std::string::npos) << r.err;
  // Needs a.txt back at "one", old.txt present, new.txt and /opt/B gone, and the receipt of
  // version 1 as it was.
  EXPECT_EQ(Snapshot(target.path()), before);
  // The snapshot could not show a leftover that the first install had already made; this does, and
  // the prefix covers both staging and lock names.
  EXPECT_EQ(Listing(target / "opt").find(".installer"), std::string::npos);
}

TEST_F(Packages, AKilledProductRunIsUndoneWholeByTheNextRun) {
  fs::path a = Component("A.pkg", "com.example.a", "1", "/opt/A", {{"a.txt", "a\n"}});
  // The second component's postinstall kills the run: both components have moved by then.
  fs::path b = Component("B.pkg", "com.example.b", "1", "/opt/B", {{"b.txt", "b\n"}},
                         {{"postinstall", "#!/bin/sh\nkill -KILL $PPID\nsleep 1\n"}});
  // $PPID is the process that started the script, and SIGKILL cannot be caught, so no cleanup of
  // the run's own can take place. Whatever is undone has to be worked out from what lies on disk.
  RunResult r = Install(Product("P.pkg", {a, b}));
  // A program ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  // Together with the staging folder below this pins the state in between: the files are in place
  // but the run was never completed.
  EXPECT_EQ(ReadFile(target / "opt/A/a.txt"), "a\n");
  EXPECT_NE(Listing(target / "opt").find(".installer-stage."), std::string::npos);
  // The next run into /opt finds both staging folders (and the receipts' one) and undoes them.
  r = Install(Component("C.pkg", "com.example.c", "1", "/opt/C", {{"c.txt", "c\n"}}));
  // C shares only the parent folder /opt with A and B, so recovery does not wait for the same
  // package to be installed again.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("installer: Undid the interrupted installation into " + (target / "opt/A").string()),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("installer: Undid the interrupted installation into " + (target / "opt/B").string()),
            std::string::npos) << r.out;
  // The killed run's lock files stay until a run into those locations takes them.
  EXPECT_EQ(Listing(target / "opt"), ".installer-lock.A\n.installer-lock.B\nC\nC/c.txt\n");
  // The undone components must not count as installed, although their files had been moved in.
  EXPECT_EQ(Run({"-pkgs", "-target", target.path().string()}).out, "com.example.c\n");
  EXPECT_EQ(Listing(target / "var/lib/installer/receipts"), "com.example.c.plist\n");
}

TEST_F(Packages, AReceiptListsWhatWasInstalledAndVerifyAndUninstallFollowIt) {
  fs::path pkg = Component("Tool.pkg", "com.example.tool", "1.5", "/opt/Example",
                           {{"bin/tool", "#!/bin/sh\n"}, {"share/data.txt", "data\n"}, {"share/doc/readme", "read\n"},
                            {"empty/", ""}});
  // Component() makes only files and folders, so the link is added to the tree it left behind. The
  // next call has the same name and no files: it packs that tree again, link included, over the
  // first package.
  fs::create_symlink("tool", work / "root-Tool.pkg/bin/current");
  pkg = Component("Tool.pkg", "com.example.tool", "1.5", "/opt/Example", {});
  fs::create_directories(target / "opt");  // there before: not the package's
  RunResult r = Install(pkg);
  ASSERT_EQ(r.status, 0) << r.err;

  // The receipt, read as a property list.
  const fs::path receipt = Receipt("com.example.tool");
  EXPECT_EQ(ModeOf(receipt), 0644u);
  for (const char* folder : {"var", "var/lib", "var/lib/installer", "var/lib/installer/receipts"})
    EXPECT_EQ(ModeOf(target / folder), 0755u) << folder;
  const std::string xml = ReadFile(receipt);
  // Starts as null so that a failed parse is caught by the assertion and not read as a document.
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr) << xml;
  // A missing key or a value of another type gives "(none)", which then shows up in the
  // comparison. libplist hands out an allocated string, so it is copied and freed.
  auto text = [](plist_t dict, const char* key) {
    char* v = nullptr;
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::string("(none)");
    plist_get_string_val(node, &v);
    std::string out = v ? v : "";
    free(v);
    return out;
  };
  EXPECT_EQ(text(root, "identifier"), "com.example.tool");
  EXPECT_EQ(text(root, "version"), "1.5");
  EXPECT_EQ(text(root, "install-location"), "/opt/Example");
  // Only the type is compared, as the date differs with each run.
  EXPECT_EQ(plist_get_node_type(plist_dict_get_item(root, "install-date")), PLIST_DATE);
  plist_t entries = plist_dict_get_item(root, "entries");
  ASSERT_EQ(plist_get_node_type(entries), PLIST_ARRAY);
  std::string seen;
  // Turns each entry into a line of text, so one comparison covers order, types and values. Only
  // entries with a size get a size and a digest: "#!/bin/sh" with its newline gives "bin/tool file
  // 0755 10" and then the hash.
  for (uint32_t i = 0; i < plist_array_get_size(entries); ++i) {
    plist_t e = plist_array_get_item(entries, i);
    seen += text(e, "path") + " " + text(e, "type") + " " + text(e, "mode");
    if (plist_t size = plist_dict_get_item(e, "size")) {
      uint64_t n = 0;
      plist_get_uint_val(size, &n);
      seen += " " + std::to_string(n) + " " + text(e, "sha256");
    }
    if (text(e, "type") == "link") seen += " -> " + text(e, "target");
    seen += "\n";
  }
  // The array and its entries belong to the root node and go with it, so nothing of them may be
  // used after this.
  plist_free(root);
  // "." stands for the install location itself, and modes are kept as octal text. The nine entries
  // are the nine that -verify counts below.
  EXPECT_EQ(seen, ". folder 0755\nbin folder 0755\nbin/current link 0777 -> tool\nbin/tool file 0755 10 " +
                      Sha256("#!/bin/sh\n") + "\nempty folder 0755\nshare folder 0755\nshare/data.txt file 0644 5 " +
                      Sha256("data\n") + "\nshare/doc folder 0755\nshare/doc/readme file 0644 5 " + Sha256("read\n") + "\n");

  const std::string t = target.path().string();
  EXPECT_EQ(Run({"-pkgs", "-target", t}).out, "com.example.tool\n");
  // The same nine entries, with the install location put before each path and standing alone for
  // ".".
  EXPECT_EQ(Run({"-files", "com.example.tool", "-target", t}).out,
            "/opt/Example\n/opt/Example/bin\n/opt/Example/bin/current\n/opt/Example/bin/tool\n/opt/Example/empty\n"
            "/opt/Example/share\n/opt/Example/share/data.txt\n/opt/Example/share/doc\n/opt/Example/share/doc/readme\n");
  r = Run({"-verify", "com.example.tool", "-target", t});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "installer: com.example.tool: all 9 entries are as they were installed\n");

  // "mine" is as long as "data", so the size still fits and only the digest can tell the change.
  WriteFile(target / "opt/Example/share/data.txt", "mine\n");
  fs::remove(target / "opt/Example/bin/tool");
  // A file the receipt does not know: -verify says nothing of it, but it keeps its folder from
  // being removed.
  WriteFile(target / "opt/Example/share/doc/notes", "added by hand\n");
  r = Run({"-verify", "com.example.tool", "-target", t});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "/opt/Example/bin/tool: missing\n/opt/Example/share/data.txt: changed (contents)\n"
                   "installer: com.example.tool: 1 changed, 1 missing of 9 entries\n");

  // The changed file stays and is named, so do the folders that still hold something.
  r = Run({"-uninstall", "com.example.tool", "-target", t});
  // Keeping a changed file is not a failure, so the status is still 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("installer: kept /opt/Example/share/data.txt: changed (contents) since it was installed"),
            std::string::npos) << r.out;
  // bin, its link, empty and readme are gone. share stays for data.txt and doc for notes, and opt
  // was never an entry of the package.
  EXPECT_EQ(Listing(target.path()),
            "opt\nopt/Example\nopt/Example/share\nopt/Example/share/data.txt\nopt/Example/share/doc\n"
            "opt/Example/share/doc/notes\nvar\nvar/lib\nvar/lib/installer\nvar/lib/installer/receipts\n");
  // The receipt goes even though a file was kept, so a second command on this identifier finds
  // nothing to work from.
  EXPECT_EQ(Run({"-pkgs", "-target", t}).out, "");
  r = Run({"-verify", "com.example.tool", "-target", t});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("installer: no receipt of com.example.tool in " + t + "/var/lib/installer/receipts"),
            std::string::npos) << r.err;

  // A fresh install with nothing in the way removes everything again, its folders too.
  fs::remove_all(target / "opt/Example");
  ASSERT_EQ(Install(pkg).status, 0);
  r = Run({"-uninstall", "com.example.tool", "-target", t});
  EXPECT_EQ(r.status, 0) << r.err;
  // opt itself remains, as it was there before the package, and holds no lock or staging folder.
  EXPECT_EQ(Listing(target / "opt"), "");
  // The receipts folder is named as the tool was started.
  fs::create_symlink(kInstaller, work / "pkgtool");
  // Started through the link, the tool goes by the name pkgtool, so the receipt lands under
  // var/lib/pkgtool.
  ASSERT_EQ(RunProgram({(work / "pkgtool").string(), "-pkg", pkg.string(), "-target", t}).status, 0);
  EXPECT_TRUE(fs::is_regular_file(target / "var/lib/pkgtool/receipts/com.example.tool.plist"));
  EXPECT_EQ(RunProgram({(work / "pkgtool").string(), "-forget", "com.example.tool", "-target", t}).status, 0);
  EXPECT_FALSE(fs::exists(target / "var/lib/pkgtool/receipts/com.example.tool.plist"));
  EXPECT_EQ(ReadFile(target / "opt/Example/share/data.txt"), "data\n");  // forgetting leaves the files
}

TEST_F(Packages, AnUpgradeRemovesWhatTheNewVersionNoLongerHas) {
  // Version 2 lacks everything under old and edited. The nested old/deep tests that folders are
  // removed from the inside out, and edited/mine.txt is changed before the upgrade to test the
  // exception.
  fs::path v1 = Component("V1.pkg", "com.example.tool", "1", "/opt/Example",
                          {{"bin/tool", "1\n"}, {"old/gone.txt", "gone\n"}, {"old/deep/gone.txt", "gone\n"},
                           {"edited/mine.txt", "v1\n"}});
  fs::path v2 = Component("V2.pkg", "com.example.tool", "2", "/opt/Example", {{"bin/tool", "2\n"}, {"bin/new", "n\n"}});
  ASSERT_EQ(Install(v1).status, 0);
  WriteFile(target / "opt/Example/edited/mine.txt", "changed by hand\n");
  RunResult r = Install(v2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("installer: kept edited/mine.txt of the version installed before: changed (contents) since "
                       "it was installed"),
            std::string::npos) << r.out;
  // edited survives only because the changed file is still in it; old and old/deep were emptied
  // and went.
  EXPECT_EQ(Listing(target / "opt/Example"), "bin\nbin/new\nbin/tool\nedited\nedited/mine.txt\n");
  // The kept file is in no receipt any more, so it now belongs to the user and not to the package.
  EXPECT_EQ(Run({"-files", "com.example.tool", "-target", target.path().string()}).out,
            "/opt/Example\n/opt/Example/bin\n/opt/Example/bin/new\n/opt/Example/bin/tool\n");
  // Searches the raw text, so it needs key and value to stand next to each other with nothing
  // between them.
  EXPECT_NE(ReadFile(Receipt("com.example.tool")).find("<key>version</key><string>2</string>"), std::string::npos);
}

TEST_F(Packages, IdentifiersThatCannotNameAReceiptAreRefused) {
  const std::string t = target.path().string();
  // The identifier becomes a file name in the receipts folder, so a slash, a leading dot, two dots
  // in a row and an empty name are refused. "a..b" is refused too, although it names no other
  // folder.
  for (const std::string id : {"../../etc/passwd", "a/b", ".hidden", "..", "a..b", ""}) {
    SCOPED_TRACE(id);
    for (const char* command : {"-files", "-verify", "-forget", "-uninstall"}) {
      RunResult r = Run({command, id, "-target", t});
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_NE(r.err.find("installer: refused: \"" + id + "\" is not a package identifier"), std::string::npos) << r.err;
    }
  }
  // The same rule where the identifier comes from the package and not from the command line, with
  // a message of its own.
  RunResult r = Install(Component("Bad.pkg", "../escape", "1", "/opt/Bad", {{"f", "x"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("installer: refused: the package identifier \"../escape\" cannot name a receipt"),
            std::string::npos) << r.err;
  // The name is checked before anything is written, so neither the files nor the receipts folder
  // appear.
  EXPECT_EQ(Listing(target.path()), "");
  // A target without a receipts folder is one with no packages, not an error.
  EXPECT_EQ(Run({"-pkgs", "-target", t}).status, 0);
}

// The way to a private mount namespace: root's own, or one with a user namespace.
std::vector<std::string> Unshare() {
  // Mounting needs root's rights. With -r the user is mapped to root in a new user namespace,
  // which gives those rights over the new mount namespace only.
  return geteuid() == 0 ? std::vector<std::string>{"unshare", "-m"} : std::vector<std::string>{"unshare", "-rm"};
}

TEST_F(Packages, AnUninstallThatCannotFinishPutsEverythingBack) {
  std::map<std::string, std::string> files;
  // Spreads six files over three folders: set0 gets f0 and f3, set1 f1 and f4, set2 f2 and f5. The
  // folder that fails is thus neither the first nor the last in name order.
  for (int i = 0; i < 6; ++i) files["set" + std::to_string(i % 3) + "/f" + std::to_string(i)] = std::to_string(i);
  ASSERT_EQ(Install(Component("T.pkg", "com.example.tool", "1", "/opt/Example", files)).status, 0);
  const std::string before = Snapshot(target.path());
  // set1 read-only (a bind mount), so that its files cannot go: the others went before it.
  std::vector<std::string> argv = Unshare();
  // Making the mounts private keeps them from spreading to the rest of the system. The folder is
  // then bound onto itself and remounted, as a bind mount is made read-only in a second step. A
  // failure anywhere in the chain exits with 99; otherwise exec replaces the shell, so the status
  // seen is the installer's.
  argv.insert(argv.end(), {"sh", "-c",
                           "mount --make-rprivate / && mount --bind \"$2\" \"$2\" && "
                           "mount -o remount,bind,ro \"$2\" || exit 99; exec \"$1\" -uninstall com.example.tool -target \"$3\"",
                           "sh", kInstaller, (target / "opt/Example/set1").string(), target.path().string()});
  RunResult r = RunProgram(argv);
  // 99 comes from the mount steps and not from the uninstall, so it says that the test cannot be
  // made here, not that it failed.
  if (r.status == 99) GTEST_SKIP() << "no private mount namespace can be made here";
  EXPECT_EQ(r.status, 1) << r.err;
  // Stops at the folder, so the check holds whichever of f1 and f4 is tried first.
  EXPECT_NE(r.err.find("installer: cannot remove set1/"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; nothing was removed"), std::string::npos) << r.err;
  // Read outside the namespace, where the read-only mount does not exist. The files already
  // removed must be back with their modes and contents, and the receipt with them.
  EXPECT_EQ(Snapshot(target.path()), before);
}

}  // namespace
