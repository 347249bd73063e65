// The pieces of camera capture on V4L2 behind V4l2Cameras: the choice of
// the active format, the conversion of a driver's frame into BGRA and the
// streaming session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/time.h>

#include "recorder/platform/capture_devices.h"
#include "recorder/platform/v4l2/v4l2_cameras.h"

struct SwsContext;

namespace nrv::recorder {

// The longest side a camera is recorded at.
inline constexpr int kCameraSizeCap = 1920;

struct V4l2Format {
  uint32_t pixelFormat = 0;  // V4L2_PIX_FMT_YUYV or V4L2_PIX_FMT_MJPEG
  int width = 0;
  int height = 0;
  bool runs30 = false;  // offers 30 frames a second at this size
};

// The active format of the open node `fd` (see v4l2_cameras.h); nothing
// when it offers neither YUYV nor Motion-JPEG.
std::optional<V4l2Format> chooseFormat(V4l2DeviceLayer& layer, int fd);

// Whether the node offers `fps` frames a second for `format`.
bool offersRate(V4l2DeviceLayer& layer, int fd, const V4l2Format& format, int fps);

// Turns the driver's frames of one format into BGRA pictures.
class FrameConverter {
 public:
  // `bytesPerLine` is the driver's row length for YUYV (0: packed).
  FrameConverter(uint32_t pixelFormat, int width, int height, size_t bytesPerLine);
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // A new picture of the frame's `size` bytes; nullptr when the frame is
  // short, corrupt or of another size.
  std::shared_ptr<PixelBuffer> convert(const uint8_t* frame, size_t size);

 private:
  uint32_t pixelFormat_;
  int width_;
  int height_;
  size_t bytesPerLine_;
  SwsContext* scaler_ = nullptr;
  void* decoder_ = nullptr;  // tjhandle
};

// One camera node streaming through memory-mapped buffers on a thread of
// its own.
class V4l2Session final : public CaptureSession {
 public:
  // Takes over the open node `fd`, to be recorded in `format`.
  V4l2Session(std::shared_ptr<V4l2DeviceLayer> layer, int fd, V4l2Format format, FailureSink failed);
  ~V4l2Session() override;

  bool addVideoOutput(int fps, SampleSink sink) override;
  bool addAudioOutput(SampleSink) override { return false; }
  // Sets the format and the rate, maps the buffers and starts streaming;
  // when the camera refuses any of it the session stays not running.
  void start() override;
  bool running() override { return running_.load(); }
  void stop() override;

 private:
  struct Mapped {
    void* address = nullptr;
    size_t length = 0;
  };

  bool startStreaming();
  void releaseBuffers();
  void capture();
  // Converts buffer `index` and hands it back to the driver; false when the
  // driver refuses it back.
  bool deliver(uint32_t index, uint32_t bytesUsed, uint32_t flags, const timeval& stamp);

  std::shared_ptr<V4l2DeviceLayer> layer_;
  int fd_;
  V4l2Format format_;
  FailureSink failed_;
  int fps_ = 30;
  SampleSink sink_;
  size_t bytesPerLine_ = 0;
  std::vector<Mapped> buffers_;
  std::unique_ptr<FrameConverter> converter_;
  bool streaming_ = false;

  std::mutex lifecycle_;  // start and stop
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nrv::recorder
