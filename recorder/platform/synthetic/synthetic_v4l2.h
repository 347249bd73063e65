// A fake V4L2 device layer for tests: one camera node that answers the
// kernel calls of V4l2Cameras like a USB camera driver, streaming YUYV or
// Motion-JPEG frames of TestPattern pictures (or of one still picture) in
// real time through memory it hands out as the mapped buffers.
//
// Controls make it refuse formats, report EBUSY and vanish, so the real
// camera backend can be tested without a camera.
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recorder/platform/sample.h"
#include "recorder/platform/v4l2/v4l2_cameras.h"

namespace nrv::recorder {

class TestPattern;

class SyntheticV4l2Layer final : public V4l2DeviceLayer {
 public:
  static constexpr char kPath[] = "/dev/video0";
  static constexpr char kCard[] = "Fake Camera";
  static constexpr char kBus[] = "usb-fake-1";
  // The camera's unique id as V4l2Cameras lists it.
  static constexpr char kCameraId[] = "usb-fake-1/Fake Camera";

  // A picture size and the frame rates the camera offers at it.
  struct Size {
    int width = 0;
    int height = 0;
    std::vector<int> rates;
  };

  struct Settings {
    // V4L2_PIX_FMT_YUYV or V4L2_PIX_FMT_MJPEG (others are listed, never served).
    std::vector<uint32_t> formats = {V4L2_PIX_FMT_YUYV};
    std::vector<Size> sizes = {{640, 480, {30, 15}}, {1280, 720, {30, 10}}, {1920, 1080, {5}}};
    // open() fails with this errno (0: it opens).
    int openError = 0;
    // VIDIOC_S_FMT and VIDIOC_REQBUFS fail with EBUSY: another program streams.
    bool busy = false;
    // VIDIOC_S_FMT answers with another size than asked, as a driver does
    // for a format it will not give.
    bool refusesFormat = false;
    // Seconds (real time) after streaming starts at which the node goes away.
    std::optional<double> vanishAfter;
    // Buffers stamped with the monotonic clock (else no clock flag).
    bool monotonicStamps = true;
    // The picture of every frame instead of the pattern: BGRA rows packed,
    // at the picture's own size, which becomes the camera's only size.
    std::shared_ptr<const PixelBuffer> still;
  };

  explicit SyntheticV4l2Layer(Settings settings);
  ~SyntheticV4l2Layer() override;

  std::vector<std::string> nodes() override;
  int open(const std::string& path) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(int fd, size_t length, int64_t offset) override;
  void munmap(void* address, size_t length) override;
  int poll(int fd, int timeoutMs) override;
  void close(int fd) override;

  // What the camera was last set to, and whether it vanished.
  struct Seen {
    uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    int rate = 0;  // set by VIDIOC_S_PARM, 0 when never set
    int64_t framesServed = 0;
    int openDescriptors = 0;
    int mappedBuffers = 0;
    bool streaming = false;
  };
  Seen seen() const;

  // The picture served as frame `index` (before YUYV or JPEG encoding); not
  // while the camera streams.
  std::shared_ptr<const PixelBuffer> picture(int64_t index) const;

 private:
  using Clock = std::chrono::steady_clock;

  int frameRequest(unsigned long request, void* arg);
  bool vanished(Clock::time_point now) const;
  void fill(std::vector<uint8_t>& memory, uint32_t& bytesUsed, int64_t index);

  const Settings settings_;
  mutable std::mutex mutex_;
  std::unique_ptr<TestPattern> pattern_;
  int width_ = 0;
  int height_ = 0;
  uint32_t pixelFormat_ = 0;
  int rate_ = 30;
  Seen seen_;
  std::vector<std::vector<uint8_t>> buffers_;
  bool streaming_ = false;
  Clock::time_point streamStart_;
  int64_t nextFrame_ = 0;
  std::vector<int> descriptors_;
  std::vector<uint32_t> order_;  // queued buffers, oldest first
  void* encoder_ = nullptr;  // tjhandle
};

}  // namespace nrv::recorder
