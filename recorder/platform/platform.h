// The platform the recorder runs on: one backend for each capability,
// chosen in one place. The program builds it from the real backends; tests
// build it from the synthetic ones.
#pragma once

#include <functional>
#include <memory>

#include "recorder/platform/asset_writer.h"
#include "recorder/platform/capture_devices.h"
#include "recorder/platform/input_tap.h"
#include "recorder/platform/permission_probes.h"
#include "recorder/platform/person_segmenter.h"
#include "recorder/platform/screen_capture.h"
#include "recorder/platform/voice_route.h"

namespace nrv::recorder {

struct Platform {
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<CaptureDevices> devices;
  std::shared_ptr<VoiceRoute> voice;
  std::shared_ptr<PermissionProbes> permissions;
  std::shared_ptr<SettingsOpener> settings;
  // A new input tap for each screen recording.
  std::function<std::unique_ptr<InputTap>()> inputTap;
  AssetWriterFactory openWriter;
  SegmenterFactory segmenter;
};

}  // namespace nrv::recorder
