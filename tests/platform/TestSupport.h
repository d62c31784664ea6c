// The platform tests' own helper (a minimal Info.plist), beside the shared ones.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "support/Files.h"

namespace testsupport {

// A minimal Info.plist with the given entries (all strings).
inline std::string InfoPlist(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : entries) s += "\t<key>" + k + "</key>\n\t<string>" + v + "</string>\n";
  return s + "</dict>\n</plist>\n";
}

}  // namespace testsupport
