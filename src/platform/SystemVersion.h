// Stand-in for the operating system version query: three numbers from the kernel's release.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {
struct OperatingSystemVersion {
  int64_t majorVersion = 0;
  int64_t minorVersion = 0;
  int64_t patchVersion = 0;
};
// uname(2) release "6.1.0-13-amd64" gives 6, 1, 0; missing numbers read as 0.
OperatingSystemVersion CurrentOperatingSystemVersion();
// The numbers of one release text: up to three dot-separated numbers at its start.
OperatingSystemVersion ParseKernelRelease(std::string_view release);
}  // namespace platform
