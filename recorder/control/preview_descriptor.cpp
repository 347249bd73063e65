#include "recorder/control/preview_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace nrv::recorder {

namespace {
std::atomic<bool> available{false};
}  // namespace

bool previewChannel(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

bool claimPreviewDescriptor() {
  const bool channel = previewChannel(kPreviewDescriptor);
  if (!channel) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && null != kPreviewDescriptor) {
      dup3(null, kPreviewDescriptor, O_CLOEXEC);
      close(null);
    }
  }
  available = channel;
  return channel;
}

bool previewDescriptorAvailable() { return available; }

}  // namespace nrv::recorder
