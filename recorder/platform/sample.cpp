/*
 * Converts media times between seconds, nanoseconds and timescale ticks, fills in linear PCM
 * formats, and builds the picture buffers and samples that capture code hands on. videoSample()
 * and audioSample() wrap finished data with one timing entry, which presentationTime() and, for
 * video, durationSeconds() read back. Pixels and audio bytes are moved or shared by pointer, so
 * wrapping them copies neither.
 */
#include "recorder/platform/sample.h"

#include <atomic>
#include <cmath>

namespace nrv::recorder {

double MediaTime::seconds() const {
  // NaN compares false with everything, so a caller must test valid() before it orders or compares
  // times.
  if (!valid()) return std::nan("");
  return static_cast<double>(value) / static_cast<double>(timescale);
}

int64_t MediaTime::nanoseconds() const {
  // The product needs 128 bits: at 48 kHz, 64 bits would overflow after about 53 hours. A
  // timescale of 0 would divide by zero below.
  const __int128 scaled = static_cast<__int128>(value) * 1'000'000'000;
  const __int128 half = timescale / 2;
  // Round half away from zero, as for positive times a plain +half does.
  const __int128 q = scaled >= 0 ? (scaled + half) / timescale : -((-scaled + half) / timescale);
  return static_cast<int64_t>(q);
}

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
  return {static_cast<int64_t>(std::llround(seconds * timescale)), timescale};
}

AudioFormat AudioFormat::float32(double sampleRate, uint32_t channels) {
  return {sampleRate, kLinearPCM, kFlagFloat, 4 * channels, channels, 32};
}

AudioFormat AudioFormat::float32Planar(double sampleRate, uint32_t channels) {
  return {sampleRate, kLinearPCM, kFlagFloat | kFlagNonInterleaved, 4, channels, 32};
}

AudioFormat AudioFormat::int16(double sampleRate, uint32_t channels) {
  return {sampleRate, kLinearPCM, kFlagSignedInteger, 2 * channels, channels, 16};
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height) {
  auto buffer = std::make_shared<PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->bytesPerRow = static_cast<size_t>(width) * 4;
  buffer->bytes.assign(buffer->bytesPerRow * static_cast<size_t>(height), 0);
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::sharing(int width, int height, uint32_t pixelFormat, size_t bytesPerRow,
                                                 std::shared_ptr<const uint8_t> pixels) {
  auto buffer = std::make_shared<PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->pixelFormat = pixelFormat;
  buffer->bytesPerRow = bytesPerRow;
  buffer->shared = std::move(pixels);
  buffer->sharedSize = bytesPerRow * static_cast<size_t>(height);
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
  for (const std::shared_ptr<PixelBuffer>& frame : frames_) {
    // A count of 1 means that only the pool holds the frame. It comes back with its old pixels, so
    // the taker must overwrite all of them.
    if (frame.use_count() == 1) {
      // Pairs with the release of the last other holder's reference.
      std::atomic_thread_fence(std::memory_order_acquire);
      return frame;
    }
  }
  std::shared_ptr<PixelBuffer> frame = PixelBuffer::make(width_, height_);
  if (frames_.size() < keep_) frames_.push_back(frame);
  return frame;
}

MediaTime Sample::presentationTime() const {
  return timing.empty() ? MediaTime::invalid() : timing.front().presentation;
}

double Sample::durationSeconds() const {
  // Audio length comes from the frame count, because its timing entry lasts a single frame: 480
  // frames at 48000 give 0.01 s.
  if (audioFormat) {
    return audioFormat->sampleRate > 0 ? static_cast<double>(count) / audioFormat->sampleRate : 0;
  }
  if (timing.empty() || !timing.front().duration.valid()) return 0;
  return timing.front().duration.seconds();
}

Sample videoSample(std::shared_ptr<const PixelBuffer> image, MediaTime time, MediaTime duration) {
  Sample sample;
  sample.image = std::move(image);
  sample.count = 1;
  sample.timing.push_back({duration, time, MediaTime::invalid()});
  return sample;
}

Sample audioSample(const AudioFormat& format, std::vector<uint8_t> bytes, MediaTime time) {
  Sample sample;
  sample.audioFormat = format;
  // Planar bytesPerFrame covers one channel, so stereo float needs 4 * 2 = 8 bytes per frame and
  // 3840 bytes make 480 frames.
  const uint64_t perFrame = static_cast<uint64_t>(format.bytesPerFrame) * (format.nonInterleaved() ? format.channels : 1);
  sample.count = perFrame > 0 ? static_cast<int64_t>(bytes.size() / perFrame) : 0;
  sample.data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  const int32_t rate = static_cast<int32_t>(std::lround(format.sampleRate));
  // A rate that rounds to 0 leaves the duration invalid.
  sample.timing.push_back({MediaTime{1, rate > 0 ? rate : 0}, time, MediaTime::invalid()});
  return sample;
}

}  // namespace nrv::recorder
