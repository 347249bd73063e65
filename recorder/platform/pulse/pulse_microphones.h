// Microphones on PulseAudio: the server's sources that are not monitors of a
// sink. A source's name is its identifier, its description the name people
// see; the server's default source is the default microphone.
//
// Each call asks the server afresh over a connection of its own, and gives up
// after a time limit: without a server the list is empty. The server is the
// one libpulse finds ($PULSE_SERVER, then the user's); none is ever started.
#pragma once

#include <chrono>

#include "recorder/platform/capture_devices.h"
#include "recorder/platform/permissions.h"

namespace nrv::recorder {

class PulseMicrophones final : public CaptureDevices {
 public:
  explicit PulseMicrophones(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // MediaType::audio: the microphones; nothing of other types.
  std::vector<CaptureDeviceInfo> devices(MediaType type) override;
  std::optional<std::string> defaultDevice(MediaType type) override;
  void enablePhones() override {}
  // Microphone capture on PulseAudio has not been built yet: throws
  // PlatformError.
  std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) override;

  // Authorized when the server accepts our connection, denied when it
  // refuses us, unknown when no server answers.
  CaptureAuthorization authorization();

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace nrv::recorder
