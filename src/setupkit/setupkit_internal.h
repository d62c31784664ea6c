// Internals of libsetupkit's main module, visible to its tests. The platform's string object
// is a std::string holding UTF-8 here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// UTF-8 to wide text, every character kept (NULs too); empty when the bytes are not valid
// UTF-8.
std::wstring NSStringToStringW(const std::string& string);
// Wide text to UTF-8, every character kept (NULs too); empty when a character has no UTF-8
// form (a surrogate, a negative code or one above 0x10FFFF).
std::string StringWToNSString(const std::wstring& text);
