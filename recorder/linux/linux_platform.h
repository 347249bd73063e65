// The recorder's platform on Linux: the screen and the input log from the X
// server, or on a Wayland desktop the screen through the desktop portal and
// no input log; microphones, the system's sound and the echo-cancelled microphone
// from PulseAudio, cameras from V4L2 through `cameraLayer` (the kernel's, or
// a fake device in tests), encoding with FFmpeg, the matte's segmentation with
// the selfie network.
#pragma once

#include <memory>

#include "recorder/platform/platform.h"
#include "recorder/platform/v4l2/v4l2_cameras.h"

namespace nrv::recorder {

// How the screen is recorded.
enum class ScreenBackend { x11, portal };

// The session's: the portal when the session is Wayland (XDG_SESSION_TYPE is
// "wayland" or WAYLAND_DISPLAY is set, even beside DISPLAY: the X server is
// then XWayland, which sees only its own few windows), X11 otherwise.
// NRV_RECORDER_SCREEN ("x11" or "portal") overrides it, for tests.
ScreenBackend screenBackend();

Platform linuxPlatform(std::shared_ptr<V4l2DeviceLayer> cameraLayer);

}  // namespace nrv::recorder
