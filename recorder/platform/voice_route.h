// The platform boundary for the echo-cancelled microphone: whether sound
// plays through speakers (where the microphone hears it back), and a capture
// of one microphone with the speakers' sound taken out.
//
// Backends: pulse/ (webrtc-audio-processing on the default sink's monitor),
// synthetic/ for tests.
#pragma once

#include <memory>
#include <string>

#include "recorder/platform/capture_devices.h"

namespace nrv::recorder {

class VoiceInput {
 public:
  virtual ~VoiceInput() = default;
  // Stops delivering: no sink call is running or follows once it returns.
  virtual void stop() = 0;
};

class VoiceRoute {
 public:
  virtual ~VoiceRoute() = default;

  // False when the sound goes to headphones or a headset.
  virtual bool speakersPlaying() = 0;

  // Starts echo-cancelled capture of the microphone `deviceUid`: mono
  // 48 kHz float blocks to `samples` from a thread of its own. `failed` tells
  // that it stopped after a successful start. Throws when it cannot start.
  virtual std::unique_ptr<VoiceInput> start(const std::string& deviceUid, SampleSink samples, FailureSink failed) = 0;
};

}  // namespace nrv::recorder
