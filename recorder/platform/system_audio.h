// The platform boundary for the system's sound: what plays through the
// default output, recorded beside the screen's frames.
//
// Backends: pulse/ (the default sink's monitor); the screen backends take one
// and start it with their stream when the stream captures audio.
#pragma once

#include <memory>

#include "recorder/platform/capture_devices.h"

namespace nrv::recorder {

class SystemAudioStream {
 public:
  virtual ~SystemAudioStream() = default;
  // Stops delivering: no sink call is running or follows once it returns.
  virtual void stop() = 0;
};

class SystemAudio {
 public:
  virtual ~SystemAudio() = default;

  // Starts recording what the default output plays: 48 kHz stereo
  // interleaved float blocks to `samples` from a thread of its own, stamped
  // on the hostSeconds() axis (`host` is the block's first sample). `failed`
  // tells, at most once, that it stopped after a successful start. Throws
  // PlatformError when it cannot start.
  virtual std::unique_ptr<SystemAudioStream> start(SampleSink samples, FailureSink failed) = 0;
};

}  // namespace nrv::recorder
