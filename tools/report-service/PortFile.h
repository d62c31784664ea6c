// The port file both services write once they listen, for the tests and scripts that start
// them on a free port.
#pragma once

#include <filesystem>

namespace reportservice {

// Writes the port and a line break to `path` whole, then renames it into place, so a reader
// never sees part of it. False when it could not be written.
bool WritePortFile(const std::filesystem::path& path, int port);

}  // namespace reportservice
