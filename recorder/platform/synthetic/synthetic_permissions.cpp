/*
 * Answers permission queries from stored values that the setters change, under one mutex so that a
 * test can change them while another thread asks; a new value shows at the next query.
 */
#include "recorder/platform/synthetic/synthetic_permissions.h"

namespace nrv::recorder {

ScreenCaptureAccess SyntheticPermissions::screenCaptureAccess() {
  std::lock_guard lock(mutex_);
  // Without access the answer is unknown, not a definite denial.
  return screen_ ? ScreenCaptureAccess::granted : ScreenCaptureAccess::unknown;
}

CaptureAuthorization SyntheticPermissions::authorization(MediaType type) {
  std::lock_guard lock(mutex_);
  switch (type) {
    case MediaType::video:
      return camera_;
    case MediaType::audio:
      return microphone_;
    // Muxed devices have no stored answer and get unknown, whatever the setters were given.
    case MediaType::muxed:
      break;
  }
  return CaptureAuthorization::unknown;
}

InputMonitoringAccess SyntheticPermissions::inputMonitoring() {
  std::lock_guard lock(mutex_);
  return input_;
}

bool SyntheticPermissions::accessibilityTrusted() {
  std::lock_guard lock(mutex_);
  return accessibility_;
}

bool SyntheticPermissions::openPrivacyPane(const std::string& anchor) {
  std::lock_guard lock(mutex_);
  // The anchor is kept even when the answer is false, so openedPanes() also shows attempts that
  // did not open a pane.
  panes_.push_back(anchor);
  return paneOpens_;
}

void SyntheticPermissions::setScreenCaptureAccess(bool granted) {
  std::lock_guard lock(mutex_);
  screen_ = granted;
}

void SyntheticPermissions::setAuthorization(MediaType type, CaptureAuthorization authorization) {
  std::lock_guard lock(mutex_);
  // A type other than video or audio changes nothing.
  if (type == MediaType::video) camera_ = authorization;
  if (type == MediaType::audio) microphone_ = authorization;
}

void SyntheticPermissions::setInputMonitoring(InputMonitoringAccess access) {
  std::lock_guard lock(mutex_);
  input_ = access;
}

void SyntheticPermissions::setAccessibilityTrusted(bool trusted) {
  std::lock_guard lock(mutex_);
  accessibility_ = trusted;
}

void SyntheticPermissions::setPaneOpens(bool opens) {
  std::lock_guard lock(mutex_);
  paneOpens_ = opens;
}

std::vector<std::string> SyntheticPermissions::openedPanes() const {
  std::lock_guard lock(mutex_);
  return panes_;
}

}  // namespace nrv::recorder
