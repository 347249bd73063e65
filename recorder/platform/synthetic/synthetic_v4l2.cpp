/*
 * Plays a streaming camera driver in memory, with errors returned as negative errno values. A
 * caller sets a format, requests buffers, maps and queues them, starts the stream, then alternates
 * between waiting in poll() and dequeuing, and queues each buffer again after use. Frames are
 * drawn only when dequeued, into the oldest queued buffer, and their due times follow from the
 * stream's start and the rate. One mutex guards the device state for the calls of the layer, and
 * the private helpers rely on their caller holding it.
 */
#include "recorder/platform/synthetic/synthetic_v4l2.h"

#include <poll.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "recorder/platform/synthetic/synthetic_pattern.h"

namespace nrv::recorder {
namespace {

constexpr int kFirstDescriptor = 700;
// QUERYBUF hands out index * spacing and mmap() divides it back, so buffer 2 has offset 33554432.
// A buffer's offset is only a key here, not a position in memory.
constexpr int64_t kBufferSpacing = int64_t{1} << 24;  // mmap offsets of the buffers

uint8_t clampByte(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// BGRA to YUYV with the BT.601 limited-range matrix cameras use.
void toYuyv(const PixelBuffer& picture, uint8_t* out) {
  // Input rows are found through bytesPerRow, while the output is written without gaps, two bytes
  // a pixel.
  for (int y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.bytes.data() + static_cast<size_t>(y) * picture.bytesPerRow;
    for (int x = 0; x + 1 < picture.width; x += 2) {
      int u = 0;
      int v = 0;
      for (int k = 0; k < 2; ++k) {
        const int b = row[4 * (x + k)];
        const int g = row[4 * (x + k) + 1];
        const int r = row[4 * (x + k) + 2];
        *out++ = clampByte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        *out++ = 0;  // chroma, written below
        // Both pixels of a pair add to u and v, because YUYV stores one chroma pair for two luma
        // values.
        u += ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
        v += ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      }
      // Four bytes were written for the pair, as Y0 U Y1 V, so U lies three bytes back and V one.
      // Each is the mean of the two pixels.
      out[-3] = clampByte(u / 2);
      out[-1] = clampByte(v / 2);
    }
  }
}

}  // namespace

// Gives the camera a format and size before any VIDIOC_S_FMT, as G_FMT may be asked first. The
// list of formats must not be empty, nor the list of sizes unless a still picture is set.
SyntheticV4l2Layer::SyntheticV4l2Layer(Settings settings) : settings_(std::move(settings)) {
  if (settings_.still) {
    width_ = settings_.still->width;
    height_ = settings_.still->height;
  } else {
    width_ = settings_.sizes.front().width;
    height_ = settings_.sizes.front().height;
  }
  pixelFormat_ = settings_.formats.front();
  // Made whatever the first format is, since VIDIOC_S_FMT can switch to Motion-JPEG later.
  encoder_ = tjInitCompress();
}

SyntheticV4l2Layer::~SyntheticV4l2Layer() {
  if (encoder_) tjDestroy(encoder_);
}

std::vector<std::string> SyntheticV4l2Layer::nodes() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (vanished(Clock::now())) return {};
  return {kPath};
}

int SyntheticV4l2Layer::open(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (path != kPath || vanished(Clock::now())) return -ENOENT;
  if (settings_.openError != 0) return -settings_.openError;
  // Descriptors are never taken off the list, so a number is not used twice: the first open gives
  // 700, the next 701, even after a close.
  const int fd = kFirstDescriptor + static_cast<int>(descriptors_.size());
  descriptors_.push_back(fd);
  ++seen_.openDescriptors;
  return fd;
}

void SyntheticV4l2Layer::close(int) {
  std::lock_guard<std::mutex> guard(mutex_);
  --seen_.openDescriptors;
}

// Needs mutex_ held. The time runs from the last STREAMON and goes on after STREAMOFF, which
// leaves streamStart_ as it is. Before the first STREAMON the node can't vanish. Once gone it
// stays gone, because ioctl() then refuses the STREAMON that would restart the time.
bool SyntheticV4l2Layer::vanished(Clock::time_point now) const {
  return settings_.vanishAfter && streamStart_ != Clock::time_point{} &&
         now - streamStart_ >= std::chrono::duration<double>(*settings_.vanishAfter);
}

// Takes no lock, since fill() calls it while ioctl() holds mutex_, which is not recursive. Without
// a still picture the result is null until S_FMT or REQBUFS has made the pattern.
std::shared_ptr<const PixelBuffer> SyntheticV4l2Layer::picture(int64_t index) const {
  if (settings_.still) return settings_.still;
  return pattern_ ? pattern_->draw(index) : nullptr;
}

// Holds the mutex for the whole request, drawing and encoding of a dequeued frame included. A
// vanished camera answers all requests with ENODEV, before their arguments are looked at.
int SyntheticV4l2Layer::ioctl(int, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (vanished(Clock::now())) return -ENODEV;
  std::vector<Size> sizes = settings_.sizes;
  if (settings_.still) sizes = {{width_, height_, {30}}};
  auto offered = [&](uint32_t format) {
    return std::find(settings_.formats.begin(), settings_.formats.end(), format) != settings_.formats.end();
  };
  auto sizeOf = [&](uint32_t width, uint32_t height) -> const Size* {
    for (const Size& size : sizes) {
      if (size.width == static_cast<int>(width) && size.height == static_cast<int>(height)) return &size;
    }
    return nullptr;
  };
  auto describe = [&](v4l2_pix_format& pix) {
    pix.width = static_cast<uint32_t>(width_);
    pix.height = static_cast<uint32_t>(height_);
    pix.pixelformat = pixelFormat_;
    pix.field = V4L2_FIELD_NONE;
    // Compressed frames have no fixed row length, hence 0 for Motion-JPEG.
    pix.bytesperline = pixelFormat_ == V4L2_PIX_FMT_YUYV ? static_cast<uint32_t>(width_) * 2 : 0;
    // YUYV takes exactly two bytes a pixel, and JPEG gets room for three: at 640 x 480 that is
    // 614400 or 921600 bytes. REQBUFS must allocate by the same rule.
    pix.sizeimage = static_cast<uint32_t>(width_ * height_) * (pixelFormat_ == V4L2_PIX_FMT_YUYV ? 2 : 3);
  };

  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto* caps = static_cast<v4l2_capability*>(arg);
      std::memset(caps, 0, sizeof *caps);
      std::strncpy(reinterpret_cast<char*>(caps->driver), "fake", sizeof caps->driver);
      std::strncpy(reinterpret_cast<char*>(caps->card), kCard, sizeof caps->card);
      std::strncpy(reinterpret_cast<char*>(caps->bus_info), kBus, sizeof caps->bus_info);
      caps->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      caps->capabilities = caps->device_caps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto* description = static_cast<v4l2_fmtdesc*>(arg);
      // EINVAL for an index past the end is how a caller learns that the enumeration is over; the
      // two below end the same way.
      if (description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || description->index >= settings_.formats.size())
        return -EINVAL;
      description->pixelformat = settings_.formats[description->index];
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(arg);
      if (!offered(size->pixel_format) || size->index >= sizes.size()) return -EINVAL;
      size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size->discrete = {static_cast<uint32_t>(sizes[size->index].width),
                        static_cast<uint32_t>(sizes[size->index].height)};
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* interval = static_cast<v4l2_frmivalenum*>(arg);
      const Size* size = sizeOf(interval->width, interval->height);
      if (!offered(interval->pixel_format) || !size || interval->index >= size->rates.size()) return -EINVAL;
      interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
      // V4L2 gives the time per frame, not the rate, so 30 frames a second becomes 1/30.
      interval->discrete = {1, static_cast<uint32_t>(size->rates[interval->index])};
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto* format = static_cast<v4l2_format*>(arg);
      if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      describe(format->fmt.pix);
      return 0;
    }
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(arg);
      if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      // The format is fixed as long as buffers exist, because their length was computed from it.
      // REQBUFS with a count of 0 drops them and allows a change again.
      if (settings_.busy || streaming_ || !buffers_.empty()) return -EBUSY;
      // Like a driver: the nearest it has, never an error.
      pixelFormat_ = offered(format->fmt.pix.pixelformat) ? format->fmt.pix.pixelformat : settings_.formats.front();
      const Size* size = sizeOf(format->fmt.pix.width, format->fmt.pix.height);
      // A size that is not listed becomes the first one: with the default sizes, 800 x 600 gets
      // 640 x 480. The caller has to read the answer back.
      if (!size) size = &sizes.front();
      width_ = size->width;
      height_ = size->height;
      if (settings_.refusesFormat) width_ -= 16;  // a size nobody asked for
      describe(format->fmt.pix);
      seen_.pixelFormat = pixelFormat_;
      seen_.width = width_;
      seen_.height = height_;
      // The pattern draws at a fixed size, so it is replaced along with the format.
      pattern_ = std::make_unique<TestPattern>(width_, height_, PatternTint::camera);
      return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* parameters = static_cast<v4l2_streamparm*>(arg);
      if (parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
      if (request == VIDIOC_S_PARM) {
        const v4l2_fract& wanted = parameters->parm.capture.timeperframe;
        if (wanted.numerator == 0) return -EINVAL;
        // Whole frames a second, rounded down: 1/30 gives 30, and 1001/30000 gives 29. The rounded
        // rate is what the caller gets back.
        rate_ = static_cast<int>(wanted.denominator / wanted.numerator);
        seen_.rate = rate_;
      }
      parameters->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parameters->parm.capture.timeperframe = {1, static_cast<uint32_t>(rate_)};
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* request = static_cast<v4l2_requestbuffers*>(arg);
      if (request->memory != V4L2_MEMORY_MMAP) return -EINVAL;
      if (settings_.busy) return -EBUSY;
      // mmap() returns pointers into buffers_, so the buffers must not be replaced until they have
      // all been unmapped.
      if (streaming_ || seen_.mappedBuffers > 0) return -EBUSY;
      buffers_.clear();
      order_.clear();
      // Covers a caller that keeps the initial format and never sends VIDIOC_S_FMT.
      if (!pattern_) pattern_ = std::make_unique<TestPattern>(width_, height_, PatternTint::camera);
      // The count is written back, so a caller asking for 12 buffers finds 8 and must use that
      // number.
      request->count = std::min<uint32_t>(request->count, 8);
      const size_t length = static_cast<size_t>(width_ * height_) * (pixelFormat_ == V4L2_PIX_FMT_YUYV ? 2 : 3);
      buffers_.assign(request->count, std::vector<uint8_t>(length));
      return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(arg);
      if (buffer->index >= buffers_.size()) return -EINVAL;
      if (request == VIDIOC_QUERYBUF) {
        buffer->length = static_cast<uint32_t>(buffers_[buffer->index].size());
        buffer->m.offset = static_cast<uint32_t>(buffer->index * kBufferSpacing);
        return 0;
      }
      // A buffer can wait in the queue only once; otherwise two frames would be written to the
      // same memory, the second while the caller may still read the first.
      if (std::find(order_.begin(), order_.end(), buffer->index) != order_.end()) return -EINVAL;
      order_.push_back(buffer->index);
      return 0;
    }
    case VIDIOC_STREAMON:
      if (settings_.busy) return -EBUSY;
      streaming_ = true;
      seen_.streaming = true;
      // Due times count from here, so the frame number has to return to 0 together with the start.
      streamStart_ = Clock::now();
      nextFrame_ = 0;
      return 0;
    case VIDIOC_STREAMOFF:
      streaming_ = false;
      seen_.streaming = false;
      // Stopping empties the queue without filling the buffers, so they must be queued again
      // before another start can deliver.
      order_.clear();
      return 0;
    case VIDIOC_DQBUF:
      return frameRequest(request, arg);
    default:
      return -ENOTTY;
  }
}

