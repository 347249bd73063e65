// The recorder's one error kind, and the mapping that turns any failure into it.
//
// Every failure that reaches the desktop application is a short code and one
// sentence for the user. The recorder's own components throw RecorderError;
// the platform layer throws PlatformError (a domain, an integer code, an
// optional underlying cause and a description). mappedError is applied where
// errors leave the recorder: the command loop's failure reply and the fatal
// "error" event of a running recording, and in device set-up.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace nrv::recorder {

// The seven codes a RecorderError may carry.
namespace codes {
inline constexpr char kInvalidCommand[] = "invalid-command";  // a command or argument is not acceptable
inline constexpr char kInvalidState[] = "invalid-state";      // the command does not fit the recording's state
inline constexpr char kPermissionDenied[] = "permission-denied";
inline constexpr char kDeviceBusy[] = "device-busy";    // a device or capture session could not be used or started
inline constexpr char kSourceGone[] = "source-gone";    // the chosen display, window, device or phone is not there
inline constexpr char kWriterFailed[] = "writer-failed";  // a recording file could not be written or finished
inline constexpr char kDiskFull[] = "disk-full";
}  // namespace codes

class RecorderError : public std::exception {
 public:
  RecorderError(std::string code, std::string message);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // "code: message", the form diagnostic lines print.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string code_;
  std::string message_;
  std::string text_;
};

// Domains and codes the platform layer reports in. The mapping reads only
// these; any other domain falls through to "writer-failed".
namespace platform {
inline constexpr char kPosixDomain[] = "posix";  // errno values
inline constexpr int kPosixNoSpace = 28;         // ENOSPC

inline constexpr char kFileDomain[] = "file";  // the file layer's own failures
inline constexpr int kFileOutOfSpace = 640;

// Capture devices, capture sessions and the media writer.
inline constexpr char kCaptureDomain[] = "capture";
inline constexpr int kCaptureDiskFull = -11807;
inline constexpr int kCaptureNotAuthorized = -11852;
inline constexpr int kCaptureDeviceNotAuthorized = -11836;
inline constexpr int kCaptureDeviceInUse = -11817;
inline constexpr int kCaptureDeviceUnavailable = -11815;
inline constexpr int kCaptureSessionNotRunning = -11804;
inline constexpr int kCaptureDeviceGone = -11845;
inline constexpr int kCaptureDeviceNotConnected = -11814;
inline constexpr int kCaptureMediaServicesReset = -11808;

// Screen capture.
inline constexpr char kScreenDomain[] = "screen";
inline constexpr int kScreenAccessDenied = -3801;
inline constexpr int kScreenStreamFailed = -3802;
}  // namespace platform

// A failure reported by the platform layer. `underlying` is the cause it
// wraps, if any; it may be an error of any kind.
class PlatformError : public std::exception {
 public:
  PlatformError(std::string domain, long code, std::string description,
                std::exception_ptr underlying = nullptr);

  // A POSIX failure with errno `err`, described by the system's text.
  static PlatformError posix(int err, std::exception_ptr underlying = nullptr);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& description() const { return description_; }
  const std::exception_ptr& underlying() const { return underlying_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  long code_;
  std::string description_;
  std::exception_ptr underlying_;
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
