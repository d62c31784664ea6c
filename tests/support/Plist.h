// Property list values written short in tests: Dict({{"Key", S("text")}, {"Count", I(3)}}).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/PropertyList.h"

namespace testsupport {

inline platform::PlistValue Dict(
    std::vector<std::pair<std::string, platform::PlistValue>> entries) {
  platform::PlistValue d = platform::PlistValue::Dictionary();
  for (auto& [k, v] : entries) d.set(k, std::move(v));
  return d;
}
inline platform::PlistValue S(const std::string& s) { return platform::PlistValue::String(s); }
inline platform::PlistValue I(int64_t v) { return platform::PlistValue::Integer(v); }

}  // namespace testsupport
