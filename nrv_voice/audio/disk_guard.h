// Stops the clear voice before the disk that receives it fills up.
//
// A guard looks at the free space of one output's volume at most once per
// interval, so callers may check before every chunk they write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace nrv::voice {

// Below this many free bytes (2 GiB) the clear voice stops; the recorder's
// clear-voice tap stops at the same point with the same sentence.
inline constexpr int64_t kDiskThreshold = 2147483648;

// Free bytes for unprivileged users on the volume that holds the file's
// folder (statvfs: available blocks times fragment size); nothing when the
// volume cannot be asked.
std::optional<int64_t> availableCapacity(const std::filesystem::path& location);

class DiskGuard {
 public:
  using CapacitySource = std::function<std::optional<int64_t>(const std::filesystem::path&)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `every` is the least time in seconds between two looks. Tests hand in
  // their own capacity source and clock.
  explicit DiskGuard(double every, CapacitySource capacity = availableCapacity,
                     Clock clock = std::chrono::steady_clock::now);

  // Looks at the free space when more than `every` seconds passed since the
  // last look (the first call always looks) and throws VoiceError "disk-low"
  // when it is known and below kDiskThreshold. An unknown free space passes.
  void check(const std::filesystem::path& location);

 private:
  std::chrono::duration<double> every_;
  CapacitySource capacity_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> checked_;  // nothing: never looked
};

}  // namespace nrv::voice
