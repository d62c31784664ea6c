// Internals of libsetupkit's main module, visible to its tests. The platform's string object
// is a std::string holding UTF-8 here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 to wide text, every character kept (NULs too); empty when the bytes are not valid
// UTF-8.
std::wstring NSStringToStringW(const std::string& string);
// Wide text to UTF-8, every character kept (NULs too); empty when a character has no UTF-8
// form (a surrogate, a negative code or one above 0x10FFFF).
std::string StringWToNSString(const std::wstring& text);

// The CA bundle HTTPS verifies against: `named` (SSL_CERT_FILE) when it is set and not empty,
// otherwise the first readable file of `candidates`; empty, with a log line, when there is none
// (the exchange then fails certificate verification).
std::string ChooseCaBundle(const char* named, const std::vector<std::string>& candidates);
// The system CA bundle's usual places, first found wins.
extern const std::vector<std::string> kSystemCaBundles;
