// The synthetic platform: every capability of Platform from the synthetic
// backends, for tests and the test-only program nrv-recorder-synthetic.
//
// It answers like a desktop with one 1920 x 1080 display, two windows of
// other programs, a 1280 x 720 camera, a microphone and a phone, and
// everything allowed. Tests keep the parts to work their controls while the
// recorder runs on the platform made of them.
#pragma once

#include <memory>

#include "recorder/platform/platform.h"
#include "recorder/platform/synthetic/synthetic_devices.h"
#include "recorder/platform/synthetic/synthetic_permissions.h"
#include "recorder/platform/synthetic/synthetic_screen.h"
#include "recorder/platform/synthetic/synthetic_segmenter.h"
#include "recorder/platform/synthetic/synthetic_voice_route.h"

namespace nrv::recorder {

struct SyntheticParts {
  std::shared_ptr<SyntheticScreen> screen = std::make_shared<SyntheticScreen>();
  std::shared_ptr<SyntheticDevices> devices = std::make_shared<SyntheticDevices>();
  std::shared_ptr<SyntheticVoiceRoute> voice = std::make_shared<SyntheticVoiceRoute>(devices);
  std::shared_ptr<SyntheticPermissions> permissions = std::make_shared<SyntheticPermissions>();
  // Each recording gets a new SyntheticInputTap made with these.
  bool inputTapAvailable = true;
  bool keysAllowed = true;
  // Each live matte gets a new SyntheticSegmenter made with these.
  SyntheticSegmenter::Settings segmenter;

  // Screen recording allowed or not, for the screen and the probes alike.
  void setScreenAccess(bool granted) const {
    screen->setAccessGranted(granted);
    permissions->setScreenCaptureAccess(granted);
  }
};

// The platform made of `parts`, writing its files with `openWriter` (the
// program passes openFFmpegWriter), segmenting with SyntheticSegmenter.
Platform makeSyntheticPlatform(const SyntheticParts& parts, AssetWriterFactory openWriter);

}  // namespace nrv::recorder
