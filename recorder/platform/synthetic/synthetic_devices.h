// Capture devices for tests: a camera, a microphone and a phone, each
// delivering on threads of its own on a steady schedule of hostSeconds(),
// and controls that make a device busy, silent, vanish or fail.
//
// Camera: "synthetic-camera", 1280 x 720 TestPattern pictures at the asked
// rate (1 to 60, else 30). Microphone: "synthetic-microphone", a 440 Hz
// sine at -12 dBFS, 48 kHz mono float32 in blocks of 10 ms. Phone
// (muxed, visible once enablePhones() was called): "synthetic-phone",
// whose size is not known before its first frame (0 x 0 in its info), then
// 1080 x 1920 pictures at 30 a second and a 660 Hz tone at -20 dBFS, 48 kHz
// stereo float32. Like a real discovery, the video and audio lists also
// find the phone once it is visible.
//
// Pictures are stamped with hostSeconds() at the grab; sound by BlockStamps,
// the device's clock measuring where each block's first frame falls on the
// schedule, so blocks join without gaps.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "recorder/platform/capture_devices.h"

namespace nrv::recorder {

class SyntheticDevices final : public CaptureDevices {
 public:
  static constexpr char kCameraId[] = "synthetic-camera";
  static constexpr char kMicrophoneId[] = "synthetic-microphone";
  static constexpr char kPhoneId[] = "synthetic-phone";

  SyntheticDevices();

  std::vector<CaptureDeviceInfo> devices(MediaType type) override;
  std::optional<std::string> defaultDevice(MediaType type) override;
  void enablePhones() override;
  // Throws deviceInUse for a busy device, deviceNotConnected
  // for one that is not listed.
  std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) override;

  // Controls, by unique id; they apply to sessions opened afterwards.
  // Busy: open() throws.
  void setBusy(const std::string& id, bool busy);
  // The session does not run after start(): running() stays false and
  // nothing is delivered.
  void setNotRunning(const std::string& id, bool notRunning);
  // `seconds` of host time after start the device goes away: `failed` gets
  // deviceNotConnected, delivery stops, and it is no longer listed.
  void setVanishAfter(const std::string& id, std::optional<double> seconds);
  // `seconds` of host time after start the session breaks: `failed` gets
  // captureFailed and delivery stops; the device stays listed.
  void setFailAfter(const std::string& id, std::optional<double> seconds);
  // `seconds` of host time after start the device hands over
  // kBacklogSeconds of sound at once before its next block, as one that
  // stalled or sat idle does; then it goes on in real time.
  static constexpr double kBacklogSeconds = 30;
  void setBacklogAfter(const std::string& id, std::optional<double> seconds);
  // The system's default device of a type; nothing for none.
  void setDefault(MediaType type, std::optional<std::string> id);

  // How often enablePhones() was called.
  int enablePhonesCalls() const;

  // The shared state of the devices and their sessions.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nrv::recorder
