/*
 * Chooses a camera's format and streams it as timed BGRA pictures. start() sets the format, maps
 * and queues the buffers and launches a thread; that thread waits for a filled buffer, dequeues
 * it, converts it into a picture of its own, queues the buffer again and then calls the sink. The
 * thread reads the buffers and the converter without a lock, so both are set up before it starts
 * and stop() joins it before anything is unmapped. A mutex keeps start() and stop() apart, and a
 * session that was stopped cannot be started again.
 */
#include "recorder/platform/v4l2/v4l2_capture.h"

#include <pthread.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <time.h>
#include <turbojpeg.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <tuple>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"

namespace nrv::recorder {
namespace {

// A request, not a promise: the driver writes back how many it grants, and startStreaming()
// accepts two or more. With several queued, the driver can fill one while another is being
// converted.
constexpr uint32_t kBufferCount = 4;

bool readable(uint32_t pixelFormat) { return pixelFormat == V4L2_PIX_FMT_YUYV || pixelFormat == V4L2_PIX_FMT_MJPEG; }

// The longer side decides, so an upright 1080x1920 fits as well as 1920x1080.
bool fits(int width, int height) { return std::max(width, height) <= kCameraSizeCap; }

// A frame interval of `fps` frames a second, within half a frame a second:
// drivers write 1/30 as 333333/10000000 too.
bool isRate(const v4l2_fract& interval, int fps) {
  // A zero numerator would divide by zero. 333333/10000000 gives about 30.00003 and 1001/30000
  // about 29.97, both taken as 30; 1/25 is not.
  return interval.numerator > 0 &&
         std::fabs(static_cast<double>(interval.denominator) / interval.numerator - fps) < 0.5;
}

double seconds(const v4l2_fract& interval) {
  return interval.denominator > 0 ? static_cast<double>(interval.numerator) / interval.denominator : 0;
}

// The frame sizes the node offers for `pixelFormat`. A stepwise range gives
// its largest size (fitted under the cap on its grid) and its smallest.
std::vector<std::pair<int, int>> frameSizes(V4l2DeviceLayer& layer, int fd, uint32_t pixelFormat) {
  std::vector<std::pair<int, int>> sizes;
  // The driver ends the list by refusing an index past its last entry, so a failed call is the
  // normal way out.
  for (uint32_t index = 0;; ++index) {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = pixelFormat;
    if (layer.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
      sizes.emplace_back(size.discrete.width, size.discrete.height);
      continue;
    }
    const v4l2_frmsize_stepwise& range = size.stepwise;
    // Rounds down to a size the driver can step to, counted from the minimum: with minimum 128 and
    // step 16, 1080 becomes 128 + 59 * 16 = 1072.
    auto onGrid = [](uint32_t value, uint32_t min, uint32_t step) {
      return step > 1 && value > min ? min + (value - min) / step * step : value;
    };
    uint32_t width = range.max_width;
    uint32_t height = range.max_height;
    if (!fits(static_cast<int>(width), static_cast<int>(height))) {
      // Both sides shrink by one factor to keep the shape: 3840x2160 is scaled by 0.5 to 1920x1080
      // before the grid is applied. The grid can then trim the two sides by different amounts, and
      // neither goes below its minimum.
      const double scale = static_cast<double>(kCameraSizeCap) / std::max(width, height);
      width = std::max(range.min_width, onGrid(static_cast<uint32_t>(width * scale), range.min_width, range.step_width));
      height =
          std::max(range.min_height, onGrid(static_cast<uint32_t>(height * scale), range.min_height, range.step_height));
    }
    sizes.emplace_back(width, height);
    sizes.emplace_back(range.min_width, range.min_height);
    // A stepwise or continuous answer describes the whole range in one entry, so there is no next
    // index to ask for.
    break;
  }
  return sizes;
}

PlatformError unavailable(const std::string& what) {
  return PlatformError(PlatformErrorKind::deviceUnavailable, what);
}

}  // namespace

bool offersRate(V4l2DeviceLayer& layer, int fd, const V4l2Format& format, int fps) {
  for (uint32_t index = 0;; ++index) {
    v4l2_frmivalenum interval{};
    interval.index = index;
    interval.pixel_format = format.pixelFormat;
    interval.width = static_cast<uint32_t>(format.width);
    interval.height = static_cast<uint32_t>(format.height);
    // The end of the list and a driver that lists no intervals look the same here: the rate counts
    // as not offered.
    if (layer.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) return false;
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (isRate(interval.discrete, fps)) return true;
      continue;
    }
    // The range is in seconds per frame, so its minimum is the fastest rate. The factor of 1.0001
    // absorbs rounding: a maximum of 333333/10000000 lies just under 1/30, yet still admits 30
    // frames a second.
    const double wanted = 1.0 / fps;
    return seconds(interval.stepwise.min) <= wanted * 1.0001 && wanted <= seconds(interval.stepwise.max) * 1.0001;
  }
}

