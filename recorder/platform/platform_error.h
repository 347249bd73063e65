// How the platform layer reports a failure: a domain, an integer code, an
// optional underlying cause and a description. The recorder turns these into
// its own errors (mappedError); backends only ever throw or pass these, or
// std::system_error for plain POSIX failures.
#pragma once

#include <exception>
#include <string>

namespace nrv::recorder {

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
// The display asked for is not there (any more).
inline constexpr int kScreenDisplayGone = -3815;
// The platform cannot leave the asked applications out of the picture.
inline constexpr int kScreenExclusionRefused = -3816;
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

}  // namespace nrv::recorder
