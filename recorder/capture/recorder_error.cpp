#include "recorder/capture/recorder_error.h"

#include <cstring>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <utility>

namespace nrv::recorder {

RecorderError::RecorderError(RecorderErrorCode code, std::string message)
    : code_(code), message_(std::move(message)), text_(std::string(codeText(code_)) + ": " + message_) {}

namespace {

const char kNoSpace[] = "There is not enough space to save the recording.";

// The table's names for the codes.
namespace codes {
constexpr RecorderErrorCode kInvalidCommand = RecorderErrorCode::invalidCommand;
constexpr RecorderErrorCode kPermissionDenied = RecorderErrorCode::permissionDenied;
constexpr RecorderErrorCode kDeviceBusy = RecorderErrorCode::deviceBusy;
constexpr RecorderErrorCode kSourceGone = RecorderErrorCode::sourceGone;
constexpr RecorderErrorCode kDiskFull = RecorderErrorCode::diskFull;
}  // namespace codes

// The mapping table: the first row whose domain and code match wins.
// A row without codes matches every code of its domain.
struct Row {
  const char* domain;
  std::initializer_list<long> codes;
  RecorderErrorCode code;
  const char* message;
};

const Row kTable[] = {
    {platform::kPosixDomain, {platform::kPosixNoSpace}, codes::kDiskFull, kNoSpace},
    {platform::kFileDomain, {platform::kFileOutOfSpace}, codes::kDiskFull, kNoSpace},
    {platform::kCaptureDomain, {platform::kCaptureDiskFull}, codes::kDiskFull, kNoSpace},
    {platform::kCaptureDomain,
     {platform::kCaptureDeviceNotAuthorized, platform::kCaptureNotAuthorized},
     codes::kPermissionDenied,
     "Allow recording access in System Settings."},
    {platform::kCaptureDomain,
     {platform::kCaptureDeviceInUse, platform::kCaptureDeviceUnavailable, platform::kCaptureSessionNotRunning},
     codes::kDeviceBusy,
     "The camera or microphone is in use."},
    {platform::kCaptureDomain,
     {platform::kCaptureDeviceGone, platform::kCaptureDeviceNotConnected, platform::kCaptureMediaServicesReset},
     codes::kSourceGone,
     "The recording source disconnected."},
    {platform::kScreenDomain, {platform::kScreenAccessDenied}, codes::kPermissionDenied,
     "Allow screen recording in System Settings."},
    {platform::kScreenDomain, {platform::kScreenDisplayGone}, codes::kSourceGone,
     "That display is no longer available."},
    {platform::kScreenDomain, {platform::kScreenExclusionRefused}, codes::kInvalidCommand,
     "Leaving applications out of the recording is not available on this desktop."},
    {platform::kScreenDomain, {}, codes::kSourceGone, "The recording source is no longer available."},
};

std::optional<RecorderError> tableEntry(const std::string& domain, long code) {
  for (const Row& row : kTable) {
    if (domain != row.domain) continue;
    bool matches = row.codes.size() == 0;
    for (long c : row.codes) matches = matches || c == code;
    if (matches) return RecorderError(row.code, row.message);
  }
  return std::nullopt;
}

// A platform error without its underlying cause: what the table reads.
struct Platform {
  std::string domain;
  long code;
};

std::optional<Platform> asPlatform(const std::exception& error) {
  if (auto* p = dynamic_cast<const PlatformError*>(&error)) return Platform{p->domain(), p->code()};
  if (auto* s = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = s->code().category();
    if (category == std::generic_category() || category == std::system_category())
      return Platform{platform::kPosixDomain, s->code().value()};
  }
  return std::nullopt;
}

// A platform error's cause, or the exception nested in a
// std::nested_exception (what std::throw_with_nested makes).
std::exception_ptr underlyingOf(const std::exception& error) {
  if (auto* p = dynamic_cast<const PlatformError*>(&error)) return p->underlying();
  if (auto* n = dynamic_cast<const std::nested_exception*>(&error)) return n->nested_ptr();
  return nullptr;
}

}  // namespace

RecorderError mappedError(const std::exception& error) {
  if (auto* own = dynamic_cast<const RecorderError*>(&error)) return *own;
  if (auto p = asPlatform(error)) {
    if (auto entry = tableEntry(p->domain, p->code)) return *entry;
  }
  // An out-of-space failure anywhere down the chain is what the user must
  // hear about; every other inner cause hides behind the outer description.
  if (std::exception_ptr cause = underlyingOf(error)) {
    RecorderError inner = mappedError(cause);
    if (inner.code() == RecorderErrorCode::diskFull) return inner;
  }
  return RecorderError(RecorderErrorCode::writerFailed, error.what());
}

RecorderError mappedError(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return mappedError(e);
  } catch (...) {
  }
  return RecorderError(RecorderErrorCode::writerFailed, "An unknown error occurred.");
}

}  // namespace nrv::recorder
