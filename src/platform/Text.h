// Stand-in for the platform string operations the wizard relies on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The platform's intValue: leading white space skipped, an optional sign, decimal digits up to
// the first other character; clamped to the 32-bit range; 0 when the text holds no number.
int32_t IntValue(std::string_view text);

// Splits at every occurrence of the separator, keeping empty components
// ("" gives one empty component, "1.2." gives "1", "2", "").
std::vector<std::string> ComponentsSeparatedByString(std::string_view text, std::string_view sep);

// Replaces each %@ of the format, in order, with the next argument ("(null)" when there are too few).
std::string FormatWithObjects(std::string_view format, const std::vector<std::string>& args);

}  // namespace platform
