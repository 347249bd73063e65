// Permission probes and a settings opener for tests: every answer is set by
// the test (everything allowed by default), and the privacy panes asked for
// are remembered.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "recorder/platform/permission_probes.h"

namespace nrv::recorder {

class SyntheticPermissions final : public PermissionProbes, public SettingsOpener {
 public:
  ScreenCaptureAccess screenCaptureAccess() override;
  CaptureAuthorization authorization(MediaType type) override;
  InputMonitoringAccess inputMonitoring() override;
  bool accessibilityTrusted() override;
  // Remembers `anchor` and gives the answer set by setPaneOpens().
  bool openPrivacyPane(const std::string& anchor) override;

  void setScreenCaptureAccess(bool granted);
  // Video for cameras, audio for microphones.
  void setAuthorization(MediaType type, CaptureAuthorization authorization);
  void setInputMonitoring(InputMonitoringAccess access);
  void setAccessibilityTrusted(bool trusted);
  void setPaneOpens(bool opens);

  // The anchors openPrivacyPane() was called with, in order.
  std::vector<std::string> openedPanes() const;

 private:
  mutable std::mutex mutex_;
  bool screen_ = true;
  CaptureAuthorization camera_ = CaptureAuthorization::authorized;
  CaptureAuthorization microphone_ = CaptureAuthorization::authorized;
  InputMonitoringAccess input_ = InputMonitoringAccess::granted;
  bool accessibility_ = true;
  bool paneOpens_ = true;
  std::vector<std::string> panes_;
};

}  // namespace nrv::recorder
