// Property lists of up to 1 MiB (scripts/fuzz.sh sets -max_len), enough to carry nesting
// far deeper than the bound: whatever the nesting check makes of the markup in front (the
// seeds lost-quote.xml and single-quote.xml), nothing recurses past the bound, and what the
// reader accepts is never deeper than it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PlistNesting.h"
#include "platform/PropertyList.h"

namespace {

int Depth(const platform::PlistValue& v) {
  int deepest = 0;
  for (const auto& item : v.items()) {
    const int d = Depth(item);
    if (d > deepest) deepest = d;
  }
  for (const auto& entry : v.entries()) {
    const int d = Depth(entry.second);
    if (d > deepest) deepest = d;
  }
  const bool container = v.isDictionary() || v.isArray();
  return deepest + (container ? 1 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A list within a bound is within every larger one.
  const bool within8 = platform::PropertyListNestingWithin(bytes, 8);
  const bool within = platform::PropertyListNestingWithin(bytes);
  if (within8 && !within) __builtin_trap();

  const auto value = platform::ParsePropertyList(bytes);
  if (!value) return 0;
  if (!within) __builtin_trap();  // the reader let through what the check refused
  const int depth = Depth(*value);
  if (depth > platform::kMaxPropertyListDepth) __builtin_trap();
  // What the check passed at 8 levels holds no more than 8 levels. (Shared binary objects
  // are copied, so their depth is the one the check worked out.)
  if (within8 && depth > 8) __builtin_trap();
  return 0;
}
