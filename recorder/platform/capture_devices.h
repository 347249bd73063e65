// The platform boundary for cameras, microphones and phones: what is
// connected, and capture sessions that deliver their pictures and sound.
//
// Backends: v4l2/ (cameras), pulse/ (microphones), synthetic/ for tests.
// Everything here may be called from any thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/platform/sample.h"

namespace nrv::recorder {

// video: cameras; audio: microphones; muxed: phones (screen and sound).
enum class MediaType { video, audio, muxed };

struct CaptureDeviceInfo {
  std::string uniqueId;  // stable while the device is connected
  std::string name;      // for people
  bool hasVideo = false;
  bool hasAudio = false;
  // The video size the device will deliver (its active format); 0 x 0 when
  // it is not known before the first frame.
  int width = 0;
  int height = 0;
};

// A captured sample and its time on the hostSeconds() axis.
using SampleSink = std::function<void(Sample sample, double host)>;
// The session broke or the device went away; called at most once, from any
// thread.
using FailureSink = std::function<void(std::exception_ptr error)>;

// One device being captured. Outputs are added before start.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;

  // Delivers BGRA frames at `fps` (the device's own rate when it cannot);
  // false when the device gives no video or the output cannot be added.
  virtual bool addVideoOutput(int fps, SampleSink sink) = 0;
  // Delivers the device's sound as linear PCM; false when it gives none.
  virtual bool addAudioOutput(SampleSink sink) = 0;

  // Starts capture; running() tells whether it did.
  virtual void start() = 0;
  virtual bool running() = 0;
  // Stops delivering: no sink call is running or follows once it returns.
  virtual void stop() = 0;
};

class CaptureDevices {
 public:
  virtual ~CaptureDevices() = default;

  // The connected devices of that type, in discovery order.
  virtual std::vector<CaptureDeviceInfo> devices(MediaType type) = 0;
  // The system's default device of that type, if it has one.
  virtual std::optional<std::string> defaultDevice(MediaType type) = 0;
  // Makes cabled phones visible as muxed devices (where the platform has them).
  virtual void enablePhones() = 0;

  // Opens the device for capture. Throws PlatformError (a busy device:
  // deviceInUse; a missing one: deviceNotConnected).
  virtual std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) = 0;
};

}  // namespace nrv::recorder
