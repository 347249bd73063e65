/*
 * Assembles a Platform from the shared test parts and the caller's writer factory; the backends
 * stay shared with the test, while the input tap and segmenter are made anew at each factory call.
 */
#include "recorder/platform/synthetic/synthetic_platform.h"

#include "recorder/platform/synthetic/synthetic_input_tap.h"
#include "recorder/platform/synthetic/synthetic_segmenter.h"

namespace nrv::recorder {

Platform makeSyntheticPlatform(const SyntheticParts& parts, AssetWriterFactory openWriter) {
  Platform platform;
  platform.screen = parts.screen;
  platform.devices = parts.devices;
  platform.voice = parts.voice;
  platform.permissions = parts.permissions;
  platform.settings = parts.permissions;
  // The flags are copied now, so changing `parts` later does not affect taps made afterwards.
  platform.inputTap = [available = parts.inputTapAvailable, keys = parts.keysAllowed] {
    return std::make_unique<SyntheticInputTap>(available, keys);
  };
  platform.openWriter = std::move(openWriter);
  platform.segmenter = [settings = parts.segmenter] { return std::make_unique<SyntheticSegmenter>(settings); };
  return platform;
}

}  // namespace nrv::recorder
