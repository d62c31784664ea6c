// The package build tool for makers: its packages read by bsdtar and installed by the
// installer tool.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/Script.h"

namespace {

using namespace testsupport;

// Runs the package builder as a separate process and reads what it wrote with bsdtar, gzip, cpio
// and od before the installer sees it, so the format is judged by independent readers as well as
// by the project's own tool. One test takes a single source tree through five compressions and
// compares the archive, its description and the installed files. The other tells a bad command
// line (status 2) from an input that cannot be used (status 1). What passes between the steps lies
// in temporary folders.
const std::string kInstaller = INSTALLER_PATH;
const std::string kBuilder = PACKAGE_BUILDER_PATH;

TEST(PackageBuilder, ItsPackagesAreReadByBsdtarAndInstalledWithEachCompression) {
  TempDir work;
  fs::path root = work / "root";
  WriteFile(root / "bin/tool", "#!/bin/sh\necho tool\n", true);
  std::string big;
  // Comes to 208,890 bytes: 6 fixed bytes a line and 88,890 digits. A stream cut short would show
  // in the comparison after the install, yet the data stays below one pbzx chunk.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  WriteFile(root / "share/data.txt", big);
  fs::create_symlink("tool", root / "bin/current");
  // Two names of one inode: the link has to survive both the packing and the install, which the
  // inode and link count checks at the end look for.
  fs::create_hard_link(root / "bin/tool", root / "bin/tool-again");
  fs::create_directories(root / "private");
  fs::permissions(root / "private", fs::perms(0700));
  // The log is written through "$3", so finding it in the target later shows both that the script
  // ran and that its third argument was the target folder.
  WriteFile(work / "scripts/postinstall", "#!/bin/sh\necho ran > \"$3/postinstall.log\"\n", true);
  for (std::string compression : {"gzip", "xz", "bzip2", "pbzx", "none"}) {
    SCOPED_TRACE(compression);
    fs::path pkg = work / (compression + ".pkg");
    // The angle brackets in the version must be escaped in PackageInfo, which is XML, and come
    // back unescaped in the -pkginfo output.
    RunResult made = RunProgram({kBuilder, "component", "--root", root.string(), "--identifier", "com.example.tool",
                                 "--version", "1.2 <beta>", "--install-location", "/opt/Example", "--scripts",
                                 (work / "scripts").string(), "--compression", compression, pkg.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult listed = RunProgram({"bsdtar", "-tf", pkg.string()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // An exact comparison, so an extra member or another order fails too.
    EXPECT_EQ(listed.out, "PackageInfo\nPayload\nScripts\n");
    // The payload is stored as its compression made it, owned by root, one inode an entry.
    const std::string q = platform::ShellQuote(pkg.string());
    // pbzx falls through to "cat" together with "none"; its chunks are not plain cpio, so the
    // listing checks below leave it out.
    const std::string unpack = compression == "gzip" ? "gzip -dc" : compression == "xz" ? "xz -dc"
                               : compression == "bzip2" ? "bzip2 -dc" : "cat";
    if (compression == "pbzx") {
      // "pbzx", then the chunk size: 1 MiB.
      RunResult head = RunProgram({"/bin/sh", "-c", "bsdtar -xOf " + q + " Payload | od -An -tx1 -N12"});
      // The size is an eight-byte big-endian number: 0x100000 is 1,048,576.
      EXPECT_EQ(head.out, " 70 62 7a 78 00 00 00 00 00 10 00 00\n");
    }
    if (compression == "none") {
      // A hard-linked file's data is stored once; both names carry its inode number.
      RunResult payload = RunProgram({"bsdtar", "-xOf", pkg.string(), "Payload"});
      // The first and the last occurrence are at the same offset, so there is no second copy of
      // the script's text.
      EXPECT_EQ(payload.out.find("echo tool"), payload.out.rfind("echo tool"));
      RunResult inodes = RunProgram({"/bin/sh", "-c", "bsdtar -xOf " + q + " Payload | cpio -itv --quiet | grep tool"});
      // The 2 is the link count column of cpio's listing, standing before owner and group.
      EXPECT_NE(inodes.out.find("2 root     root"), std::string::npos) << inodes.out;
    }
    // Two pipelines in one shell: the first lists the entries, the second prints the first six
    // bytes of the unpacked stream. Both outputs end up in cpio.out.
    RunResult cpio = RunProgram({"/bin/sh", "-c", "bsdtar -xOf " + q + " Payload | " + unpack +
                                 " | cpio -itv --quiet 2>&1; bsdtar -xOf " + q + " Payload | " + unpack +
                                 " | od -An -c -N6"});
    if (compression != "pbzx") {
      EXPECT_NE(cpio.out.find("root     root"), std::string::npos) << cpio.out;
      EXPECT_NE(cpio.out.find("./share/data.txt"), std::string::npos) << cpio.out;
      // 070707 is the magic of cpio's old portable ASCII format; od -c sets each character in its
      // own column.
      EXPECT_NE(cpio.out.find("0   7   0   7   0   7"), std::string::npos) << cpio.out;
    }
    RunResult info = RunProgram({"bsdtar", "-xOf", pkg.string(), "PackageInfo"});
    EXPECT_NE(info.out.find("version=\"1.2 &lt;beta&gt;\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("<postinstall file=\"./postinstall\"/>"), std::string::npos) << info.out;

    // The stored size depends on the compressor, so it is measured here and not written down;
    // stoull skips the blanks and the newline around wc's number.
    RunResult stored = RunProgram({"/bin/sh", "-c", "bsdtar -xOf " + q + " Payload | wc -c"});
    // Compressed once: the Payload member's bytes lie in the package as they are.
    RunResult member = RunProgram({"bsdtar", "-xOf", pkg.string(), "Payload"});
    // Guards the search below: an empty string is found in any string, so an empty payload would
    // pass it.
    ASSERT_GT(member.out.size(), 100u);
    EXPECT_NE(ReadFile(pkg).find(member.out), std::string::npos);
    RunResult described = RunProgram({kInstaller, "-pkginfo", "-pkg", pkg.string()});
    EXPECT_EQ(described.status, 0) << described.err;
    EXPECT_EQ(described.out, "kind: component package\nidentifier: com.example.tool\nversion: 1.2 <beta>\n"
                             "install location: /opt/Example\npayload: " + compression + ", " +
                             std::to_string(std::stoull(stored.out)) + " bytes\nscripts: yes\n"
                             "signature: unsigned\n");

    // A new target for each compression, so files from an earlier pass cannot satisfy the checks.
    TempDir into;
    RunResult r = RunProgram({kInstaller, "-pkg", pkg.string(), "-target", into.path().string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), big);
    EXPECT_EQ(ModeOf(into / "opt/Example/bin/tool"), 0755u);
    EXPECT_EQ(ModeOf(into / "opt/Example/private"), 0700u);
    EXPECT_EQ(fs::read_symlink(into / "opt/Example/bin/current"), "tool");
    struct stat one, two;
    // lstat looks at the name itself, so a symbolic link put in place of the hard link would show
    // an inode of its own.
    ASSERT_EQ(lstat((into / "opt/Example/bin/tool").c_str(), &one), 0);
    ASSERT_EQ(lstat((into / "opt/Example/bin/tool-again").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
    // Exactly 2 also means that no further name of the inode is left behind.
    EXPECT_EQ(one.st_nlink, 2u);
    EXPECT_EQ(ReadFile(into / "postinstall.log"), "ran\n");
  }
}

TEST(PackageBuilder, BadCommandLinesAndUnreadableRootsFail) {
  TempDir work;
  WriteFile(work / "root/file", "x");
  fs::path out = work / "out.pkg";
  const std::vector<std::string> base = {kBuilder, "component", "--root", (work / "root").string(),
                                         "--identifier", "com.example", "--version", "1",
                                         "--install-location", "/opt/x"};
  // Copies the base for each call, so one case cannot change the next; the extra arguments go
  // last, where the output path belongs.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  // An unknown compression, no output path, a product without components, and --root given twice.
  for (const auto& argv : {with({"--compression", "lz4", out.string()}), with({}),
                           std::vector<std::string>{kBuilder, "product", out.string()},
                           with({"--root", "again", out.string()})}) {
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("usage: package-builder component"), std::string::npos) << r.err;
  }
  // The command line is well formed here and only the folder is missing, hence status 1 and no
  // usage text.
  RunResult r = RunProgram({kBuilder, "component", "--root", (work / "missing").string(), "--identifier", "a",
                            "--version", "1", "--install-location", "/", out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("package-builder: the root " + (work / "missing").string() + " is not a folder"),
            std::string::npos) << r.err;
  // Opening a FIFO for reading waits for a writer, so the entry has to be refused by its type.
  Shell("mkfifo " + platform::ShellQuote((work / "root/fifo").string()));
  r = RunProgram(with({out.string()}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("fifo is not a file, folder or symbolic link"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  // -pkginfo takes the package alone, and checks it as an install does.
  for (const auto& argv : {std::vector<std::string>{kInstaller, "-pkginfo", "-pkg", out.string(), "-target", "/"},
                           std::vector<std::string>{kInstaller, "-pkginfo"}}) {
    // The package does not exist yet at this point, so status 2 shows that the arguments are
    // judged before it is opened.
    r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("installer -pkginfo -pkg <package.pkg>"), std::string::npos) << r.err;
  }
  // The same command now succeeds, so the FIFO was all that stood in its way.
  fs::remove(work / "root/fifo");
  ASSERT_EQ(RunProgram(with({out.string()})).status, 0);
  std::string bytes = ReadFile(out);
  // Xor flips one bit, so the byte differs whatever it was. The basic xar header takes 28 bytes,
  // which puts offset 40 just inside the table.
  bytes[40] = static_cast<char>(bytes[40] ^ 0x01);  // a byte of the table of contents
  WriteFile(out, bytes);
  r = RunProgram({kInstaller, "-pkginfo", "-pkg", out.string()});
  EXPECT_EQ(r.status, 1);
  // No part of the description may be printed before the checksum has been compared.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("installer: refused: the table of contents does not match its checksum"),
            std::string::npos) << r.err;
  // Neither the failed builds nor the refused reading left a temporary file beside the package.
  EXPECT_EQ(Listing(work.path()), "out.pkg\nroot\nroot/file\n");
}

}  // namespace
