// The system's sound on PulseAudio: the monitor of the sink that is the
// server's default when the stream starts, recorded as 48 kHz stereo float.
// The stream stays on that sink: when the sink goes away (or the server
// does) it ends and reports it, rather than moving to another source, which
// could be a microphone.
#pragma once

#include <chrono>

#include "recorder/platform/system_audio.h"

namespace nrv::recorder {

class PulseSystemAudio final : public SystemAudio {
 public:
  explicit PulseSystemAudio(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // Throws PlatformError: deviceUnavailable without a
  // server, device not connected without a default sink or when its monitor
  // cannot be recorded.
  std::unique_ptr<SystemAudioStream> start(SampleSink samples, FailureSink failed) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace nrv::recorder
