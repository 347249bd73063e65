// nrv-recorder-synthetic: the recorder's real command loop on the synthetic
// platform, for process tests. Options set the platform's controls:
//
//   --speed X                 the host clock runs X times as fast as real time
//   --busy ID                 opening device ID fails: it is in use
//   --not-running ID          device ID does not run after its start
//   --vanish ID:S             device ID goes away S host seconds after its start
//   --fail ID:S               device ID's session breaks S host seconds after its start
//   --backlog ID:S            device ID hands over 30 s of sound at once S host seconds after its start
//   --fail-writer TRACK:S     the writer of TRACK's file fails after S seconds of media
//   --no-screen-access        screen recording is not allowed
//   --screen-stops S          screen streams stop by themselves after S host seconds
//   --screen-delay S          screen streams deliver their first picture S host seconds late
//   --screen-open-fails       making a screen stream fails
//   --screen-start-fails      starting a screen stream fails
//   --headphones              no sound plays through speakers
//   --voice-fails             the echo-cancelled microphone cannot start
//   --voice-stops S           the echo-cancelled microphone stops after S host seconds
//   --permission NAME=WORD    a probe's answer: NAME screen, systemAudio, camera,
//                             microphone, inputMonitoring or accessibility;
//                             WORD granted, denied, not-determined, restricted or unknown
//   --settings-unavailable    privacy panes cannot be opened
//   --no-input-tap            the platform gives no input tap
//   --no-key-access           the input tap may not listen to keys
//   --segmenter-delay S       each person segmentation takes S wall seconds
//   --segmenter-fails N       person segmentations fail from call N on (the
//                             matte's warm-up is call 0)
//   --v4l2-fake KIND          cameras come from the real V4L2 backend on a fake
//                             device layer with one camera, "usb-fake-1/Fake Camera";
//                             KIND: yuyv or mjpeg, then any of ",busy" (EBUSY
//                             when streaming starts), ",vanish=S" (gone S seconds
//                             after streaming starts), ",refuse" (answers another
//                             format), ",size=WxH" (its only size, at 30 fps),
//                             ",picture=FILE" (a binary PPM shown in every
//                             frame, at its own size)
//   --selfie-segmenter        the live matte segments with the real selfie
//                             segmentation network
//
// Device ids: synthetic-camera, synthetic-microphone, synthetic-phone.
// Tracks: screen, camera, mic. A bad option: a usage line on standard error
// and exit status 2.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/host_clock.h"
#include "recorder/platform/selfie/selfie_person_segmenter.h"
#include "recorder/platform/synthetic/failing_writer.h"
#include "recorder/platform/synthetic/synthetic_platform.h"
#include "recorder/platform/synthetic/synthetic_v4l2.h"
#include "recorder/platform/v4l2/v4l2_cameras.h"

