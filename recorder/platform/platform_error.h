// How the platform layer reports a failure: what kind of failure it is, in
// the terms of the Linux layer that saw it, a description, and optionally the
// cause it wraps. The recorder turns these into its own errors (mappedError);
// backends only ever throw or pass these, or std::system_error for plain
// POSIX failures.
#pragma once

#include <exception>
#include <string>

namespace nrv::recorder {

// The kinds of platform failure. The recorder's mapping reads the kind (and
// for a system call, whether its errno is ENOSPC); systemCall with any other
// errno and mediaLibrary fall through to "writer-failed" with the
// description.
enum class PlatformErrorKind {
  systemCall,   // a system call failed; code() is its errno
  mediaLibrary, // the media library (FFmpeg) failed in its own terms; code() is its error code
  diskFull,     // a file found no room on its volume, seen without an errno

  // Cameras, microphones, the sound server and their capture streams.
  notAuthorized,       // the user may not use the device (its node or server refused access)
  deviceInUse,         // another program holds the device
  deviceUnavailable,   // the device or its server could not be opened or started
  captureFailed,       // the device was opened but its capture does not run
  deviceGone,          // the device went away while it was recording
  deviceNotConnected,  // the device asked for is not there
  soundServerGone,     // the sound server went away while it was recording

  // The screen: the display server, the desktop portal and their streams.
  screenNotAuthorized,  // the desktop refused to share its screen
  screenStreamFailed,   // a screen stream could not be made, started or kept going
  displayGone,          // the display asked for is not there (any more)
  exclusionRefused,     // the desktop cannot leave the asked applications out of the picture
};

// A failure reported by the platform layer. `underlying` is the cause it
// wraps, if any; it may be an error of any kind.
class PlatformError : public std::exception {
 public:
  PlatformError(PlatformErrorKind kind, std::string description, std::exception_ptr underlying = nullptr);

  // A system call failed with errno `err`, described by the system's text.
  static PlatformError posix(int err, std::exception_ptr underlying = nullptr);
  // The media library failed with its own error `code`.
  static PlatformError media(int code, std::string description, std::exception_ptr underlying = nullptr);

  PlatformErrorKind kind() const { return kind_; }
  // The errno of a systemCall, the library's code of a mediaLibrary
  // failure; 0 for every other kind.
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  const std::exception_ptr& underlying() const { return underlying_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  PlatformError(PlatformErrorKind kind, int code, std::string description, std::exception_ptr underlying);

  PlatformErrorKind kind_;
  int code_;
  std::string description_;
  std::exception_ptr underlying_;
};

}  // namespace nrv::recorder
