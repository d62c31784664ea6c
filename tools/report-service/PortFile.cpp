/*
 * Writes the port to a sibling ".tmp" file and closes it before renaming it to its final name.
 */
#include "PortFile.h"

#include <fstream>
#include <string>
#include <system_error>

namespace reportservice {

bool WritePortFile(const std::filesystem::path& path, int port) {
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    // A file that could not be opened also ends here, since flushing a failed stream leaves it
    // failed.
    if (!f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace reportservice
