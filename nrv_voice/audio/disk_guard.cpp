/*
 * Measures the free space on a file's volume and throws once it is known to be too low; the guard
 * remembers its last look, so calls within the interval only read the clock.
 */
#include "nrv_voice/audio/disk_guard.h"

#include <sys/statvfs.h>

#include <utility>

#include "nrv_voice/voice_error.h"

namespace nrv::voice {

std::optional<int64_t> availableCapacity(const std::filesystem::path& location) {
  std::filesystem::path folder = location.parent_path();
  // A bare file name has no parent path, and statvfs fails on an empty one.
  if (folder.empty()) folder = ".";
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

DiskGuard::DiskGuard(double every, CapacitySource capacity, Clock clock)
    : every_(every), capacity_(std::move(capacity)), clock_(std::move(clock)) {}

void DiskGuard::check(const std::filesystem::path& location) {
  const auto now = clock_();
  if (checked_ && now - *checked_ <= every_) return;
  checked_ = now;
  std::optional<int64_t> free = capacity_(location);
  if (free && *free < kDiskThreshold) throw VoiceError::diskLow();
}

}  // namespace nrv::voice
