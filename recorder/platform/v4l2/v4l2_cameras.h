// Cameras on V4L2: the /dev/video* nodes that capture video, one entry per
// device (a camera often has a second node for metadata). A camera's
// identifier is its bus and card name, the same across runs and reboots
// while it stays on the same port; its name is the card name. The first
// camera listed is the default one.
//
// The kernel calls go through V4l2DeviceLayer so that tests can stand in a
// fake device layer: no camera exists on test machines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recorder/platform/capture_devices.h"
#include "recorder/platform/permissions.h"

namespace nrv::recorder {

// The few kernel calls the camera listing makes.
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
  // Camera capture on V4L2 has not been built yet: throws PlatformError.
  std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) override;

  // Authorized when a video node opens or when there is none; denied when
  // every node refuses us.
  CaptureAuthorization authorization();

 private:
  std::shared_ptr<V4l2DeviceLayer> layer_;
};

}  // namespace nrv::recorder
