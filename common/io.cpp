/*
 * Loops over write(2) until nothing is left; on false, errno still describes the failed write, and
 * callers build their error from it.
 */
#include "common/io.h"

#include <unistd.h>

#include <cerrno>

namespace nrv {

bool writeFully(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace nrv
