/*
 * Builds the failures the platform layer reports: the public constructor and both factories end in
 * the private constructor, which fills the fields, so a failure made without a code carries 0.
 */
#include "recorder/platform/platform_error.h"

#include <cstring>
#include <utility>

namespace nrv::recorder {

PlatformError::PlatformError(PlatformErrorKind kind, std::string description, std::exception_ptr underlying)
    : PlatformError(kind, 0, std::move(description), std::move(underlying)) {}

PlatformError::PlatformError(PlatformErrorKind kind, int code, std::string description,
                             std::exception_ptr underlying)
    : kind_(kind), code_(code), description_(std::move(description)), underlying_(std::move(underlying)) {}

PlatformError PlatformError::posix(int err, std::exception_ptr underlying) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  // The text is copied into a string while buffer still exists. In the C locale ENOSPC gives "No
  // space left on device."
  return PlatformError(PlatformErrorKind::systemCall, err, std::string(text) + ".", std::move(underlying));
}

PlatformError PlatformError::media(int code, std::string description, std::exception_ptr underlying) {
  return PlatformError(PlatformErrorKind::mediaLibrary, code, std::move(description), std::move(underlying));
}

}  // namespace nrv::recorder
