// nrv-recorder: the command loop on the Linux backends.
#include <memory>
#include <stdexcept>

#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/x11/x11_input_tap.h"

namespace nrv::recorder {
namespace {

// Capabilities whose Linux backend has not come yet: nothing to record, no
// access, nothing opened.
class NoScreen final : public ScreenCapture {
 public:
  bool accessGranted() override { return false; }
  std::vector<DisplayInfo> displays() override { return {}; }
  ShareableContent content(bool) override { return {}; }
  std::shared_ptr<const PixelBuffer> windowImage(uint32_t) override { return nullptr; }
  std::unique_ptr<ScreenStream> openStream(const ScreenFilter&, const ScreenStreamSettings&, ScreenSinks) override {
    throw PlatformError(platform::kScreenDomain, platform::kScreenAccessDenied, "Screen capture is not available.");
  }
};

class NoDevices final : public CaptureDevices {
 public:
  std::vector<CaptureDeviceInfo> devices(MediaType) override { return {}; }
  std::optional<std::string> defaultDevice(MediaType) override { return std::nullopt; }
  void enablePhones() override {}
  std::unique_ptr<CaptureSession> open(const std::string&, FailureSink) override {
    throw PlatformError(platform::kCaptureDomain, platform::kCaptureDeviceNotConnected, "No such device.");
  }
};

class NoVoice final : public VoiceRoute {
 public:
  bool speakersPlaying() override { return false; }
  std::unique_ptr<VoiceInput> start(const std::string&, SampleSink, FailureSink) override {
    throw std::runtime_error("echo cancellation is not available");
  }
};

class NoPermissions final : public PermissionProbes, public SettingsOpener {
 public:
  bool screenCaptureAccess() override { return false; }
  CaptureAuthorization authorization(MediaType) override { return CaptureAuthorization::unknown; }
  InputMonitoringAccess inputMonitoring() override { return InputMonitoringAccess::unknown; }
  bool accessibilityTrusted() override { return false; }
  bool openPrivacyPane(const std::string&) override { return false; }
};

Platform linuxPlatform() {
  auto permissions = std::make_shared<NoPermissions>();
  Platform platform;
  platform.screen = std::make_shared<NoScreen>();
  platform.devices = std::make_shared<NoDevices>();
  platform.voice = std::make_shared<NoVoice>();
  platform.permissions = permissions;
  platform.settings = permissions;
  platform.inputTap = [] { return std::make_unique<X11InputTap>(); };
  platform.openWriter = openFFmpegWriter;
  platform.segmenter = []() -> std::unique_ptr<PersonSegmenter> {
    throw std::runtime_error("person segmentation is not available");
  };
  return platform;
}

}  // namespace
}  // namespace nrv::recorder

int main() {
  // Before anything else opens a file and could be given descriptor 3.
  nrv::recorder::claimPreviewDescriptor();
  return nrv::recorder::runRecorder(nrv::recorder::linuxPlatform());
}
