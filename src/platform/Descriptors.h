// File descriptor helpers shared by the process launchers.
#pragma once

namespace platform {

// Moves a descriptor above the standard streams (0-2), keeping it close-on-exec, so a child's
// dup2 onto 0, 1 or 2 never closes it by accident. Descriptors above 2 and errors (< 0) pass
// unchanged; -1 when the move failed.
int AboveStdio(int fd);

}  // namespace platform
