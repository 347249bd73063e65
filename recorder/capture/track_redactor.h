// The replacements for samples taken while the microphone is muted or the
// camera is off: silence and an opaque black picture with exactly the format,
// size, count and timing of the sample they replace, so the track writer
// orders and spaces them like any other. Not thread-safe: the controller uses
// it on its samples queue only.
#pragma once

#include <memory>

#include "recorder/platform/sample.h"

namespace nrv::recorder {

class TrackRedactor {
 public:
  TrackRedactor() = default;

  // An opaque black BGRA picture of the frame's size at the frame's first
  // timing entry. Throws RecorderError "writer-failed": "Cannot hide the
  // camera picture." for a frame that is not BGRA, "Cannot align the camera
  // picture." for one without timing.
  Sample blackVideo(const Sample& sample);

  // Zeros of the same byte length, format, frame count and timing. Throws
  // RecorderError "writer-failed": "Cannot mute the microphone." unless the
  // sample is float or signed-integer linear PCM (zero bytes are silence only
  // there), "Cannot align microphone audio." for one without timing.
  Sample silentAudio(const Sample& sample);

  // The cached black picture, re-made only when the frame size changes.
  const std::shared_ptr<const PixelBuffer>& black() const { return black_; }

 private:
  std::shared_ptr<const PixelBuffer> black_;
};

}  // namespace nrv::recorder