// Runs with mutex_ held by ioctl() and never waits: EAGAIN means that the next frame is not due or
// no buffer is queued.
int SyntheticV4l2Layer::frameRequest(unsigned long, void* arg) {
  auto* buffer = static_cast<v4l2_buffer*>(arg);
  if (!streaming_) return -EINVAL;
  const Clock::time_point now = Clock::now();
  // Frame n is due n / rate seconds after the start: at 30 a second, frame 3 after 100 ms. With no
  // buffer queued, nextFrame_ stays put, so no frame is dropped; a late caller gets the overdue
  // ones in quick succession, with evenly spaced stamps.
  if (now < streamStart_ + std::chrono::duration<double>(static_cast<double>(nextFrame_) / rate_) || order_.empty())
    return -EAGAIN;
  const uint32_t index = order_.front();
  order_.erase(order_.begin());
  uint32_t bytesUsed = 0;
  fill(buffers_[index], bytesUsed, nextFrame_);
  // Stamped, like a driver, when the frame was due: on the monotonic clock
  // (steady_clock's on Linux), at an even rate.
  const auto due = std::chrono::duration_cast<std::chrono::microseconds>(
      (streamStart_ + std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(nextFrame_) / rate_)))
          .time_since_epoch());
  buffer->index = index;
  buffer->bytesused = bytesUsed;
  buffer->flags = V4L2_BUF_FLAG_DONE |
                  (settings_.monotonicStamps ? V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC : V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN);
  // Splits microseconds into whole seconds and the rest: 12345678 becomes 12 s and 345678.
  buffer->timestamp = {static_cast<time_t>(due.count() / 1'000'000), static_cast<suseconds_t>(due.count() % 1'000'000)};
  buffer->sequence = static_cast<uint32_t>(nextFrame_);
  ++nextFrame_;
  ++seen_.framesServed;
  return 0;
}

