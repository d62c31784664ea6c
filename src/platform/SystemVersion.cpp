#include "platform/SystemVersion.h"

#include <sys/utsname.h>

#include <charconv>

namespace platform {

OperatingSystemVersion ParseKernelRelease(std::string_view release) {
  OperatingSystemVersion v;
  int64_t* parts[] = {&v.majorVersion, &v.minorVersion, &v.patchVersion};
  const char* p = release.data();
  const char* end = p + release.size();
  for (int i = 0; i < 3; ++i) {
    int64_t n = 0;
    auto res = std::from_chars(p, end, n);
    // Stops at the first part that is not a plain number ("-13-amd64", "rc1", a sign).
    if (res.ec != std::errc() || n < 0) break;
    *parts[i] = n;
    p = res.ptr;
    if (p == end || *p != '.') break;
    ++p;
  }
  return v;
}

OperatingSystemVersion CurrentOperatingSystemVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return ParseKernelRelease(u.release);
}

}  // namespace platform
