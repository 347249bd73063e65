// The platform boundary for privacy permissions: what the platform lets us
// record, and opening the place where the user can change it.
//
// Backends: probes of what Linux gates (x11/, pulse/, v4l2/) and synthetic/
// for tests. Probes never prompt and never hang.
#pragma once

#include <string>

#include "recorder/platform/capture_devices.h"

namespace nrv::recorder {

// The capture permission of cameras and microphones; the numbers are the
// ones the status words are mapped from.
enum class CaptureAuthorization : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3, unknown = 4 };

// Screen capture (and with it the system's sound): denied only where the
// platform has no way to capture the screen at all.
enum class ScreenCaptureAccess { granted, unknown, denied };

// Input monitoring: 0 granted, 1 denied, anything else unknown.
enum class InputMonitoringAccess : int { granted = 0, denied = 1, unknown = 2 };

class PermissionProbes {
 public:
  virtual ~PermissionProbes() = default;

  // Whether the screen (and with it the system's sound) may be recorded.
  virtual ScreenCaptureAccess screenCaptureAccess() = 0;
  // Asks the user to let us record the screen; returns at once, whatever
  // the user answers later. Nothing where the platform has no such prompt.
  virtual void requestScreenCapture() {}
  // Cameras (video) and microphones (audio).
  virtual CaptureAuthorization authorization(MediaType type) = 0;
  // Listening to the keyboard and pointer.
  virtual InputMonitoringAccess inputMonitoring() = 0;
  // Acting on other programs' windows.
  virtual bool accessibilityTrusted() = 0;
};

class SettingsOpener {
 public:
  virtual ~SettingsOpener() = default;
  // Opens the system's privacy settings at `anchor` ("Privacy_Camera", ...);
  // false when nothing could be opened.
  virtual bool openPrivacyPane(const std::string& anchor) = 0;
};

}  // namespace nrv::recorder
