/*
 * Decides at startup whether descriptor 3 can carry the preview, and keeps the answer in an atomic
 * flag that any thread may read.
 */
#include "recorder/control/preview_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "recorder/capture/phone_preview.h"

namespace nrv::recorder {

namespace {
std::atomic<bool> available{false};
}  // namespace

bool claimPreviewDescriptor() {
  const bool channel = previewChannel(kPreviewDescriptor);
  if (!channel) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // If 3 was free, open may return 3 itself; it must then stay open, since closing it would
    // release the number.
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
