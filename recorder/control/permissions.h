// The privacy permissions the recorder reports and asks for, the settings
// pane where the user changes them, and where the settings window lies, so
// that the desktop application can guide the user through granting access.
//
// Permission names, compared exactly: "screen", "systemAudio", "camera",
// "microphone", "inputMonitoring", "accessibility". Status words: "granted",
// "denied", "not-determined", "unknown". Any other name fails with
// RecorderError "invalid-command" "Unknown permission." before anything is
// asked or opened.
//
// Linux has no permission prompts: the probes read what the system gates
// (design.md, "Permission words on Linux"), and a request only reads the
// words again. Everything here runs on the caller's thread and never hangs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "recorder/platform/permission_probes.h"
#include "recorder/platform/rect.h"
#include "recorder/platform/screen_capture.h"

namespace nrv::recorder {

// Every permission with its status word, read afresh.
json::Object permissions(PermissionProbes& probes);

// {"permission": name, "status": its word read after the request}.
json::Object requestPermission(PermissionProbes& probes, const std::string& name);

// Opens the privacy pane of the permission: {"opened": whether something
// opened}. A pane that does not open is no error.
json::Object openSettings(SettingsOpener& opener, const std::string& name);

// The anchor of the permission's privacy pane ("Privacy_ScreenCapture", ...),
// nothing for an unknown name.
std::optional<std::string> privacyPaneAnchor(const std::string& name);

// The largest on-screen settings window as {"x","y","w","h"}, or null when
// there is none or the window list cannot be read.
json::Value settingsWindow(ScreenCapture& screen);

// Over `windows` in their order: owned by "System Settings" or "System
// Preferences", or of a desktop's settings program (by the class of its
// WM_CLASS: GNOME, KDE, Xfce, Cinnamon, MATE), at layer 0, on screen, of
// finite position and positive finite size. A later window replaces the best only with a strictly larger area,
// so of equal areas the first listed wins. The rectangle is not clipped.
std::optional<Rect> largestSettingsWindow(const std::vector<WindowInfo>& windows);

// Status words of the capture authorization and of input-monitoring access;
// values outside the enumerations give "unknown".
const char* authorization(CaptureAuthorization value);
// The word of a screen-capture access.
const char* screenCaptureStatus(ScreenCaptureAccess access);
const char* inputMonitoringStatus(InputMonitoringAccess access);

}  // namespace nrv::recorder
