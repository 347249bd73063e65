#include "recorder/capture/track_redactor.h"

#include <new>

#include "recorder/capture/recorder_error.h"

namespace nrv::recorder {

namespace {

RecorderError cannotHide() { return RecorderError(RecorderErrorCode::writerFailed, "Cannot hide the camera picture."); }
RecorderError cannotMute() { return RecorderError(RecorderErrorCode::writerFailed, "Cannot mute the microphone."); }

std::shared_ptr<const PixelBuffer> makeBlack(int width, int height) {
  if (width <= 0 || height <= 0) throw cannotHide();
  try {
    std::shared_ptr<PixelBuffer> black = PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
      uint8_t* row = black->bytes.data() + static_cast<size_t>(y) * black->bytesPerRow;
      // Byte 3 of each four-byte BGRA pixel is alpha, so pixel x = 2 has it at offset 11; 255
      // makes the pixel opaque.
      for (int x = 0; x < width; ++x) row[4 * x + 3] = 255;
    }
    return black;
  } catch (const std::bad_alloc&) {
    throw cannotHide();
  }
}

}  // namespace

Sample TrackRedactor::blackVideo(const Sample& sample) {
  if (!sample.image || sample.image->pixelFormat != PixelBuffer::kBGRA) throw cannotHide();
  const PixelBuffer& frame = *sample.image;
  // Samples already handed out hold their own reference, so replacing the cached picture leaves
  // them intact.
  if (!black_ || black_->width != frame.width || black_->height != frame.height)
    black_ = makeBlack(frame.width, frame.height);
  if (sample.timing.empty()) throw RecorderError(RecorderErrorCode::writerFailed, "Cannot align the camera picture.");
  Sample out;
  out.image = black_;
  out.count = 1;
  // One picture takes one timing entry; further entries of the original are left behind.
  out.timing = {sample.timing.front()};
  return out;
}

Sample TrackRedactor::silentAudio(const Sample& sample) {
  if (!sample.data || !sample.audioFormat || !sample.audioFormat->isLinearPCM() ||
      !(sample.audioFormat->isFloat() || sample.audioFormat->isSignedInteger()))
    throw cannotMute();
  Sample out;
  try {
    out.data = std::make_shared<const std::vector<uint8_t>>(sample.data->size(), uint8_t{0});
  } catch (const std::bad_alloc&) {
    throw cannotMute();
  }
  if (sample.timing.empty()) throw RecorderError(RecorderErrorCode::writerFailed, "Cannot align microphone audio.");
  out.audioFormat = sample.audioFormat;
  out.count = sample.count;
  out.timing = sample.timing;
  return out;
}

}  // namespace nrv::recorder
