// Stand-in for UUIDs: a new random UUID in its upper-case 36-character text form (libuuid).
#pragma once

#include <string>

namespace platform {
std::string NewUuidString();
}