std::optional<V4l2Format> chooseFormat(V4l2DeviceLayer& layer, int fd) {
  std::vector<V4l2Format> offered;
  for (uint32_t index = 0;; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (layer.ioctl(fd, VIDIOC_ENUM_FMT, &description) != 0) break;
    if (!readable(description.pixelformat)) continue;
    for (const auto& [width, height] : frameSizes(layer, fd, description.pixelformat)) {
      V4l2Format format{description.pixelformat, width, height};
      format.runs30 = offersRate(layer, fd, format, 30);
      offered.push_back(format);
    }
  }
  if (offered.empty()) {
    // A driver that lists no sizes: what it is set to now.
    v4l2_format current{};
    current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (layer.ioctl(fd, VIDIOC_G_FMT, &current) != 0 || !readable(current.fmt.pix.pixelformat)) return std::nullopt;
    V4l2Format format{current.fmt.pix.pixelformat, static_cast<int>(current.fmt.pix.width),
                      static_cast<int>(current.fmt.pix.height)};
    format.runs30 = offersRate(layer, fd, format, 30);
    offered.push_back(format);
  }
  // Within the cap before beyond it; at 30 frames a second before slower;
  // then the largest (beyond the cap: the smallest); YUYV before Motion-JPEG.
  auto rank = [](const V4l2Format& f) {
    const bool within = fits(f.width, f.height);
    const int64_t area = static_cast<int64_t>(f.width) * f.height;
    // Compared from left to right. Motion-JPEG 1920x1080 at 30 beats YUYV 1920x1080 at 5 by the
    // second field and YUYV 1280x720 at 30 by the third. Beyond the cap the second field is false
    // for all, and the negated area lets the smallest win.
    return std::make_tuple(within, within && f.runs30, within ? area : -area, f.pixelFormat == V4L2_PIX_FMT_YUYV);
  };
  // The list has at least one entry here, as the empty case above has either returned or added
  // one, so the iterator can be dereferenced.
  return *std::max_element(offered.begin(), offered.end(),
                           [&](const V4l2Format& a, const V4l2Format& b) { return rank(a) < rank(b); });
}

FrameConverter::FrameConverter(uint32_t pixelFormat, int width, int height, size_t bytesPerLine)
    : pixelFormat_(pixelFormat), width_(width), height_(height), bytesPerLine_(bytesPerLine) {
  // YUYV takes two bytes a pixel, so a row of 1280 pixels needs 2560 bytes. A reported length of
  // 0, or one too short for the row, is raised to that.
  if (bytesPerLine_ < static_cast<size_t>(width) * 2) bytesPerLine_ = static_cast<size_t>(width) * 2;
  if (pixelFormat_ == V4L2_PIX_FMT_YUYV) {
    // Source and target have the same size, so this changes the pixel format and does not scale.
    scaler_ = sws_getContext(width, height, AV_PIX_FMT_YUYV422, width, height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                             nullptr, nullptr, nullptr);
    if (!scaler_) throw unavailable("Cannot convert the camera's pictures.");
  } else {
    decoder_ = tjInitDecompress();
    if (!decoder_) throw unavailable("Cannot decode the camera's pictures.");
  }
}

FrameConverter::~FrameConverter() {
  if (scaler_) sws_freeContext(scaler_);
  if (decoder_) tjDestroy(decoder_);
}

std::shared_ptr<PixelBuffer> FrameConverter::convert(const uint8_t* frame, size_t size) {
  if (pixelFormat_ == V4L2_PIX_FMT_YUYV) {
    // The last row need not carry its padding: 640x480 with rows of 1344 bytes needs 1344 * 479 +
    // 1280 = 645056 bytes. With fewer, sws_scale would read past the end of the frame.
    if (size < bytesPerLine_ * static_cast<size_t>(height_ - 1) + static_cast<size_t>(width_) * 2) return nullptr;
    std::shared_ptr<PixelBuffer> picture = PixelBuffer::make(width_, height_);
    const uint8_t* source[] = {frame};
    const int sourceStride[] = {static_cast<int>(bytesPerLine_)};
    uint8_t* target[] = {picture->bytes.data()};
    const int targetStride[] = {static_cast<int>(picture->bytesPerRow)};
    sws_scale(scaler_, source, sourceStride, 0, height_, target, targetStride);
    return picture;
  }
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  auto* jpeg = const_cast<unsigned char*>(frame);
  // The header is read first because the picture is allocated for the chosen size; a JPEG of other
  // dimensions is dropped before it is decoded into that memory.
  if (size == 0 || tjDecompressHeader3(decoder_, jpeg, size, &width, &height, &subsampling, &colorspace) != 0 ||
      width != width_ || height != height_) {
    return nullptr;
  }
  std::shared_ptr<PixelBuffer> picture = PixelBuffer::make(width_, height_);
  if (tjDecompress2(decoder_, jpeg, size, picture->bytes.data(), width_, static_cast<int>(picture->bytesPerRow),
                    height_, TJPF_BGRA, 0) != 0 &&
      tjGetErrorCode(decoder_) != TJERR_WARNING) {
    return nullptr;  // a damaged frame; a warning still leaves a whole picture
  }
  return picture;
}

