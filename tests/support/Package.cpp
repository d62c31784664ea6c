/*
 * Composes shell command lines that make and alter test packages, and hands them to one helper
 * that fails the test on a nonzero exit status. Paths and member names are shell-quoted before
 * they enter a line, so spaces and quotes reach the tools unchanged. The functions share no state
 * and meet on disk: a caller writes the members into a folder, packs them into a xar file, and may
 * then have that file rewritten in place.
 */
#include "support/Package.h"

#include <gtest/gtest.h>

#include "platform/Process.h"

#include "platform/Script.h"

namespace testsupport {
namespace {

// ASSERT_EQ returns from Run alone, so a caller carries on after a failed command.
void Run(const std::string& command) {
  platform::ProcessRequest request;
  request.argv = {"/bin/sh", "-c", command};
  request.stdinFrom = platform::ProcessInput::kInherit;
  ASSERT_EQ(platform::RunProcess(request).exitCode(), 0) << command;
}

}  // namespace

void MakeCpio(const std::filesystem::path& tree, const std::filesystem::path& out,
              const std::string& format, const std::string& names) {
  // Sorting in the C locale orders the names by byte, the same on machines with different language
  // settings.
  std::string list = names.empty() ? "find . | LC_ALL=C sort" : "printf %s " + platform::ShellQuote(names);
  // The -n flag keeps the time out of the gzip header, so it adds no difference between two runs.
  Run("cd " + platform::ShellQuote(tree.string()) + " && " + list + " | cpio -o -H " + format +
      " --quiet | gzip -n > " + platform::ShellQuote(out.string()));
}

std::string PackageInfo(const std::string& identifier, const std::string& location) {
  std::string attr = location.empty() ? "" : " install-location=\"" + location + "\"";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info format-version=\"2\" identifier=\"" +
         identifier + "\" version=\"1.0\"" + attr + " auth=\"root\">\n</pkg-info>\n";
}

void MakeXar(const std::filesystem::path& folder, const std::vector<std::string>& members,
             const std::filesystem::path& out) {
  std::string cmd = "cd " + platform::ShellQuote(folder.string()) + " && bsdtar --format xar -cf " + platform::ShellQuote(out.string());
  for (const auto& m : members) cmd += " " + platform::ShellQuote(m);
  Run(cmd);
}

// The edited table compresses to another length, so both lengths in the header and the SHA-1 are
// made anew. With extra 5, a size of 100 becomes 105.
void ClaimMoreThanStored(const std::filesystem::path& pkg, const std::string& member, int extra,
                         int padding) {
  // The table of contents is zlib-compressed XML behind a 28-byte header; its SHA-1 opens
  // the heap and the member's stream is the last one there.
  static const char kScript[] = R"PY(
import hashlib, struct, sys, zlib
path, member, extra, padding = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
b = open(path, 'rb').read()
hs = struct.unpack('>H', b[4:6])[0]
clen = struct.unpack('>Q', b[8:16])[0]
toc = zlib.decompress(b[hs:hs + clen]).decode()
def grow(toc, tag, by):
    i = toc.index('<name>%s</name>' % member)
    j = toc.index('<%s>' % tag, i) + len(tag) + 2
    k = toc.index('</%s>' % tag, j)
    return toc[:j] + str(int(toc[j:k]) + by) + toc[k:]
toc = grow(grow(toc, 'size', extra), 'length', padding).encode()
z = zlib.compress(toc)
heap = hashlib.sha1(z).digest() + b[hs + clen + 20:] + bytes(padding)
open(path, 'wb').write(b[:8] + struct.pack('>QQ', len(z), len(toc)) + b[24:hs] + z + heap)
)PY";
  Run("python3 -c " + platform::ShellQuote(kScript) + " " + platform::ShellQuote(pkg.string()) + " " + platform::ShellQuote(member) + " " +
      std::to_string(extra) + " " + std::to_string(padding));
}

}  // namespace testsupport
