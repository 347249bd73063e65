/*
 * Assembles the Linux backends into one Platform. The screen backend is chosen once from the
 * environment, and that choice decides the screen source, the input tap and how permission
 * questions are answered, so the three agree. One camera object and one microphone object are
 * shared by device listing, capture and permission checks. Device queries are routed between the
 * two by media type, and opening a device searches both by id.
 */
#include "recorder/linux/linux_platform.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/portal/portal_screen.h"
#include "recorder/platform/pulse/pulse_microphones.h"
#include "recorder/platform/pulse/pulse_system_audio.h"
#include "recorder/platform/pulse/pulse_voice_route.h"
#include "recorder/platform/selfie/selfie_person_segmenter.h"
#include "recorder/platform/x11/x11_input_tap.h"
#include "recorder/platform/x11/x11_screen.h"
#include "recorder/platform/x11/xdg_settings.h"

namespace nrv::recorder {
namespace {

// Cameras come from V4L2, microphones from PulseAudio; Linux has no phones.
class LinuxDevices final : public CaptureDevices {
 public:
  LinuxDevices(std::shared_ptr<V4l2Cameras> cameras, std::shared_ptr<PulseMicrophones> microphones)
      : cameras_(std::move(cameras)), microphones_(std::move(microphones)) {}

  std::vector<CaptureDeviceInfo> devices(MediaType type) override { return backend(type)->devices(type); }
  std::optional<std::string> defaultDevice(MediaType type) override { return backend(type)->defaultDevice(type); }
  void enablePhones() override {}
  // An id does not say which backend it belongs to, so both are asked for their current devices,
  // cameras first; an id present in both would open the camera. An id that neither lists ends in
  // the throw.
  std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) override {
    for (const CaptureDeviceInfo& camera : cameras_->devices(MediaType::video)) {
      if (camera.uniqueId == uniqueId) return cameras_->open(uniqueId, std::move(failed));
    }
    for (const CaptureDeviceInfo& microphone : microphones_->devices(MediaType::audio)) {
      if (microphone.uniqueId == uniqueId) return microphones_->open(uniqueId, std::move(failed));
    }
    throw PlatformError(PlatformErrorKind::deviceNotConnected, "No such device.");
  }

 private:
  // Everything but audio goes to the cameras, so a query for muxed devices is answered by the
  // camera backend too. The cast gives both branches of the conditional a common pointer type.
  CaptureDevices* backend(MediaType type) {
    return type == MediaType::audio ? static_cast<CaptureDevices*>(microphones_.get()) : cameras_.get();
  }

  std::shared_ptr<V4l2Cameras> cameras_;
  std::shared_ptr<PulseMicrophones> microphones_;
};

// What Linux gates: the X server (or on Wayland the desktop portal) for the
// screen, the keyboard and other programs' windows; the camera nodes; the
// sound server.
class LinuxPermissions final : public PermissionProbes {
 public:
  LinuxPermissions(ScreenBackend backend, std::shared_ptr<V4l2Cameras> cameras,
                   std::shared_ptr<PulseMicrophones> microphones)
      : backend_(backend), cameras_(std::move(cameras)), microphones_(std::move(microphones)) {}

  ScreenCaptureAccess screenCaptureAccess() override {
    if (backend_ == ScreenBackend::portal) return portal_.screenCapture();
    // A failed X11 check is reported as unknown rather than denied.
    return x11_.screenCapture() ? ScreenCaptureAccess::granted : ScreenCaptureAccess::unknown;
  }
  void requestScreenCapture() override {
    // With X11 there is nothing to ask the user for, so the request does nothing.
    if (backend_ == ScreenBackend::portal) portal_.requestScreenCapture();
  }
  CaptureAuthorization authorization(MediaType type) override {
    switch (type) {
      case MediaType::video: return cameras_->authorization();
      case MediaType::audio: return microphones_->authorization();
      // Muxed devices have no backend here to ask.
      default: return CaptureAuthorization::unknown;
    }
  }
  // No Wayland desktop lets a program listen to input or act on other
  // programs' windows; XWayland's answers would speak for its few windows
  // only.
  InputMonitoringAccess inputMonitoring() override {
    return backend_ == ScreenBackend::portal ? InputMonitoringAccess::denied : x11_.inputMonitoring();
  }
  bool accessibilityTrusted() override { return backend_ == ScreenBackend::x11 && x11_.accessibilityTrusted(); }

 private:
  // Fixed for the object's life. Both access members below exist whichever backend is set, but
  // only the matching one is asked.
  const ScreenBackend backend_;
  x11::X11Access x11_;
  portal::PortalAccess portal_;
  std::shared_ptr<V4l2Cameras> cameras_;
  std::shared_ptr<PulseMicrophones> microphones_;
};

// getenv returns null for an unset variable; this check keeps null away from strcmp and makes a
// variable set to nothing count as unset.
bool nonEmpty(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

ScreenBackend screenBackend() {
  const char* forced = std::getenv("NRV_RECORDER_SCREEN");
  // The match is exact and case-sensitive: a value such as "X11" matches neither line and falls
  // through to the session's own variables.
  if (nonEmpty(forced) && std::strcmp(forced, "x11") == 0) return ScreenBackend::x11;
  if (nonEmpty(forced) && std::strcmp(forced, "portal") == 0) return ScreenBackend::portal;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (nonEmpty(session) && std::strcmp(session, "wayland") == 0) return ScreenBackend::portal;
  // Reached for any session type but "wayland", so XDG_SESSION_TYPE=x11 with
  // WAYLAND_DISPLAY=wayland-0 still gives the portal.
  return nonEmpty(std::getenv("WAYLAND_DISPLAY")) ? ScreenBackend::portal : ScreenBackend::x11;
}

Platform linuxPlatform(std::shared_ptr<V4l2DeviceLayer> cameraLayer) {
  const ScreenBackend backend = screenBackend();
  auto cameras = std::make_shared<V4l2Cameras>(std::move(cameraLayer));
  auto microphones = std::make_shared<PulseMicrophones>();
  Platform platform;
  // The system's sound comes from PulseAudio (or PipeWire's server for its
  // clients): the default sink's monitor.
  auto systemAudio = std::make_shared<PulseSystemAudio>();
  if (backend == ScreenBackend::portal) {
    platform.screen = std::make_shared<portal::PortalScreen>(portal::PortalScreenSettings{}, systemAudio);
    platform.inputTap = [] { return std::make_unique<portal::NoInputTap>(); };
  } else {
    platform.screen = std::make_shared<x11::X11Screen>(std::string(), systemAudio);
    platform.inputTap = [] { return std::make_unique<x11::X11InputTap>(); };
  }
  // The pointers are copied, not moved, because the permissions below need the same two objects.
  platform.devices = std::make_shared<LinuxDevices>(cameras, microphones);
  platform.voice = std::make_shared<PulseVoiceRoute>();
  platform.permissions = std::make_shared<LinuxPermissions>(backend, cameras, microphones);
  platform.settings = std::make_shared<x11::XdgSettingsOpener>();
  platform.openWriter = openFFmpegWriter;
  // A factory rather than an instance: each call makes a new segmenter that the caller owns, and
  // none is made before that.
  platform.segmenter = []() -> std::unique_ptr<PersonSegmenter> { return std::make_unique<SelfiePersonSegmenter>(); };
  return platform;
}

}  // namespace nrv::recorder
