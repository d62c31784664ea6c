// Reading a flat component package: a xar archive holding PackageInfo, Payload and,
// optionally, Scripts. Nothing here writes to disk; the tool and the fuzzer share it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace installer {

// Upper bound on the size of one archive member held in memory.
inline constexpr std::size_t kMaxMemberBytes = std::size_t{1} << 31;

struct Package {
  std::string identifier;             // PackageInfo identifier (may be empty)
  std::string version;                // PackageInfo version (may be empty)
  std::string installLocation = "/";  // PackageInfo install-location
  std::string payload;                // the Payload member: a (gzip'd) cpio archive
  std::optional<std::string> scripts; // the Scripts member, when there is one
};

// Reads the package held in `bytes` into *pkg. Answers false with *error set when the
// bytes are not a xar archive, when it is a product archive (a Distribution file with
// nested packages), when it has no Payload or no PackageInfo, when a member is larger than
// maxMemberBytes, or when PackageInfo cannot be read.
bool ReadPackage(std::string_view bytes, Package* pkg, std::string* error,
                 std::size_t maxMemberBytes = kMaxMemberBytes);

// Reads the attributes of the root element <pkg-info> of a PackageInfo document into *pkg;
// an absent or empty install-location stays "/". Another root element, a malformed one, or
// an install-location with a ".." component is an error.
bool ParsePackageInfo(std::string_view xml, Package* pkg, std::string* error);

}  // namespace installer
