// Arbitrary bytes read as an installer package: the xar reader, PackageInfo and the checks
// of Payload and Scripts. Nothing is written and nothing on disk is looked at.
#include "Archive.h"
#include "Package.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  installer::Package pkg;
  installer::ArchiveSummary summary;
  std::string error;
  if (installer::ReadPackage(bytes, &pkg, &error, std::size_t{1} << 20)) {
    installer::CheckArchive(pkg.payload, std::nullopt, &summary, &error);
    if (pkg.scripts) installer::CheckArchive(*pkg.scripts, std::nullopt, &summary, &error);
  } else {
    // The same bytes as a bare payload.
    installer::CheckArchive(bytes, std::nullopt, &summary, &error);
  }
  return 0;
}
