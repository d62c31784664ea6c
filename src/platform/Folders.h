// Stand-in for the standard folders: the user's Library and the machine-wide Application Support.
#pragma once

#include <filesystem>

namespace platform {
// $HOME, or the home folder from the password database when HOME is unset or empty.
std::filesystem::path HomeDirectory();
// $HOME/Library (the home folder from the password database when HOME is unset).
std::filesystem::path UserLibraryDirectory();
// /Library/Application Support
std::filesystem::path LocalApplicationSupportDirectory();
}  // namespace platform
