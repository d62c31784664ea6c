// Reading a flat component package: a xar archive holding PackageInfo, Payload and,
// optionally, Scripts. The package is read from its file (or, for the fuzzer, from memory)
// as a stream: PackageInfo is the only member held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LibArchive.h"
#include "Signature.h"

namespace installer {

// Upper bound on the size of PackageInfo, the one member read into memory.
inline constexpr std::size_t kMaxPackageInfoBytes = std::size_t{1} << 20;

// Where a package's bytes come from: a file, or bytes in memory when `file` is empty.
struct PackageSource {
  std::filesystem::path file;
  std::string_view bytes;
  // When set, the checksum the table of contents must have (the one whose signature was
  // checked): a package file changed since is refused.
  std::string tocChecksum;
};

struct Package {
  std::string identifier;             // PackageInfo identifier (may be empty)
  std::string version;                // PackageInfo version (may be empty)
  std::string installLocation = "/";  // PackageInfo install-location
  bool hasScripts = false;            // the package has a Scripts member
  std::uint64_t installBytes = 0;     // the payload's expanded size, 0 when not given
  SignedToc toc;                      // the table of contents' checksum and signatures
};

// Reads the package's table of contents and its PackageInfo into *pkg. Answers false with
// *error set when the source is not a xar archive, when it is a product archive (a
// Distribution file with nested packages), when it has no Payload or no PackageInfo, or
// when PackageInfo cannot be read.
// With `product` given, a product archive is no error: its Distribution and the names of
// its component folders ("Name.pkg") go into *product and of *pkg only its table of
// contents (`toc`, which the product's signature covers) is set; *product
// stays as it was for a component package. With `folder` given, the component package in
// that folder of a product archive is read.
struct Product {
  std::string distribution;
  std::vector<std::string> folders;
};
bool ReadPackage(const PackageSource& source, Package* pkg, std::string* error,
                 Product* product = nullptr, const std::string& folder = "");

// Reads the attributes of the root element <pkg-info> of a PackageInfo document into *pkg;
// an absent or empty install-location stays "/"; the installKBytes of its first <payload>
// element gives installBytes. Nothing after that element's start tag is read. Another root element, a malformed one, or an install-location with a
// ".." component is an error.
bool ParsePackageInfo(std::string_view xml, Package* pkg, std::string* error);

// The bytes of one member ("Payload" or "Scripts"), read block by block from the package.
// The member's own checksums from the table of contents are checked when its end is read
// (sha256 and sha512 here, sha1 and md5 by the xar reader): a mismatch is damage.
class MemberStream {
 public:
  MemberStream();
  ~MemberStream();
  // Positions the stream at the start of the member `name`; false with *error otherwise.
  bool Open(const PackageSource& source, const std::string& name, std::string* error);

  // The next block of the member: true with *size 0 at its end; false with *error set when
  // the package is damaged or the reader stops making progress. Holes read as zeros.
  bool Next(const void** data, std::size_t* size, std::string* error);

 private:
  ReadArchive xar_;
  std::string name_;
  std::uint64_t position_ = 0;  // bytes handed out so far
  std::string zeros_;
  std::uint64_t holeEnd_ = 0;  // a hole being filled with zeros ends here
  const char* pending_ = nullptr;  // the block that follows the hole
  std::size_t pendingSize_ = 0;
  PackageSource source_;
  MemberChecksum sums_;
  struct Digest;
  std::unique_ptr<Digest> digest_;  // over the bytes handed out, for the extracted checksum
  bool Hand(const void* data, std::size_t size, std::string* error);
  bool CheckSums(std::string* error);
};

}  // namespace installer
