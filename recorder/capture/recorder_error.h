// The recorder's one error kind, and the mapping that turns any failure into it.
//
// Every failure that reaches the desktop application is a short code and one
// sentence for the user. The recorder's own components throw RecorderError;
// the platform layer throws PlatformError (platform/platform_error.h). mappedError is applied where
// errors leave the recorder: the command loop's failure reply and the fatal
// "error" event of a running recording, and in device set-up.
#pragma once

#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "recorder/platform/platform_error.h"

namespace nrv::recorder {

// The seven codes a RecorderError may carry. Compared as values; `codeText`
// gives the kebab-case word that replies and "error" events carry.
enum class RecorderErrorCode {
  invalidCommand,    // a command or argument is not acceptable
  invalidState,      // the command does not fit the recording's state
  permissionDenied,
  deviceBusy,        // a device or capture session could not be used or started
  sourceGone,        // the chosen display, window, device or phone is not there
  writerFailed,      // a recording file could not be written or finished
  diskFull,
};

constexpr std::string_view codeText(RecorderErrorCode code) {
  switch (code) {
    case RecorderErrorCode::invalidCommand:
      return "invalid-command";
    case RecorderErrorCode::invalidState:
      return "invalid-state";
    case RecorderErrorCode::permissionDenied:
      return "permission-denied";
    case RecorderErrorCode::deviceBusy:
      return "device-busy";
    case RecorderErrorCode::sourceGone:
      return "source-gone";
    case RecorderErrorCode::writerFailed:
      return "writer-failed";
    case RecorderErrorCode::diskFull:
      return "disk-full";
  }
  return "writer-failed";
}

inline std::ostream& operator<<(std::ostream& out, RecorderErrorCode code) { return out << codeText(code); }

class RecorderError : public std::exception {
 public:
  RecorderError(RecorderErrorCode code, std::string message);

  RecorderErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // "code: message", the form diagnostic lines print.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  RecorderErrorCode code_;
  std::string message_;
  std::string text_;
};

// Turns any error into a RecorderError; never fails. A RecorderError maps to
// itself; a platform error by the table in recorder_error.cpp; anything else
// becomes "writer-failed" with the error's own description, unless a
// disk-full error sits somewhere down its chain of causes, which wins.
// std::system_error of the errno categories counts as a POSIX platform error,
// and the exception a std::nested_exception holds counts as its cause.
RecorderError mappedError(const std::exception& error);
RecorderError mappedError(const std::exception_ptr& error);

}  // namespace nrv::recorder
