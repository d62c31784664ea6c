// Arbitrary bytes into the property-list reader; whatever it accepts must come back whole
// from its own XML form, and that form must be stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = platform::ParsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  (void)value->text();
  const std::string xml = platform::ToXmlPropertyList(*value);
  auto again = platform::ParsePropertyList(xml);
  if (!again) __builtin_trap();
  const std::string xml2 = platform::ToXmlPropertyList(*again);
  if (xml2 != xml) __builtin_trap();
  auto third = platform::ParsePropertyList(xml2);
  if (!third || !(*third == *again)) __builtin_trap();
  return 0;
}
