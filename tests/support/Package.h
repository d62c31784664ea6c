// Building flat component packages for tests, with the same steps as
// demo/package/make-package.sh: a gzip'd cpio archive made by `find | sort | cpio`, and a
// xar archive of the members made by bsdtar.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A cpio archive, gzip'd, of the names that `find .` lists in `tree` (or of `names`, one a
// line, read from `tree` when given), in the odc or newc form. Fails the calling test when
// a tool fails.
void MakeCpio(const std::filesystem::path& tree, const std::filesystem::path& out,
              const std::string& format = "odc", const std::string& names = "");

// PackageInfo text; an empty location leaves the attribute out.
std::string PackageInfo(const std::string& identifier, const std::string& location);

// A xar archive of the named members of `folder`.
void MakeXar(const std::filesystem::path& folder, const std::vector<std::string>& members,
             const std::filesystem::path& out);

// Rewrites the xar archive `pkg` so that `member` claims `extra` more unpacked bytes than it
// holds, and its stored stream `padding` more bytes, which are appended as zeros.
void ClaimMoreThanStored(const std::filesystem::path& pkg, const std::string& member, int extra,
                         int padding);

}  // namespace testsupport
