// Microphones on PulseAudio: the server's sources that are not monitors of a
// sink. A source's name is its identifier, its description the name people
// see; the server's default source is the default microphone.
//
// Each call asks the server over a connection of its own, and gives up after
// a time limit: without a server the list is empty. The list and the default
// come from one visit when asked for within a second of each other (as
// "sources" does), so a server that does not answer costs one time limit.
// The server is the one libpulse finds ($PULSE_SERVER, then the user's); none
// is ever started.
#pragma once

#include <chrono>
#include <mutex>

#include "recorder/platform/capture_devices.h"
#include "recorder/platform/permission_probes.h"

namespace nrv::recorder {

class PulseMicrophones final : public CaptureDevices {
 public:
  explicit PulseMicrophones(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

  // MediaType::audio: the microphones; nothing of other types.
  std::vector<CaptureDeviceInfo> devices(MediaType type) override;
  std::optional<std::string> defaultDevice(MediaType type) override;
  void enablePhones() override {}
  // A session that records the source `uniqueId` as float32 48 kHz in its
  // own channel count, in blocks of 10 ms on a thread of its own. The
  // stream never moves to another source: when its source goes away,
  // `failed` is called with no error (the device is gone); when the server
  // goes, with a PlatformError (soundServerGone).
  // Throws PlatformError when no server answers (device unavailable) or it
  // has no such source (device not connected).
  std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) override;

  // Authorized when the server accepts our connection, denied when it
  // refuses us, unknown when no server answers.
  CaptureAuthorization authorization();

 private:
  struct Listing {
    std::vector<CaptureDeviceInfo> microphones;
    std::optional<std::string> defaultSource;
  };
  Listing listing();

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> listedAt_;
  Listing last_;
};

}  // namespace nrv::recorder
