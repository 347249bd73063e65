// The recorder's platform on Linux: the screen and the input log from the X
// server, microphones, the system's sound and the echo-cancelled microphone
// from PulseAudio, cameras from V4L2 through `cameraLayer` (the kernel's, or
// a fake device in tests), encoding with FFmpeg, the matte's segmentation with
// the selfie network.
#pragma once

#include <memory>

#include "recorder/platform/platform.h"
#include "recorder/platform/v4l2/v4l2_cameras.h"

namespace nrv::recorder {

Platform linuxPlatform(std::shared_ptr<V4l2DeviceLayer> cameraLayer);

}  // namespace nrv::recorder
