// Signed packages: made by the package build tool with keys and certificates made here by
// openssl (a CA, a signer it certified, an unrelated CA, a signer whose certificate has
// expired, another key), then installed, refused and described by the installer tool.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Package.h"
#include "platform/Script.h"

namespace {

using namespace testsupport;
using platform::ShellQuote;

const std::string kInstaller = INSTALLER_PATH;
const std::string kBuilder = PACKAGE_BUILDER_PATH;

// The subject that the -subj option in SetUp gives the signer's request, in the form the installer
// prints it. The two must be changed together, or the expected messages stop matching.
const char kSigner[] = "O = Example Maker, CN = Example Maker Signing";

// Reads `n` bytes at `at` as a big-endian number: the bytes 00 1c give 0 * 256 + 28 = 28. The cast
// to unsigned char matters, because a byte of 0x80 or more in a signed char would be sign-extended
// and overwrite the higher bits of `v`. `n` may be at most 8, and `at + n` must lie within the
// string.
std::uint64_t Be(const std::string& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// GoogleTest makes a new fixture for each test and runs SetUp on it, so keys, certificates and
// packages are not shared between tests. The helpers build a valid package first and then damage a
// copy of it, which leaves the original usable for the other cases.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path goes into a shell command, so it is quoted; the directory must exist before the
    // `cd`. Both signer.pem (serial 2) and expired.pem (serial 3) are issued from the one request
    // signer.csr, so they carry the same subject and the same key. `openssl ca` makes the second
    // because it takes explicit dates: the end date 2020-02-01 is also the one the -pkginfo test
    // expects. Its policy names organizationName as well as commonName, since `openssl ca` drops
    // subject fields that the policy does not mention.
    const std::string k = ShellQuote((work / "keys").string());
    fs::create_directories(work / "keys");
    // CA-issued signer, a second CA, an expired signer of the first CA, and a stray key.
    Shell("cd " + k + " && "
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Test CA' 2>/dev/null && "
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 30 "
          "  -subj '/CN=Other CA' 2>/dev/null && "
          "openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr "
          "  -subj '/O=Example Maker/CN=Example Maker Signing' 2>/dev/null && "
          "openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 10 -out signer.pem 2>/dev/null && "
          "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\nnew_certs_dir=.\\nserial=serial\\n"
          "default_md=sha256\\npolicy=p\\nunique_subject=no\\n[p]\\norganizationName=optional\\ncommonName=supplied\\n' > ca.cnf && "
          ": > index.txt && echo 03 > serial && "
          "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in signer.csr -out expired.pem "
          "  -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null && "
          "openssl genrsa -out stray.key 2048 2>/dev/null");
    WriteFile(work / "root/bin/tool", "#!/bin/sh\necho tool\n", true);
    // Its 5000 bytes make a payload stored without compression much longer than 600 bytes, so an
    // offset of 600 back from the end of such a package falls inside the payload. The tests also
    // compare this content after an install.
    WriteFile(work / "root/share/data.txt", std::string(5000, 'd'));
  }

  std::string Key(const char* name) const { return (work / "keys" / name).string(); }

