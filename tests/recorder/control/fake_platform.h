// Small stand-ins for the platform's listings, permission probes and settings
// opener: each answers from public fields the test sets, and records what it
// was asked.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "recorder/platform/platform.h"
#include "recorder/platform/platform_error.h"

namespace nrv::recorder::testing {

// The answers are independent of each other: clearing `access` does not make content() throw, only
// `contentFails` does.
class FakeScreen : public ScreenCapture {
 public:
  bool access = true;
  std::vector<DisplayInfo> displayList;
  std::vector<WindowInfo> windowList;
  bool contentFails = false;
  std::map<uint32_t, std::shared_ptr<const PixelBuffer>> images;
  int contentCalls = 0;
  // Empty until content() is called, then the argument of the latest call.
  std::optional<bool> askedOffScreenToo;

  bool accessGranted() override { return access; }
  std::vector<DisplayInfo> displays() override { return displayList; }
  ShareableContent content(bool offScreenToo) override {
    // Count and argument are recorded before the throw, so a failed query leaves its trace too.
    ++contentCalls;
    askedOffScreenToo = offScreenToo;
    if (contentFails) throw PlatformError(PlatformErrorKind::screenNotAuthorized, "denied");
    return {displayList, windowList};
  }
  std::shared_ptr<const PixelBuffer> windowImage(uint32_t windowId) override {
    auto it = images.find(windowId);
    // A window without an entry has no picture: null, not an error.
    return it == images.end() ? nullptr : it->second;
  }
  std::unique_ptr<ScreenStream> openStream(const ScreenFilter&, const ScreenStreamSettings&, ScreenSinks) override {
    throw std::logic_error("not for this test");
  }
};

class FakeDevices : public CaptureDevices {
 public:
  std::map<MediaType, std::vector<CaptureDeviceInfo>> lists;
  std::map<MediaType, std::string> defaults;
  int enableCalls = 0;

  // operator[] adds an empty list for a type the test never set, so asking for it finds no devices
  // instead of failing.
  std::vector<CaptureDeviceInfo> devices(MediaType type) override { return lists[type]; }
  std::optional<std::string> defaultDevice(MediaType type) override {
    auto it = defaults.find(type);
    return it == defaults.end() ? std::nullopt : std::optional(it->second);
  }
  // Only counts. The phones in `lists` are visible whether or not this was called.
  void enablePhones() override { ++enableCalls; }
  std::unique_ptr<CaptureSession> open(const std::string&, FailureSink) override {
    throw std::logic_error("not for this test");
  }
};

class FakeProbes : public PermissionProbes {
 public:
  bool screen = false;
  CaptureAuthorization camera = CaptureAuthorization::authorized;
  CaptureAuthorization microphone = CaptureAuthorization::authorized;
  InputMonitoringAccess input = InputMonitoringAccess::granted;
  bool accessibility = false;

  ScreenCaptureAccess screenCaptureAccess() override {
    // False reads as unknown, not as denied: this fake never denies the screen.
    return screen ? ScreenCaptureAccess::granted : ScreenCaptureAccess::unknown;
  }
  CaptureAuthorization authorization(MediaType type) override {
    // Any type other than video, muxed included, gets the microphone's answer.
    return type == MediaType::video ? camera : microphone;
  }
  InputMonitoringAccess inputMonitoring() override { return input; }
  bool accessibilityTrusted() override { return accessibility; }
};

class FakeSettings : public SettingsOpener {
 public:
  bool opens = true;
  std::vector<std::string> anchors;

  bool openPrivacyPane(const std::string& anchor) override {
    // The anchor is kept even when `opens` is false, so a refused attempt can be seen as well.
    anchors.push_back(anchor);
    return opens;
  }
};

}  // namespace nrv::recorder::testing