namespace nrv::recorder {
namespace {

constexpr char kUsage[] =
    "usage: nrv-recorder-synthetic [--speed X] [--busy ID] [--not-running ID] [--vanish ID:S] [--fail ID:S] [--backlog ID:S] "
    "[--fail-writer TRACK:S] [--no-screen-access] [--screen-stops S] [--screen-delay S] [--screen-open-fails] "
    "[--screen-start-fails] [--headphones] [--voice-fails] [--voice-stops S] [--permission NAME=WORD] "
    "[--settings-unavailable] [--no-input-tap] [--no-key-access] [--segmenter-delay S] [--segmenter-fails N] [--v4l2-fake KIND] [--selfie-segmenter]\n";

// A finite number of seconds, 0 or more.
std::optional<double> seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string owned(text);
  char* end = nullptr;
  const double value = std::strtod(owned.c_str(), &end);
  if (end != owned.c_str() + owned.size() || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// "ID:S" split at its last colon.
std::optional<std::pair<std::string, double>> idAndSeconds(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto s = seconds(text.substr(colon + 1));
  if (!s) return std::nullopt;
  return std::pair{std::string(text.substr(0, colon)), *s};
}

bool knownDevice(std::string_view id) {
  return id == SyntheticDevices::kCameraId || id == SyntheticDevices::kMicrophoneId || id == SyntheticDevices::kPhoneId;
}

std::optional<CaptureAuthorization> authorizationWord(std::string_view word) {
  if (word == "granted") return CaptureAuthorization::authorized;
  if (word == "denied") return CaptureAuthorization::denied;
  if (word == "not-determined") return CaptureAuthorization::notDetermined;
  if (word == "restricted") return CaptureAuthorization::restricted;
  if (word == "unknown") return CaptureAuthorization::unknown;
  return std::nullopt;
}

bool setPermission(SyntheticParts& parts, std::string_view text) {
  const size_t equals = text.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view name = text.substr(0, equals);
  const std::string_view word = text.substr(equals + 1);
  const auto authorization = authorizationWord(word);
  if (!authorization) return false;
  const bool granted = *authorization == CaptureAuthorization::authorized;
  if (name == "screen" || name == "systemAudio") {
    parts.setScreenAccess(granted);
  } else if (name == "camera") {
    parts.permissions->setAuthorization(MediaType::video, *authorization);
  } else if (name == "microphone") {
    parts.permissions->setAuthorization(MediaType::audio, *authorization);
  } else if (name == "inputMonitoring") {
    parts.permissions->setInputMonitoring(granted ? InputMonitoringAccess::granted
                                          : *authorization == CaptureAuthorization::denied
                                              ? InputMonitoringAccess::denied
                                              : InputMonitoringAccess::unknown);
  } else if (name == "accessibility") {
    parts.permissions->setAccessibilityTrusted(granted);
  } else {
    return false;
  }
  return true;
}

// A binary PPM ("P6", 8-bit) as a BGRA picture; nullptr when unreadable.
std::shared_ptr<const PixelBuffer> readPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0;
  int height = 0;
  int maximum = 0;
  if (!(in >> magic >> width >> height >> maximum) || magic != "P6" || maximum != 255 || width < 2 || height < 2 ||
      width > 4096 || height > 4096) {
    return nullptr;
  }
  in.get();  // the one whitespace before the pixels
  std::vector<char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  if (!in.read(rgb.data(), static_cast<std::streamsize>(rgb.size()))) return nullptr;
  std::shared_ptr<PixelBuffer> picture = PixelBuffer::make(width, height);
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    picture->bytes[4 * i] = static_cast<uint8_t>(rgb[3 * i + 2]);
    picture->bytes[4 * i + 1] = static_cast<uint8_t>(rgb[3 * i + 1]);
    picture->bytes[4 * i + 2] = static_cast<uint8_t>(rgb[3 * i]);
    picture->bytes[4 * i + 3] = 255;
  }
  return picture;
}

// The fake camera's settings from "--v4l2-fake"'s KIND.
std::optional<SyntheticV4l2Layer::Settings> fakeCamera(std::string_view description) {
  SyntheticV4l2Layer::Settings settings;
  bool first = true;
  while (!description.empty()) {
    const size_t comma = description.find(',');
    const std::string_view word = description.substr(0, comma);
    description = comma == std::string_view::npos ? std::string_view() : description.substr(comma + 1);
    if (first) {
      if (word == "yuyv") settings.formats = {V4L2_PIX_FMT_YUYV};
      else if (word == "mjpeg") settings.formats = {V4L2_PIX_FMT_MJPEG};
      else return std::nullopt;
      first = false;
    } else if (word == "busy") {
      settings.busy = true;
    } else if (word == "refuse") {
      settings.refusesFormat = true;
    } else if (word.substr(0, 7) == "vanish=") {
      settings.vanishAfter = seconds(word.substr(7));
      if (!settings.vanishAfter) return std::nullopt;
    } else if (word.substr(0, 5) == "size=") {
      const std::string size(word.substr(5));
      int width = 0;
      int height = 0;
      char end = 0;
      if (std::sscanf(size.c_str(), "%dx%d%c", &width, &height, &end) != 2 || width < 2 || height < 2 ||
          width > 4096 || height > 4096 || width % 2 != 0) {
        return std::nullopt;
      }
      settings.sizes = {{width, height, {30}}};
    } else if (word.substr(0, 8) == "picture=") {
      settings.still = readPpm(std::string(word.substr(8)));
      if (!settings.still) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (first) return std::nullopt;
  return settings;
}

// Cameras from V4L2; microphones and phones from the synthetic devices.
class FakeCameraDevices final : public CaptureDevices {
 public:
  FakeCameraDevices(std::shared_ptr<V4l2Cameras> cameras, std::shared_ptr<CaptureDevices> others)
      : cameras_(std::move(cameras)), others_(std::move(others)) {}

  std::vector<CaptureDeviceInfo> devices(MediaType type) override {
    return type == MediaType::video ? cameras_->devices(type) : others_->devices(type);
  }
  std::optional<std::string> defaultDevice(MediaType type) override {
    return type == MediaType::video ? cameras_->defaultDevice(type) : others_->defaultDevice(type);
  }
  void enablePhones() override { others_->enablePhones(); }
  std::unique_ptr<CaptureSession> open(const std::string& uniqueId, FailureSink failed) override {
    if (uniqueId == SyntheticV4l2Layer::kCameraId) return cameras_->open(uniqueId, std::move(failed));
    return others_->open(uniqueId, std::move(failed));
  }

 private:
  std::shared_ptr<V4l2Cameras> cameras_;
  std::shared_ptr<CaptureDevices> others_;
};

std::optional<std::string> trackFile(std::string_view track) {
  if (track == "mic") return "mic.m4a";
  if (track == "screen" || track == "camera") return std::string(track) + ".mp4";
  return std::nullopt;
}

// Applies the options to `parts`; false on a bad one.
bool parseOptions(int argc, char** argv, SyntheticParts& parts, std::optional<double>& speed,
                  std::optional<WriterFailure>& writerFailure,
                  std::optional<SyntheticV4l2Layer::Settings>& fakeV4l2, bool& selfie) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Options without a value.
    if (option == "--no-screen-access") {
      parts.setScreenAccess(false);
    } else if (option == "--screen-open-fails") {
      parts.screen->setOpenFails(true);
    } else if (option == "--screen-start-fails") {
      parts.screen->setStartFails(true);
    } else if (option == "--headphones") {
      parts.voice->setSpeakersPlaying(false);
    } else if (option == "--voice-fails") {
      parts.voice->setStartFails(true);
    } else if (option == "--settings-unavailable") {
      parts.permissions->setPaneOpens(false);
    } else if (option == "--no-input-tap") {
      parts.inputTapAvailable = false;
    } else if (option == "--no-key-access") {
      parts.keysAllowed = false;
    } else if (option == "--selfie-segmenter") {
      selfie = true;
    } else {
      // Options with a value.
      if (i + 1 >= argc) return false;
      const std::string_view value = argv[++i];
      if (option == "--speed") {
        speed = seconds(value);
        if (!speed || *speed <= 0) return false;
      } else if (option == "--busy" || option == "--not-running") {
        if (!knownDevice(value)) return false;
        if (option == "--busy") {
          parts.devices->setBusy(std::string(value), true);
        } else {
          parts.devices->setNotRunning(std::string(value), true);
        }
      } else if (option == "--vanish" || option == "--fail" || option == "--backlog") {
        const auto at = idAndSeconds(value);
        if (!at || !knownDevice(at->first)) return false;
        if (option == "--backlog") {
          parts.devices->setBacklogAfter(at->first, at->second);
        } else if (option == "--vanish") {
          parts.devices->setVanishAfter(at->first, at->second);
        } else {
          parts.devices->setFailAfter(at->first, at->second);
        }
      } else if (option == "--fail-writer") {
        const auto at = idAndSeconds(value);
        if (!at) return false;
        const auto file = trackFile(at->first);
        if (!file) return false;
        writerFailure = WriterFailure{*file, at->second, std::nullopt};
      } else if (option == "--screen-stops") {
        const auto s = seconds(value);
        if (!s) return false;
        parts.screen->setStopAfter(*s);
      } else if (option == "--screen-delay") {
        const auto s = seconds(value);
        if (!s) return false;
        parts.screen->setFirstFrameDelay(*s);
      } else if (option == "--voice-stops") {
        const auto s = seconds(value);
        if (!s) return false;
        parts.voice->setFailAfter(*s);
      } else if (option == "--segmenter-delay") {
        const auto s = seconds(value);
        if (!s) return false;
        parts.segmenter.delay = *s;
      } else if (option == "--segmenter-fails") {
        const auto n = seconds(value);
        if (!n || *n != std::floor(*n)) return false;
        parts.segmenter.failFrom = static_cast<int64_t>(*n);
      } else if (option == "--v4l2-fake") {
        fakeV4l2 = fakeCamera(value);
        if (!fakeV4l2) return false;
      } else if (option == "--permission") {
        if (!setPermission(parts, value)) return false;
      } else {
        return false;
      }
    }
  }
  return true;
}

}  // namespace
}  // namespace nrv::recorder