void SyntheticV4l2Layer::fill(std::vector<uint8_t>& memory, uint32_t& bytesUsed, int64_t index) {
  const std::shared_ptr<const PixelBuffer> source = picture(index);
  if (pixelFormat_ == V4L2_PIX_FMT_YUYV) {
    toYuyv(*source, memory.data());
    bytesUsed = static_cast<uint32_t>(memory.size());
    return;
  }
  unsigned char* out = memory.data();
  unsigned long size = memory.size();
  // TJFLAG_NOREALLOC makes the encoder write into the mapped memory instead of a block of its own,
  // which the caller would never see. If encoding fails, the frame is still delivered, with 0
  // bytes used.
  if (tjCompress2(encoder_, source->bytes.data(), source->width, static_cast<int>(source->bytesPerRow),
                  source->height, TJPF_BGRA, &out, &size, TJSAMP_422, 90, TJFLAG_NOREALLOC) != 0) {
    size = 0;
  }
  bytesUsed = static_cast<uint32_t>(size);
}

// Returns the buffer's own memory, not a copy, or null for an offset that QUERYBUF would not give
// or a length beyond the buffer. The count of mappings is what holds back REQBUFS.
void* SyntheticV4l2Layer::mmap(int, size_t length, int64_t offset) {
  std::lock_guard<std::mutex> guard(mutex_);
  const int64_t index = offset / kBufferSpacing;
  if (offset % kBufferSpacing != 0 || index < 0 || index >= static_cast<int64_t>(buffers_.size()) ||
      buffers_[static_cast<size_t>(index)].size() < length) {
    return nullptr;
  }
  ++seen_.mappedBuffers;
  return buffers_[static_cast<size_t>(index)].data();
}

