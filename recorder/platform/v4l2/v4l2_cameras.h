// Cameras on V4L2: the /dev/video* nodes that capture video, one entry per
// device (a camera often has a second node for metadata). A camera's
// identifier is its bus and card name, the same across runs and reboots
// while it stays on the same port; its name is the card name. The first
// camera listed is the default one.
//
// A camera records in its active format: of the YUYV and Motion-JPEG sizes
// it offers, the largest whose long side is at most 1920 that runs at 30
// frames a second (YUYV before Motion-JPEG at the same size); when no size
// runs at 30, the largest within 1920 at the camera's own rate; when none
// fits, the smallest. Capture streams through memory-mapped buffers, turns
// each frame into BGRA (libswscale for YUYV, libturbojpeg for Motion-JPEG)
// and hands the buffer back to the driver at once.
//
// The kernel calls go through V4l2DeviceLayer so that tests can stand in a
// fake device layer: no camera exists on test machines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "recorder/platform/capture_devices.h"
#include "recorder/platform/permission_probes.h"

namespace nrv::recorder {

// The few kernel calls the cameras make.
class V4l2DeviceLayer {
 public:
  virtual ~V4l2DeviceLayer() = default;
  // The video nodes, in the order of their numbers (/dev/video0,
  // /dev/video1, ..., /dev/video10).
  virtual std::vector<std::string> nodes() = 0;
  // A descriptor, or -errno.
  virtual int open(const std::string& path) = 0;
  // 0, or -errno.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  // The driver's buffer at `offset` mapped for reading and writing, or
  // nullptr.
  virtual void* mmap(int fd, size_t length, int64_t offset) = 0;
  virtual void munmap(void* address, size_t length) = 0;
  // Waits at most `timeoutMs` for a frame: the poll events of the node
  // (POLLIN, POLLERR, ...), 0 when none came in time, or -errno.
  virtual int poll(int fd, int timeoutMs) = 0;
  virtual void close(int fd) = 0;
};

// The kernel's: /dev/video*, opened read-write without blocking.
std::shared_ptr<V4l2DeviceLayer> systemV4l2Layer();

class V4l2Cameras final : public CaptureDevices {
 public:
  explicit V4l2Cameras(std::shared_ptr<V4l2DeviceLayer> layer = systemV4l2Layer());

  // MediaType::video: the cameras we may open; nothing of other types.
  std::vector<CaptureDeviceInfo> devices(MediaType type) override;
  std::optional<std::string> defaultDevice(MediaType type) override;
  void enablePhones() override {}
  // Opens the camera's node. Throws PlatformError: deviceInUse when
  // the node is busy, deviceNotConnected when the camera is not
  // listed, deviceUnavailable when it cannot be opened or offers no
  // format we can read. The session does not run after start() when the
  // camera refuses the format or its buffers (EBUSY: another program
  // streams from it); a camera that goes away or breaks while streaming
  // ends the session through `failed` (deviceNotConnected).
  std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) override;

  // Authorized when a video node opens or when there is none; denied when
  // every node refuses us.
  CaptureAuthorization authorization();

 private:
  std::shared_ptr<V4l2DeviceLayer> layer_;
};

}  // namespace nrv::recorder
