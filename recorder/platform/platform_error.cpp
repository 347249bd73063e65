#include "recorder/platform/platform_error.h"

#include <cstring>
#include <utility>

namespace nrv::recorder {

PlatformError::PlatformError(std::string domain, long code, std::string description,
                             std::exception_ptr underlying)
    : domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)),
      underlying_(std::move(underlying)) {}

PlatformError PlatformError::posix(int err, std::exception_ptr underlying) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return PlatformError(platform::kPosixDomain, err, std::string(text) + ".", std::move(underlying));
}

}  // namespace nrv::recorder