void SyntheticV4l2Layer::munmap(void*, size_t) {
  std::lock_guard<std::mutex> guard(mutex_);
  --seen_.mappedBuffers;
}

// Checks the state in rounds and sleeps between them with the mutex released, so that another
// thread can queue a buffer or stop the stream meanwhile.
int SyntheticV4l2Layer::poll(int, int timeoutMs) {
  const Clock::time_point limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Clock::time_point due;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      const Clock::time_point now = Clock::now();
      if (vanished(now)) return POLLERR | POLLHUP;
      if (!streaming_) return POLLERR;
      due = streamStart_ + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(nextFrame_) / rate_));
      // The same two conditions as in frameRequest(), so after POLLIN a dequeue finds a frame
      // unless another thread changes the state first.
      if (now >= due && !order_.empty()) return POLLIN;
      if (now >= limit) return 0;
      // Queuing a buffer wakes nobody, so an empty queue is looked at again every 2 ms.
      if (order_.empty()) due = now + std::chrono::milliseconds(2);
    }
    // Capped at the limit, so a frame due later does not stretch the timeout.
    std::this_thread::sleep_until(std::min(due, limit));
  }
}

SyntheticV4l2Layer::Seen SyntheticV4l2Layer::seen() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return seen_;
}

}  // namespace nrv::recorder
