// Captured media as the recorder passes it around: one video frame or one
// block of audio frames, with its timing on some media clock.
//
// Samples are cheap to copy: the pixels and the audio bytes are shared and
// never changed once made, so a replacement (re-stamped, silent, black) is a
// new sample that may share the old one's data.
//
// A sample owns its data or shares it with other samples, never borrows it:
// a backend copies a shared-memory segment or a device buffer before a
// sample leaves it when the segment or buffer is reused at once. A backend
// that keeps a segment out of use until every picture sharing it is gone
// may hand the segment's memory on instead (PixelBuffer::sharing).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nrv::recorder {

// value / timescale seconds; a timescale of 0 marks a time that is not valid
// (an absent decode time).
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;

  bool valid() const { return timescale > 0; }
  double seconds() const;
  // Nanoseconds, rounded to the nearest; only for valid times.
  int64_t nanoseconds() const;

  static MediaTime invalid() { return {}; }
  // The nearest time of that timescale; `timescale` > 0.
  static MediaTime fromSeconds(double seconds, int32_t timescale);
  static MediaTime fromNanoseconds(int64_t ns) { return {ns, 1'000'000'000}; }
};

struct SampleTiming {
  MediaTime duration;
  MediaTime presentation;
  MediaTime decode;  // invalid when samples are decoded in presentation order
};

// Linear PCM and compressed audio are told apart by `formatID`; the flag bits
// are those of the usual audio stream description.
struct AudioFormat {
  static constexpr uint32_t kLinearPCM = 0x6c70636d;  // 'lpcm'
  static constexpr uint32_t kMPEG4AAC = 0x61616320;   // 'aac '
  static constexpr uint32_t kFlagFloat = 1;
  static constexpr uint32_t kFlagSignedInteger = 4;
  static constexpr uint32_t kFlagNonInterleaved = 32;

  double sampleRate = 0;
  uint32_t formatID = kLinearPCM;
  uint32_t flags = 0;
  // Bytes of one frame in one buffer: all channels when interleaved, one
  // channel when each channel has a buffer of its own.
  uint32_t bytesPerFrame = 0;
  uint32_t channels = 0;
  uint32_t bitsPerChannel = 0;

  bool isLinearPCM() const { return formatID == kLinearPCM; }
  bool nonInterleaved() const { return (flags & kFlagNonInterleaved) != 0; }
  bool isFloat() const { return (flags & kFlagFloat) != 0; }
  bool isSignedInteger() const { return (flags & kFlagSignedInteger) != 0; }

  // Float32, interleaved.
  static AudioFormat float32(double sampleRate, uint32_t channels);
  // Float32, one buffer per channel.
  static AudioFormat float32Planar(double sampleRate, uint32_t channels);
  static AudioFormat int16(double sampleRate, uint32_t channels);
};

// A picture of 32-bit pixels, rows `bytesPerRow` apart.
//
// The pixels are in `bytes`, or, for a picture that shares memory it does not
// own (a screen grab's shared-memory segment), behind `shared`, which also
// keeps that memory from being reused while any picture holds it. Readers go
// through data() and size(), which answer for both; makers may keep filling
// `bytes` as before.
struct PixelBuffer {
  static constexpr uint32_t kBGRA = 0x42475241;  // 'BGRA': byte order B, G, R, A
  // B, G, R and a fourth byte that carries nothing: an opaque picture as the
  // X server gives it, whose padding byte may be anything.
  static constexpr uint32_t kBGRX = 0x42475258;  // 'BGRX'

  int width = 0;
  int height = 0;
  uint32_t pixelFormat = kBGRA;
  size_t bytesPerRow = 0;
  std::vector<uint8_t> bytes;
  // Pixels shared with their owner, which does not change or reuse them
  // while this pointer (or a copy of it) lives; null when `bytes` holds them.
  std::shared_ptr<const uint8_t> shared;
  size_t sharedSize = 0;

  const uint8_t* data() const { return shared ? shared.get() : bytes.data(); }
  size_t size() const { return shared ? sharedSize : bytes.size(); }

  // Zero-filled BGRA of that size, rows packed.
  static std::shared_ptr<PixelBuffer> make(int width, int height);
  // A picture of `height` rows `bytesPerRow` apart at `pixels`, which it
  // shares (and holds) rather than copies.
  static std::shared_ptr<PixelBuffer> sharing(int width, int height, uint32_t pixelFormat, size_t bytesPerRow,
                                              std::shared_ptr<const uint8_t> pixels);
};

// Frames of one size that a capture stream fills and hands on, reused once
// nobody else holds them. Used by one thread; `keep` frames are kept, more
// are made (and let go) when every kept one is still held.
class PixelBufferPool {
 public:
  PixelBufferPool(int width, int height, size_t keep) : width_(width), height_(height), keep_(keep) {}

  // A frame nobody holds any more, or a new zero-filled one.
  std::shared_ptr<PixelBuffer> take();

 private:
  int width_;
  int height_;
  size_t keep_;
  std::vector<std::shared_ptr<PixelBuffer>> frames_;
};

struct Sample {
  // Video: the picture. Absent in audio samples.
  std::shared_ptr<const PixelBuffer> image;
  // Audio: the format and the bytes; a non-interleaved sample holds its
  // channels' buffers one after the other, each `count` frames long.
  std::optional<AudioFormat> audioFormat;
  std::shared_ptr<const std::vector<uint8_t>> data;
  // Frames of audio, 1 for a video frame.
  int64_t count = 0;
  // Usually one entry that covers every frame of the sample.
  std::vector<SampleTiming> timing;
  bool dataReady = true;

  bool isVideo() const { return image != nullptr; }
  bool isAudio() const { return audioFormat.has_value(); }
  // The first entry's presentation time; invalid when there is none.
  MediaTime presentationTime() const;
  // The whole sample's duration in seconds: for audio `count` frames at the
  // format's rate, for video the first entry's duration; 0 when unknown.
  double durationSeconds() const;
};

// A video sample of `image` at `time` lasting `duration`.
Sample videoSample(std::shared_ptr<const PixelBuffer> image, MediaTime time, MediaTime duration);
// An audio sample of `bytes` in `format` that starts at `time`; the frame
// count follows from the byte count, and the duration is one frame
// (1 / rate), as capture devices stamp their buffers.
Sample audioSample(const AudioFormat& format, std::vector<uint8_t> bytes, MediaTime time);

}  // namespace nrv::recorder