int main(int argc, char** argv) {
  // Before anything else opens a file and could be given descriptor 3.
  nrv::recorder::claimPreviewDescriptor();
  using namespace nrv::recorder;
  SyntheticParts parts;
  std::optional<double> speed;
  std::optional<WriterFailure> writerFailure;
  std::optional<SyntheticV4l2Layer::Settings> fakeV4l2;
  bool selfie = false;
  if (!parseOptions(argc, argv, parts, speed, writerFailure, fakeV4l2, selfie)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Before any thread reads the clock.
  if (speed) setHostClockSpeed(*speed);
  AssetWriterFactory openWriter = openFFmpegWriter;
  if (writerFailure) openWriter = failingWriters(std::move(openWriter), *writerFailure);
  Platform platform = makeSyntheticPlatform(parts, std::move(openWriter));
  if (fakeV4l2) {
    auto cameras = std::make_shared<V4l2Cameras>(std::make_shared<SyntheticV4l2Layer>(std::move(*fakeV4l2)));
    platform.devices = std::make_shared<FakeCameraDevices>(std::move(cameras), platform.devices);
  }
  if (selfie) {
    platform.segmenter = []() -> std::unique_ptr<PersonSegmenter> { return std::make_unique<SelfiePersonSegmenter>(); };
  }
  return runRecorder(platform);
}
