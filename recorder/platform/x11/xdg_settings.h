// Opening the privacy settings on a Linux desktop: the privacy address goes
// to xdg-open, which hands it to whatever the desktop registered for it.
#pragma once

#include <chrono>
#include <string>

#include "recorder/platform/permission_probes.h"

namespace nrv::recorder::x11 {

// The address of the privacy settings; the pane's anchor follows it.
inline constexpr char kPrivacySettingsAddress[] = "settings://privacy?";

class XdgSettingsOpener final : public SettingsOpener {
 public:
  explicit XdgSettingsOpener(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Runs `xdg-open <address><anchor>` from $PATH, without a shell and with
  // its output discarded; true when it exits with 0 within the time limit.
  // No xdg-open, a failure or a run past the limit (it is then killed) give
  // false.
  bool openPrivacyPane(const std::string& anchor) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace nrv::recorder::x11
