#include "nrv_voice/audio/disk_guard.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "nrv_voice/voice_error.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using Time = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

// A guard over a capacity and a clock the test sets, counting its looks.
struct FakeVolume {
  std::optional<int64_t> free = kDiskThreshold;
  Time now = Time{} + std::chrono::hours(1);
  int looks = 0;

  DiskGuard guard(double every) {
    return DiskGuard(
        every, [this](const std::filesystem::path&) { ++looks; return free; }, [this] { return now; });
  }
};

std::string codeOf(DiskGuard& guard) {
  try {
    guard.check("/volume/take.f32");
  } catch (const VoiceError& error) {
    return std::string(codeText(error.code()));
  }
  return "";
}

TEST(DiskGuard, FreeSpaceBelowTheThresholdStops) {
  struct Case {
    std::optional<int64_t> free;
    const char* code;
  };
  const Case cases[] = {
      {kDiskThreshold - 1, "disk-low"}, {kDiskThreshold, ""}, {0, "disk-low"}, {std::nullopt, ""}};
  for (const auto& c : cases) {
    FakeVolume volume;
    volume.free = c.free;
    DiskGuard guard = volume.guard(10);
    EXPECT_EQ(codeOf(guard), c.code) << c.free.value_or(-1);
    EXPECT_EQ(volume.looks, 1);
  }
}

TEST(DiskGuard, LooksAtMostOncePerInterval) {
  FakeVolume volume;
  DiskGuard guard = volume.guard(10);
  guard.check("/volume/take.f32");
  volume.now += milliseconds(9000);
  guard.check("/volume/take.f32");
  EXPECT_EQ(volume.looks, 1);
  volume.now += milliseconds(1000);  // exactly 10 s after the look: not yet
  guard.check("/volume/take.f32");
  EXPECT_EQ(volume.looks, 1);
  volume.now += milliseconds(1);
  guard.check("/volume/take.f32");
  EXPECT_EQ(volume.looks, 2);

  // A full disk between two looks goes unseen until the next look.
  volume.free = 0;
  volume.now += milliseconds(5000);
  EXPECT_EQ(codeOf(guard), "");
  volume.now += milliseconds(5001);
  EXPECT_EQ(codeOf(guard), "disk-low");
  EXPECT_EQ(volume.looks, 3);
}

TEST(DiskGuard, RealGuardLooksOnceWithinItsInterval) {
  int looks = 0;
  DiskGuard guard(2, [&](const std::filesystem::path&) { ++looks; return std::optional<int64_t>(); });
  guard.check("a");
  guard.check("a");
  EXPECT_EQ(looks, 1);
}

TEST(AvailableCapacity, AsksTheVolumeOfTheFilesFolder) {
  test::TempDir dir;
  EXPECT_GT(availableCapacity(dir / "not-yet-made.wav").value_or(-1), 0);
  EXPECT_EQ(availableCapacity(dir / "no-folder" / "x.wav"), std::nullopt);
}

// The threshold through the real statvfs, on a tmpfs of exactly 2 GiB (tmpfs
// takes memory only for what is written). Needs the right to mount.
TEST(AvailableCapacity, TmpfsAtTheThreshold) {
  test::TempDir dir;
  const auto mountPoint = dir / "volume";
  std::filesystem::create_directory(mountPoint);
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=2147483648") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mountPoint};
  const auto file = mountPoint / "clear.wav";
  EXPECT_EQ(availableCapacity(file), kDiskThreshold);
  DiskGuard first(2);
  EXPECT_NO_THROW(first.check(file));

  test::writeFile(mountPoint / "other.f32", std::string(4096, '\0'));
  DiskGuard second(2);
  EXPECT_THROW(second.check(file), VoiceError);
}

}  // namespace
}  // namespace nrv::voice
