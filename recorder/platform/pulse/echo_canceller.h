// The echo canceller: takes what the speakers play (the far end) out of what
// the microphone hears (the near end). webrtc-audio-processing's canceller
// with its extended filter and its own delay estimation, so the speakers'
// path into the microphone need not be known; nothing else of the module
// (gain control, noise suppression) is on.
//
// Mono 48 kHz float in frames of 10 ms. Not thread-safe: one thread feeds
// both ends.
#pragma once

#include <cstddef>
#include <memory>

namespace webrtc {
class AudioProcessing;
}

namespace nrv::recorder {

class EchoCanceller {
 public:
  static constexpr int kRate = 48000;
  static constexpr size_t kFrame = 480;

  // Throws std::runtime_error when the module cannot be set up.
  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // One frame of what the speakers play.
  void far(const float* frame);
  // One frame of the microphone, `delayMs` after the far end's latest frame
  // reached far() (a hint; the canceller finds the echo's delay itself), into
  // `out` (may be `frame`). False when the module refused it: `out` then
  // holds the microphone as it was.
  bool near(const float* frame, float* out, int delayMs);

 private:
  std::unique_ptr<webrtc::AudioProcessing> processing_;
};

}  // namespace nrv::recorder
