/*
 * Re-homes descriptors 0-2 at 3 or higher, closing the original even on failure.
 */
#include "platform/Descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

}  // namespace platform