V4l2Session::V4l2Session(std::shared_ptr<V4l2DeviceLayer> layer, int fd, V4l2Format format, FailureSink failed)
    : layer_(std::move(layer)), fd_(fd), format_(format), failed_(std::move(failed)) {}

V4l2Session::~V4l2Session() {
  // This comes before the close: the thread polls the descriptor, and stopping the stream and
  // freeing the buffers need it open.
  stop();
  layer_->close(fd_);
}

bool V4l2Session::addVideoOutput(int fps, SampleSink sink) {
  // A session has one sink. It must be set before start(), which does nothing without it.
  if (sink_) return false;
  fps_ = fps > 0 ? fps : 30;
  sink_ = std::move(sink);
  return true;
}

void V4l2Session::start() {
  std::lock_guard<std::mutex> guard(lifecycle_);
  if (running_ || stopping_ || !sink_) return;
  // A failure can come halfway, with some buffers already mapped; they are released here. The
  // session is not marked as stopping, so start() may be tried again.
  if (!startStreaming()) {
    releaseBuffers();
    return;
  }
  // Cleared in stop(), not when capture() ends by itself after a failure.
  running_ = true;
  thread_ = std::thread([this] {
    // Linux limits a thread name to 15 characters besides the terminator; a longer one would be
    // refused.
    pthread_setname_np(pthread_self(), "v4l2.camera");
    capture();
  });
}

// The order matters: the format fixes the buffer size, so it is set before buffers are requested,
// and they are mapped and queued before the stream starts. Each false return leaves its partial
// work for releaseBuffers().
bool V4l2Session::startStreaming() {
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = static_cast<uint32_t>(format_.width);
  format.fmt.pix.height = static_cast<uint32_t>(format_.height);
  format.fmt.pix.pixelformat = format_.pixelFormat;
  format.fmt.pix.field = V4L2_FIELD_ANY;
  if (layer_->ioctl(fd_, VIDIOC_S_FMT, &format) != 0) return false;
  // A driver answers with the nearest format it has; we record only the one
  // we chose.
  if (format.fmt.pix.pixelformat != format_.pixelFormat || static_cast<int>(format.fmt.pix.width) != format_.width ||
      static_cast<int>(format.fmt.pix.height) != format_.height) {
    return false;
  }
  bytesPerLine_ = format.fmt.pix.bytesperline;

  // The rate is set only where the format offers it; otherwise the camera
  // keeps its own.
  if (offersRate(*layer_, fd_, format_, fps_)) {
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parameters.parm.capture.timeperframe = {1, static_cast<uint32_t>(fps_)};
    // The result is not needed: if the driver refuses, the camera keeps its own rate and streaming
    // goes on.
    layer_->ioctl(fd_, VIDIOC_S_PARM, &parameters);
  }

  v4l2_requestbuffers request{};
  request.count = kBufferCount;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (layer_->ioctl(fd_, VIDIOC_REQBUFS, &request) != 0 || request.count < 2) return false;
  for (uint32_t index = 0; index < request.count; ++index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    // Fills in the length and offset that the mapping below needs.
    if (layer_->ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) return false;
    void* address = layer_->mmap(fd_, buffer.length, buffer.m.offset);
    if (!address) return false;
    // Recorded before the buffer is queued, so that a refused VIDIOC_QBUF still leaves the mapping
    // where releaseBuffers() finds it.
    buffers_.push_back({address, buffer.length});
    if (layer_->ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) return false;
  }
  try {
    converter_ = std::make_unique<FrameConverter>(format_.pixelFormat, format_.width, format_.height, bytesPerLine_);
  } catch (const PlatformError&) {
    return false;
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (layer_->ioctl(fd_, VIDIOC_STREAMON, &type) != 0) return false;
  streaming_ = true;
  return true;
}

// Works on a half-finished start and may be called twice: the second time the flag is false and
// the list empty. The stream stops first, so the driver no longer fills the memory being unmapped.
void V4l2Session::releaseBuffers() {
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    layer_->ioctl(fd_, VIDIOC_STREAMOFF, &type);
    streaming_ = false;
  }
  for (const Mapped& mapped : buffers_) layer_->munmap(mapped.address, mapped.length);
  if (!buffers_.empty()) {
    // The count stays 0, which asks the driver to free its buffers. This follows the unmapping
    // because a driver may refuse while they are still mapped.
    v4l2_requestbuffers request{};
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    layer_->ioctl(fd_, VIDIOC_REQBUFS, &request);
  }
  buffers_.clear();
}

