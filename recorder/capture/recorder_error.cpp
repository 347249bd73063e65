#include "recorder/capture/recorder_error.h"

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <utility>

namespace nrv::recorder {

RecorderError::RecorderError(RecorderErrorCode code, std::string message)
    : code_(code), message_(std::move(message)), text_(std::string(codeText(code_)) + ": " + message_) {}

namespace {

const char kNoSpace[] = "There is not enough space to save the recording.";

// The mapping table: each kind in at most one row. systemCall (unless the
// disk is full) and mediaLibrary have none: they fall through.
struct Row {
  std::initializer_list<PlatformErrorKind> kinds;
  RecorderErrorCode code;
  const char* message;
};

using Kind = PlatformErrorKind;
const Row kTable[] = {
    {{Kind::diskFull}, RecorderErrorCode::diskFull, kNoSpace},
    {{Kind::notAuthorized}, RecorderErrorCode::permissionDenied, "Allow recording access in System Settings."},
    {{Kind::deviceInUse, Kind::deviceUnavailable, Kind::captureFailed}, RecorderErrorCode::deviceBusy,
     "The camera or microphone is in use."},
    {{Kind::deviceGone, Kind::deviceNotConnected, Kind::soundServerGone}, RecorderErrorCode::sourceGone,
     "The recording source disconnected."},
    {{Kind::screenNotAuthorized}, RecorderErrorCode::permissionDenied, "Allow screen recording in System Settings."},
    {{Kind::displayGone}, RecorderErrorCode::sourceGone, "That display is no longer available."},
    {{Kind::exclusionRefused}, RecorderErrorCode::invalidCommand,
     "Leaving applications out of the recording is not available on this desktop."},
    {{Kind::screenStreamFailed}, RecorderErrorCode::sourceGone, "The recording source is no longer available."},
};

std::optional<RecorderError> tableEntry(PlatformErrorKind kind) {
  for (const Row& row : kTable) {
    for (PlatformErrorKind k : row.kinds) {
      if (k == kind) return RecorderError(row.code, row.message);
    }
  }
  return std::nullopt;
}

// The kind of a platform error, as the table reads it: a system call that
// found the disk full is a full disk.
std::optional<PlatformErrorKind> platformKind(const std::exception& error) {
  int err = 0;
  if (auto* p = dynamic_cast<const PlatformError*>(&error)) {
    if (p->kind() != Kind::systemCall) return p->kind();
    err = p->code();
  } else if (auto* s = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_category& category = s->code().category();
    if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
    err = s->code().value();
  } else {
    return std::nullopt;
  }
  return err == ENOSPC ? Kind::diskFull : Kind::systemCall;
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
  if (auto kind = platformKind(error)) {
    if (auto entry = tableEntry(*kind)) return *entry;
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
