/*
 * Turns the answers of the permission probes into status words, maps permission names to settings
 * panes and locates the settings window. One table decides which names exist, and both the request
 * and the open command consult it before they touch a probe or the opener. A request then reads
 * all the words again and picks its own. The window search filters the platform's list and keeps
 * the largest match.
 */
#include "recorder/control/permissions.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "recorder/capture/geometry.h"
#include "recorder/capture/recorder_error.h"

namespace nrv::recorder {
namespace {

struct Permission {
  const char* name;
  const char* pane;  // the privacy pane that governs it
};

// System sound is captured with the screen, so it shares the screen's pane.
constexpr Permission kPermissions[] = {
    {"screen", "ScreenCapture"}, {"systemAudio", "ScreenCapture"},   {"camera", "Camera"},
    {"microphone", "Microphone"}, {"inputMonitoring", "ListenEvent"}, {"accessibility", "Accessibility"},
};

// The comparison is exact, so "Camera" finds nothing. The pointer leads into the constant table
// and stays valid for the whole run.
const Permission* find(const std::string& name) {
  for (const Permission& permission : kPermissions) {
    if (name == permission.name) return &permission;
  }
  return nullptr;
}

// The desktops' settings programs by the class of their WM_CLASS, compared
// without case: GNOME, KDE, Xfce, Cinnamon, MATE.
constexpr const char* kSettingsClasses[] = {"gnome-control-center", "systemsettings",       "xfce4-settings-manager",
                                            "cinnamon-settings",    "cinnamon-settings.py", "mate-control-center"};

// Application names must match exactly, while the class, carried in bundleId, matches in any case:
// "Systemsettings" is accepted.
bool settingsProgram(const WindowInfo& window) {
  if (window.app == "System Settings" || window.app == "System Preferences") return true;
  return std::any_of(std::begin(kSettingsClasses), std::end(kSettingsClasses), [&](const char* name) {
    return strcasecmp(window.bundleId.c_str(), name) == 0;
  });
}

[[noreturn]] void unknownPermission() { throw RecorderError(RecorderErrorCode::invalidCommand, "Unknown permission."); }

}  // namespace

// The screen is probed once, so "screen" and "systemAudio" cannot disagree within one reply.
// Accessibility is a plain yes or no, so a "no" is reported as "unknown" and never as "denied".
json::Object permissions(PermissionProbes& probes) {
  const char* screen = screenCaptureStatus(probes.screenCaptureAccess());
  return {
      {"screen", screen},
      {"systemAudio", screen},
      {"camera", authorization(probes.authorization(MediaType::video))},
      {"microphone", authorization(probes.authorization(MediaType::audio))},
      {"inputMonitoring", inputMonitoringStatus(probes.inputMonitoring())},
      {"accessibility", probes.accessibilityTrusted() ? "granted" : "unknown"},
  };
}

json::Object requestPermission(PermissionProbes& probes, const std::string& name) {
  if (find(name) == nullptr) unknownPermission();
  // The screen's prompt answers later, if ever: the status is read at once.
  if (name == "screen" || name == "systemAudio") probes.requestScreenCapture();
  const json::Object words = permissions(probes);
  const auto word = words.find(name);
  // A name that passed find() has a key in the reply today; the fallback matters only if the table
  // gains a name that permissions() does not report.
  return {{"permission", name}, {"status", word != words.end() ? word->second : json::Value("unknown")}};
}

// Names that share a pane share the anchor: "screen" and "systemAudio" both give
// "Privacy_ScreenCapture".
std::optional<std::string> privacyPaneAnchor(const std::string& name) {
  const Permission* permission = find(name);
  if (permission == nullptr) return std::nullopt;
  return std::string("Privacy_") + permission->pane;
}

json::Object openSettings(SettingsOpener& opener, const std::string& name) {
  const std::optional<std::string> anchor = privacyPaneAnchor(name);
  // unknownPermission() does not return, so the anchor is set once this line is passed and nothing
  // is opened for an unknown name.
  if (!anchor) unknownPermission();
  return {{"opened", opener.openPrivacyPane(*anchor)}};
}

json::Value settingsWindow(ScreenCapture& screen) {
  std::vector<WindowInfo> windows;
  // Only the query is guarded. Anything not derived from std::exception still reaches the caller.
  try {
    windows = screen.content(false).windows;
  } catch (const std::exception&) {
    return nullptr;  // an unreadable window list holds no settings window
  }
  const std::optional<Rect> best = largestSettingsWindow(windows);
  if (!best) return nullptr;
  return rectJSON(*best);
}

std::optional<Rect> largestSettingsWindow(const std::vector<WindowInfo>& windows) {
  std::optional<Rect> best;
  double bestArea = 0;
  for (const WindowInfo& window : windows) {
    if (!settingsProgram(window)) continue;
    if (window.layer != 0 || !window.onScreen) continue;
    const Rect& frame = window.frame;
    // An infinite side would give an infinite area and beat every real window, and a NaN area
    // would win if it came first. The position plays no part in the area but goes into the reply,
    // so it must be finite as well.
    if (!std::isfinite(frame.x) || !std::isfinite(frame.y) || !std::isfinite(frame.width) ||
        !std::isfinite(frame.height) || frame.width <= 0 || frame.height <= 0) {
      continue;
    }
    const double area = frame.width * frame.height;
    // The first match is taken whatever its area. After 800 x 600, a window of 600 x 800 has the
    // same 480000 and does not replace it.
    if (!best || area > bestArea) {
      best = frame;
      bestArea = area;
    }
  }
  return best;
}

// A restricted device is reported like a denied one, so callers cannot tell the two apart.
const char* authorization(CaptureAuthorization value) {
  switch (value) {
    case CaptureAuthorization::notDetermined: return "not-determined";
    case CaptureAuthorization::restricted:
    case CaptureAuthorization::denied: return "denied";
    case CaptureAuthorization::authorized: return "granted";
    default: return "unknown";
  }
}

const char* screenCaptureStatus(ScreenCaptureAccess access) {
  switch (access) {
    case ScreenCaptureAccess::granted: return "granted";
    case ScreenCaptureAccess::denied: return "denied";
    default: return "unknown";
  }
}

// Any value besides these two, including one outside the enumeration, becomes "unknown".
const char* inputMonitoringStatus(InputMonitoringAccess access) {
  switch (access) {
    case InputMonitoringAccess::granted: return "granted";
    case InputMonitoringAccess::denied: return "denied";
    default: return "unknown";
  }
}

}  // namespace nrv::recorder