// Runs on the session's thread until stop() is called or the camera fails; a failure is reported
// once, as each report is followed by a return. The sink and failed_ are called on this thread, so
// neither may call stop(), which joins it.
void V4l2Session::capture() {
  auto broken = [this](int error) {
    failed_(std::make_exception_ptr(PlatformError(PlatformErrorKind::deviceNotConnected,
                                                  std::string("The camera stopped: ") + std::strerror(error))));
  };
  while (!stopping_.load()) {
    // The timeout bounds how long stop() waits for a silent camera: about 100 ms until the flag is
    // read again.
    const int events = layer_->poll(fd_, 100);
    if (events == -EINTR || events == 0) continue;
    if (events < 0) return broken(-events);
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    const int dequeued = layer_->ioctl(fd_, VIDIOC_DQBUF, &buffer);
    if (dequeued == -EAGAIN || dequeued == -EINTR) {
      // With every buffer queued, an error on the node is the device gone.
      if ((events & (POLLERR | POLLHUP)) != 0) return broken(ENODEV);
      continue;
    }
    if (dequeued != 0) return broken(-dequeued);
    // deliver() indexes buffers_ with this number unchecked.
    if (buffer.index >= buffers_.size()) return broken(EIO);
    if (!deliver(buffer.index, buffer.bytesused, buffer.flags, buffer.timestamp)) return broken(EIO);
  }
}

bool V4l2Session::deliver(uint32_t index, uint32_t bytesUsed, uint32_t flags, const timeval& stamp) {
  // Stamped at the grab when the driver says its clock is ours, else now.
  double host = hostSeconds();
  if ((flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC &&
      (stamp.tv_sec != 0 || stamp.tv_usec != 0)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds and fractions are subtracted apart to keep precision. For a stamp of 10.990 s
    // and a present time of 11.002 s this gives 1 + (0.002 - 0.990) = 0.012 s.
    const double age = (static_cast<double>(now.tv_sec) - static_cast<double>(stamp.tv_sec)) +
                       (static_cast<double>(now.tv_nsec) * 1e-9 - static_cast<double>(stamp.tv_usec) * 1e-6);
    // The age is measured on the monotonic clock, so it is scaled by the host clock's speed before
    // it is taken off. A stamp from the future or a second or more old is ignored, and the present
    // time stands.
    if (age >= 0 && age < 1) host -= age * hostClockSpeed();
  }
  std::shared_ptr<PixelBuffer> picture;
  // A buffer the driver marks as damaged is not converted, but it is still queued again below;
  // otherwise the driver would run out of buffers.
  if ((flags & V4L2_BUF_FLAG_ERROR) == 0) {
    const Mapped& mapped = buffers_[index];
    picture = converter_->convert(static_cast<const uint8_t*>(mapped.address), std::min<size_t>(bytesUsed, mapped.length));
  }
  // The picture is our own copy: the buffer goes back to the driver at once.
  v4l2_buffer buffer{};
  buffer.index = index;
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  // Queued before the sink is called, so a slow sink does not hold a buffer back from the driver.
  // If this fails, the picture is dropped and capture ends.
  if (layer_->ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) return false;
  // A frame that could not be converted is skipped without ending the session. The duration passed
  // on is the nominal one from fps_, even where the camera keeps its own rate.
  if (picture) {
    sink_(videoSample(std::move(picture), MediaTime::fromNanoseconds(std::llround(host * 1e9)), MediaTime{1, fps_}),
          host);
  }
  return true;
}

void V4l2Session::stop() {
  std::lock_guard<std::mutex> guard(lifecycle_);
  // Set before the join, since the thread leaves its loop on this flag, and not reset, so a later
  // start() returns at once. A stop() before any start() has the same effect.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  releaseBuffers();
  running_ = false;
}

}  // namespace nrv::recorder