  // Writes work/<name>.pkg, so two packages needed at once in a test must have different names.
  // `extra` goes before the output path, which the builder takes as its last argument. A failed
  // build is reported with EXPECT, as ASSERT cannot be used in a function that returns a value;
  // the path is returned even then.
  fs::path Build(const std::string& name, std::vector<std::string> extra) {
    fs::path pkg = work / (name + ".pkg");
    std::vector<std::string> argv = {kBuilder, "component", "--root", (work / "root").string(), "--identifier",
                                     "com.example.tool", "--version", "1", "--install-location", "/opt/Example"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(pkg.string());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return pkg;
  }

  // Key and certificate are chosen separately so that signer.key can be paired with expired.pem,
  // which certifies the same key.
  fs::path Signed(const std::string& name, const char* key = "signer.key", const char* cert = "signer.pem") {
    return Build(name, {"--sign", Key(key), "--certificate", Key(cert)});
  }

  // A copy of `pkg` with the byte at `at` (from the heap's start when `inHeap`) changed.
  fs::path Changed(const fs::path& pkg, const std::string& name, std::size_t at, bool inHeap) {
    std::string b = ReadFile(pkg);
    // The heap starts after the header and the compressed table of contents. The header's length
    // is the 2-byte number at 4 and the table's the 8-byte number at 8: a header of 28 and a table
    // of 1000 put the heap at 1028, so heap offset 1476 is byte 2504 of the file.
    if (inHeap) at += static_cast<std::size_t>(Be(b, 4, 2) + Be(b, 8, 8));
    // Flipping the lowest bit guarantees a different byte whatever was there, and the length of
    // the file stays the same.
    b[at] = static_cast<char>(b[at] ^ 0x01);
    fs::path out = work / (name + ".pkg");
    WriteFile(out, b);
    return out;
  }

  // A copy of `pkg` whose RSA signature is made again by `key` over the same checksum: the
  // certificate in the table of contents is not the signer's.
  fs::path Resigned(const fs::path& pkg, const char* key) {
    std::string b = ReadFile(pkg);
    const std::size_t heap = static_cast<std::size_t>(Be(b, 4, 2) + Be(b, 8, 8));
    // The heap begins with the 20-byte SHA-1 of the table of contents. This digest is what gets
    // signed: pkeyutl is told digest:sha1 and takes its input as already hashed.
    WriteFile(work / "checksum", b.substr(heap, 20));
    Shell("openssl pkeyutl -sign -inkey " + ShellQuote(Key(key)) + " -pkeyopt digest:sha1 -in " +
          ShellQuote((work / "checksum").string()) + " -out " + ShellQuote((work / "signature").string()));
    const std::string sig = ReadFile(work / "signature");
    // A 2048-bit key gives 2048 / 8 = 256 bytes. The replacement must be as long as the signature
    // it overwrites, or the members after it would no longer be at the offsets in the table of
    // contents.
    EXPECT_EQ(sig.size(), 256u);
    b.replace(heap + 20, sig.size(), sig);
    fs::path out = work / "resigned.pkg";
    WriteFile(out, b);
    return out;
  }

  TempDir work;
};

TEST_F(Signatures, EachSignatureStateInstallsOrIsRefusedBeforeAnythingIsWritten) {
  const fs::path good = Signed("good"), expired = Signed("expired", "signer.key", "expired.pem");
  const fs::path unsigned_ = Build("unsigned", {});
  // This package is signed like `good` but its payload is stored as it is, so a changed byte
  // reaches the payload's checksum and does not upset a decompressor first.
  const fs::path plainSigned = Build("plain-signed", {"--compression", "none", "--sign", Key("signer.key"),
                                                      "--certificate", Key("signer.pem")});
  const std::string ca = Key("ca.pem"), otherCa = Key("other-ca.pem");
  // Ends at the opening bracket so that a case can add the exact reason, or use it alone where the
  // reason varies.
  const std::string refused = "installer: refused: the package's signature does not verify (";
  struct Case {
    const char* what;
    fs::path pkg;
    std::vector<std::string> args;
    int status;
    std::string said;  // in the standard output (status 0) or error
  };
  // All packages are built while this table is initialised, before the first install. The offsets
  // follow the layout: 20 + 256 + 1200 passes the checksum and the RSA signature and lands in the
  // CMS signature, while 28 + 40 passes the header and lands in the compressed table of contents.
  // That second case expects the checksum message, not a decompression error, so the checksum has
  // to be compared before the table is used.
  const Case cases[] = {
      {"signer chains to the anchor", good, {"-trust-anchor", ca, "-require-signature"}, 0,
       std::string("installer: the package is signed by ") + kSigner + ", trusted through CN = Test CA\n"},
      {"one of two anchors", good, {"-trust-anchor", otherCa, "-trust-anchor", ca}, 0, "trusted through CN = Test CA"},
      {"no anchor: accepted, said so", good, {}, 0,
       std::string("installer: the package is signed by ") + kSigner +
           "; the signature was not checked against a trust anchor (none was given)\n"},
      {"an anchor it does not chain to", good, {"-trust-anchor", otherCa}, 1,
       refused + "unable to get local issuer certificate)"},
      {"signature required, no anchor", good, {"-require-signature"}, 1,
       refused + "no trust anchor was given to check it against)"},
      {"unsigned, signature required", unsigned_, {"-require-signature", "-trust-anchor", ca}, 1,
       "installer: refused: the package is not signed, and -require-signature asks for a signature"},
      {"unsigned, nothing asked", unsigned_, {}, 0, "The install was successful."},
      {"expired signer against the anchor", expired, {"-trust-anchor", ca}, 1, refused + "certificate has expired)"},
      {"expired signer, no anchor", expired, {}, 0, "the signature was not checked against a trust anchor"},
      // OpenSSL's reason depends on the two keys: "invalid padding", or "data too large for
      // modulus" when the other key's signature is a larger number than the certificate's modulus.
      {"signed by another key than its certificate's", Resigned(good, "stray.key"), {}, 1, refused},
      {"... even with its anchor", Resigned(good, "stray.key"), {"-trust-anchor", ca}, 1, refused},
      // The RSA signature is intact; the CMS one after it is not.
      {"a byte of the CMS signature", Changed(good, "cms", 20 + 256 + 1200, true), {}, 1, refused},
      {"a byte of the table of contents", Changed(good, "toc", 28 + 40, false), {"-trust-anchor", ca}, 1,
       "installer: refused: the table of contents does not match its checksum"},
      // Stored uncompressed, a changed byte of a file is seen by the payload's own checksum alone.
      {"a byte of the payload", Changed(plainSigned, "payload", fs::file_size(plainSigned) - 600, false),
       {"-trust-anchor", ca}, 1, "refused: Payload: the package is damaged: Payload: Sumcheck error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new target for each case, so that files from an earlier successful install cannot satisfy
    // or spoil the checks below.
    TempDir into;
    std::vector<std::string> argv = {kInstaller, "-pkg", c.pkg.string(), "-target", into.path().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::string& where = c.status == 0 ? r.out : r.err;
    EXPECT_NE(where.find(c.said), std::string::npos) << r.out << r.err;
    // The case with a changed CMS byte also expects the bare prefix, so the name of the case is
    // needed to pick the one whose reason is looked at here.
    if (c.said == refused && std::string(c.what).starts_with("signed by another key")) {
      EXPECT_TRUE(where.find("(invalid padding)") != std::string::npos ||
                  where.find("(data too large for modulus)") != std::string::npos) << where;
    }
    if (c.status == 0) {
      EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), std::string(5000, 'd'));
    } else {
      // A refusal must come before the first write: the target has to be empty, without even a
      // directory left in it.
      EXPECT_EQ(Listing(into.path()), "");
    }
  }
}

// -pkginfo describes a package and does not judge it: status 0 is expected even for the signature
// that does not verify and for the expired signer.
TEST_F(Signatures, PkginfoTellsEachStateAndBsdtarListsASignedPackage) {
  const fs::path good = Signed("good"), expired = Signed("expired", "signer.key", "expired.pem");
  struct Case {
    fs::path pkg;
    std::string state;
  };
  const Case cases[] = {
      {Build("unsigned", {}), "unsigned"},
      {expired, std::string("signed by ") + kSigner + " valid until 2020-02-01 00:00:00 UTC"},
      {Resigned(good, "stray.key"), "does not verify: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    RunResult r = RunProgram({kInstaller, "-pkginfo", "-pkg", c.pkg.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // A state that ends in a space is the start of a line whose reason follows, so no line end is
    // asked for. The others must fill the line: "unsigned" has to be followed directly by a
    // newline. The newline in front ties the match to the start of a line.
    EXPECT_NE(r.out.find("\nsignature: " + c.state + (c.state.ends_with(' ') ? "" : "\n")), std::string::npos)
        << r.out;
  }
  RunResult r = RunProgram({kInstaller, "-pkginfo", "-pkg", good.string()});
  // The signer's certificate ends ten days after the test runs, so just the first two digits of
  // the year can be fixed here.
  EXPECT_NE(r.out.find(std::string("\nsignature: signed by ") + kSigner + " valid until 20"), std::string::npos) << r.out;
  RunResult listed = RunProgram({"bsdtar", "-tf", good.string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The exact listing shows that signing adds no member to the archive.
  EXPECT_EQ(listed.out, "PackageInfo\nPayload\n");
  // Without --compression the payload is a gzip stream holding a cpio archive, so standard tools
  // can list it.
  RunResult payload = RunProgram({"/bin/sh", "-c", "bsdtar -xOf " + ShellQuote(good.string()) +
                                                       " Payload | gzip -dc | cpio -it --quiet"});
  EXPECT_NE(payload.out.find("./share/data.txt"), std::string::npos) << payload.out << payload.err;
}

TEST_F(Signatures, TheBuilderRefusesAKeyThatIsNotTheCertificatesAndBadAnchorFiles) {
  fs::path out = work / "x.pkg";
  // The stray key is a valid key, so the refusal can come just from comparing it with the
  // certificate. That gives status 1 and no output file.
  RunResult r = RunProgram({kBuilder, "component", "--root", (work / "root").string(), "--identifier", "a", "--version",
                            "1", "--install-location", "/", "--sign", Key("stray.key"), "--certificate",
                            Key("signer.pem"), out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not belong to the certificate"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  // --sign without --certificate is a mistake in the command line and has its own status, 2.
  r = RunProgram({kBuilder, "component", "--root", (work / "root").string(), "--identifier", "a", "--version", "1",
                  "--install-location", "/", "--sign", Key("signer.key"), out.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  // A trust anchor that holds no certificate refuses the run; nothing is written.
  const fs::path good = Signed("good");
  TempDir into;
  // ca.key is a readable PEM file, but it holds a private key and no certificate. The package
  // itself is good, so the anchor is the sole reason to refuse.
  r = RunProgram({kInstaller, "-pkg", good.string(), "-target", into.path().string(), "-trust-anchor", Key("ca.key")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("installer: the trust anchor " + Key("ca.key") + " holds no PEM certificate"), std::string::npos)
      << r.err;
  EXPECT_EQ(Listing(into.path()), "");
}

// The members' own checksums in the table of contents, sha256 and sha512 as well as sha1.
TEST_F(Signatures, MembersAreCheckedAgainstTheirOwnSha256AndSha512Checksums) {
  // Unsigned, because rewriting the table of contents would break a signature and hide the member
  // checks under test.
  const fs::path plain = Build("plain", {"--compression", "none"});
  // Rewrites the checksums of `member` as `style`, right or with their last digit changed,
  // then the table of contents' own sha1.
  auto restyle = [&](const std::string& member, const std::string& style, bool wrong) {
    // A raw string, so that the backslashes in the regular expressions reach Python unchanged.
    static const char kScript[] = R"PY(
import hashlib, re, struct, sys, zlib
src, dst, member, style, wrong = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] == '1'
b = open(src, 'rb').read()
hs = struct.unpack('>H', b[4:6])[0]
clen = struct.unpack('>Q', b[8:16])[0]
heap = hs + clen
toc = zlib.decompress(b[hs:heap]).decode()
def fix(m):
    f = m.group(0)
    if '<name>%s</name>' % member not in f:
        return f
    off = int(re.search(r'<offset>(\d+)</offset>', f).group(1))
    n = int(re.search(r'<length>(\d+)</length>', f).group(1))
    d = hashlib.new(style, b[heap + off:heap + off + n]).hexdigest()
    if wrong:
        d = d[:-1] + ('0' if d[-1] != '0' else '1')
    return re.sub(r'(<(archived|extracted)-checksum) style="sha1">\w+<', r'\1 style="%s">%s<' % (style, d), f)
toc = re.sub(r'<file id=.*?</file>', fix, toc, flags=re.S).encode()
z = zlib.compress(toc)
open(dst, 'wb').write(b[:8] + struct.pack('>QQ', len(z), len(toc)) + b[24:hs] + z + hashlib.sha1(z).digest() + b[heap + 20:])
)PY";
    // Member, style and rightness are all in the name, as the packages of all cases exist side by
    // side before the first install.
    fs::path out = work / (member + "-" + style + (wrong ? "-wrong" : "") + ".pkg");
    Shell("python3 -c " + ShellQuote(kScript) + " " + ShellQuote(plain.string()) + " " + ShellQuote(out.string()) +
          " " + member + " " + style + " " + (wrong ? "1" : "0"));
    return out;
  };
  struct Case {
    fs::path pkg;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {restyle("Payload", "sha256", false), 0, "The install was successful."},
      {restyle("Payload", "sha512", false), 0, "The install was successful."},
      {restyle("Payload", "sha256", true), 1,
       "installer: refused: Payload: the archive is damaged: Payload does not match its checksum in the table of "
       "contents (sha256)"},
      {restyle("Payload", "sha512", true), 1, "Payload does not match its checksum in the table of contents (sha512)"},
      {restyle("PackageInfo", "sha256", true), 1,
       "installer: refused: the archive is damaged: PackageInfo does not match its checksum in the table of contents "
       "(sha256)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pkg.filename().string());
    TempDir into;
    RunResult r = RunProgram({kInstaller, "-pkg", c.pkg.string(), "-target", into.path().string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.said), std::string::npos) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_EQ(Listing(into.path()), "");
    }
  }
}

// The members are read from the file again after the signature was checked: a table of
// contents other than the checked one (the file changed meanwhile) is refused.
TEST_F(Signatures, MembersAreReadOnlyFromTheTableOfContentsThatWasChecked) {
  // `other` is signed with a different certificate, so its table of contents differs even though
  // the payload comes from the same root.
  const fs::path good = Signed("good"), other = Signed("other", "other-ca.key", "other-ca.pem");
  installer::PackageSource source{good, {}, {}};
  installer::Package pkg;
  std::string error;
  ASSERT_TRUE(installer::ReadPackage(source, &pkg, &error)) << error;
  ASSERT_EQ(pkg.toc.checksum.size(), 20u);
  // From here on, `source` carries the checksum of the table that was read, and Open compares the
  // file with it.
  source.tocChecksum = pkg.toc.checksum;
  installer::MemberStream stream;
  // Opening the unchanged file must succeed first; otherwise the failure below could have a cause
  // other than the swap.
  EXPECT_TRUE(stream.Open(source, "Payload", &error)) << error;
  // The rename puts the other package at the path `source` already holds. It is a well-formed
  // package, so nothing but the checksum comparison can reject it.
  fs::rename(other, good);
  EXPECT_FALSE(stream.Open(source, "Payload", &error));
  EXPECT_EQ(error, "the package changed while it was being installed (its table of contents is not the one that "
                   "was checked)");
}

}  // namespace

TEST_F(Signatures, AProductArchiveIsSignedAndCheckedAsAWhole) {
  // The component is left unsigned: the signature is on the product archive around it, and
  // -require-signature must be satisfied by that one.
  const fs::path component = Build("component", {"--compression", "none"});
  // Wraps the component in a product archive. As in Build, the extra options go before the output
  // path.
  auto product = [&](const std::string& name, std::vector<std::string> extra) {
    fs::path out = work / (name + ".pkg");
    std::vector<std::string> argv = {kBuilder, "product", "--component", component.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out.string());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  };
  const fs::path good = product("product", {"--sign", Key("signer.key"), "--certificate", Key("signer.pem")});
  const fs::path unsigned_ = product("unsigned-product", {});
  RunResult info = RunProgram({kInstaller, "-pkginfo", "-pkg", good.string()});
  EXPECT_NE(info.out.find("kind: product archive\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(std::string("\nsignature: signed by ") + kSigner + " valid until 20"), std::string::npos)
      << info.out;
  const std::string ca = Key("ca.pem");
  struct Case {
    const char* what;
    fs::path pkg;
    int status;
    std::string said;
  };
  // All cases run with both the anchor and -require-signature. The changed byte is counted from
  // the end of the file, where it falls in the component's uncompressed payload, so the error
  // comes from the payload's checksum and not from the signature.
  const Case cases[] = {
      {"signed, chains to the anchor", good, 0, std::string("installer: the package is signed by ") + kSigner},
      {"unsigned", unsigned_, 1, "installer: refused: the package is not signed, and -require-signature asks"},
      // The last bytes of the heap are the component's stored payload.
      {"a byte of the component's payload", Changed(good, "changed-product", fs::file_size(good) - 600, false), 1,
       "Payload: Sumcheck error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir into;
    RunResult r = RunProgram({kInstaller, "-pkg", c.pkg.string(), "-target", into.path().string(), "-trust-anchor",
                              ca, "-require-signature"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.said), std::string::npos) << r.out << r.err;
    if (c.status == 0) {
      // The file arrives at the component's own install location below the target, which shows
      // that the product's component was really installed.
      EXPECT_EQ(ReadFile(into / "opt/Example/share/data.txt"), std::string(5000, 'd'));
    } else {
      EXPECT_EQ(Listing(into.path()), "");
    }
  }
}
