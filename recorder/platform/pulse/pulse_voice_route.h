// The echo-cancelled microphone on PulseAudio: the microphone (the near end)
// and the default sink's monitor (the far end, what the speakers play) are
// recorded side by side on one connection, and EchoCanceller takes the far
// end out of the near end in 10 ms frames. Out come mono 48 kHz float
// blocks of 480 frames, stamped with the host time of the microphone's
// frames.
//
// When the default sink changes, the far end moves to the new sink's
// monitor. The microphone's stream never moves: when its source goes away
// the input reports that it stopped.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "recorder/platform/pulse/echo_canceller.h"
#include "recorder/platform/pulse/pulse_connection.h"
#include "recorder/platform/voice_route.h"

namespace nrv::recorder {

// Whether a sink plays into the room: not when it is a Bluetooth device,
// nor when its active port, its port's name or its form factor says
// headphones or headset. Anything else counts as speakers (a null sink
// too).
bool playsIntoTheRoom(const PulseSinkFacts& sink);

class PulseVoiceRoute final : public VoiceRoute {
 public:
  explicit PulseVoiceRoute(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // playsIntoTheRoom() of the default sink; true when that cannot be told
  // (no server, no default sink).
  bool speakersPlaying() override;

  // Throws PlatformError with the text of what failed:
  // "That microphone is no longer connected." (unknown source), "Echo
  // cancellation could not read the microphone." (a source without a
  // format), "Echo cancellation could not use that microphone." (its stream
  // did not start), "Echo cancellation could not start." (the canceller, or
  // the far end). After a successful start, `failed` is called once, with
  // no error, when the microphone or the server goes: the microphone
  // stopped.
  std::unique_ptr<VoiceInput> start(const std::string& deviceUid, SampleSink samples, FailureSink failed) override;

 private:
  std::chrono::milliseconds limit_;
};

// A stream's blocks, of any length, gathered into the canceller's whole
// 10 ms frames of one channel, each stamped with the host time of its first
// sample.
class TenMillisecondFrames {
 public:
  static constexpr size_t kFrame = EchoCanceller::kFrame;
  static constexpr double kFrameSeconds = static_cast<double>(kFrame) / EchoCanceller::kRate;

  // A block of `frames` interleaved frames of `channels`, the first at
  // `blockHost`; only the first channel is kept.
  void add(const float* block, size_t frames, size_t channels, double blockHost);
  // Calls `use(frame, host)` for every whole frame and keeps the rest.
  template <typename Use>
  void drain(Use&& use) {
    size_t used = 0;
    for (; samples_.size() - used >= kFrame; used += kFrame) {
      use(samples_.data() + used, host_);
      host_ += kFrameSeconds;
    }
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  void clear() { samples_.clear(); }

 private:
  std::vector<float> samples_;
  double host_ = 0;
};

}  // namespace nrv::recorder
