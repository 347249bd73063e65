#include "recorder/capture/voice_tap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <numbers>
#include <thread>

#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

template <typename T>
Sample pcm(const AudioFormat& format, const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return audioSample(format, std::move(bytes), MediaTime{});
}

// `count` mono 48 kHz samples, all distinct and none zero: sample j of
// buffer `id` is id * 100000 + j + 1.
Sample mono(int id, int count) {
  std::vector<float> values(count);
  for (int j = 0; j < count; ++j) values[j] = static_cast<float>(id * 100000 + j + 1);
  return pcm(AudioFormat::float32(48000, 1), values);
}

float valueOf(int id, int j) { return static_cast<float>(id * 100000 + j + 1); }

// Offers return at once: waits (a little) until the tap's queue has written
// `bytes` to the take.
void waitForSize(const std::filesystem::path& path, uintmax_t bytes) {
  for (int i = 0; i < 500 && std::filesystem::file_size(path) < bytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(std::filesystem::file_size(path), bytes);
}

class VoiceTapTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir / VoiceTap::kFileName; }
  std::vector<float> take() const { return test::floatsOf(test::readFile(path())); }

  test::TempDir dir;
};

TEST_F(VoiceTapTest, BuffersArePlacedAtTheirSessionTime) {
  struct Offer {
    double time;  // seconds
    int count;
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    size_t size;
    // (index in the take, buffer id or -1 for zero, sample within the buffer)
    std::vector<std::tuple<size_t, int, int>> probes;
  };
  const Case cases[] = {
      {"first buffer at 0.5 s", {{0.5, 1000}}, 25000, {{0, -1, 0}, {23999, -1, 0}, {24000, 0, 0}, {24999, 0, 999}}},
      {"gap after 100000 samples", {{0, 100000}, {3.0, 1000}}, 145000,
       {{99999, 0, 99999}, {100000, -1, 0}, {143999, -1, 0}, {144000, 1, 0}}},
      {"ten seconds of zeros", {{10.0, 10}}, 480010, {{0, -1, 0}, {479999, -1, 0}, {480000, 0, 0}}},
      {"small jitter is absorbed", {{0, 10000}, {9700.0 / 48000, 1000}, {11300.0 / 48000, 10}}, 11010,
       {{10000, 1, 0}, {10999, 1, 999}, {11000, 2, 0}}},
      // The take starts exactly on the timeline, so a drift of 6 ms that
      // follows stays inside the allowance.
      {"a first buffer 5 ms in", {{240.0 / 48000, 1000}, {1528.0 / 48000, 1000}}, 2240,
       {{0, -1, 0}, {239, -1, 0}, {240, 0, 0}, {1239, 0, 999}, {1240, 1, 0}}},
      // 480 samples (10 ms) either way are jitter; one more is a gap or an
      // overlap.
      {"a gap of exactly 480 samples", {{0, 10000}, {10480.0 / 48000, 10}}, 10010, {{10000, 1, 0}, {10009, 1, 9}}},
      {"a gap of 481 samples", {{0, 10000}, {10481.0 / 48000, 10}}, 10491,
       {{10000, -1, 0}, {10480, -1, 0}, {10481, 1, 0}}},
      {"an overlap of exactly 480 samples", {{0, 10000}, {9520.0 / 48000, 1000}}, 11000,
       {{9999, 0, 9999}, {10000, 1, 0}, {10999, 1, 999}}},
      {"an overlap of 481 samples", {{0, 10000}, {9519.0 / 48000, 1000}}, 10519, {{10000, 1, 481}, {10518, 1, 999}}},
      {"an overlap is cut off the start", {{0, 10000}, {9000.0 / 48000, 1500}}, 10500,
       {{9999, 0, 9999}, {10000, 1, 1000}, {10499, 1, 1499}}},
      {"a buffer wholly overlapped is dropped", {{0, 10000}, {8000.0 / 48000, 1024}, {10000.0 / 48000, 1}}, 10001,
       {{9999, 0, 9999}, {10000, 2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    VoiceTap tap(path());
    for (size_t i = 0; i < c.offers.size(); ++i) tap.offer(mono(static_cast<int>(i), c.offers[i].count), c.offers[i].time);
    ASSERT_TRUE(tap.finish());
    std::vector<float> got = take();
    ASSERT_EQ(got.size(), c.size);
    for (auto [index, id, j] : c.probes) EXPECT_EQ(got[index], id < 0 ? 0.0f : valueOf(id, j)) << index;
  }
}

TEST_F(VoiceTapTest, SampleIndexRoundsHalvesAwayFromZero) {
  EXPECT_EQ(VoiceTap::sampleIndex(2.5 / 48000), 3);
  EXPECT_EQ(VoiceTap::sampleIndex(2.4999 / 48000), 2);
  EXPECT_EQ(VoiceTap::sampleIndex(0.5), 24000);
}

// A 1 kHz tone of amplitude 0.5 at 44.1 kHz in two identical channels.
std::vector<float> stereoTone(int frames) {
  std::vector<float> values(2 * frames);
  for (int i = 0; i < frames; ++i) {
    values[2 * i] = values[2 * i + 1] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 44100.0));
  }
  return values;
}

TEST_F(VoiceTapTest, OtherFormatsBecomeMono48kHz) {
  VoiceTap tap(path());
  // Half a second of 44.1 kHz stereo in ten buffers, then 48 kHz mono and
  // 16-bit planar stereo.
  std::vector<float> tone = stereoTone(22050);
  for (int b = 0; b < 10; ++b) {
    std::vector<float> part(tone.begin() + b * 4410, tone.begin() + (b + 1) * 4410);
    tap.offer(pcm(AudioFormat::float32(44100, 2), part), b * 0.05);
  }
  tap.offer(mono(7, 4800), 0.5);
  AudioFormat planar16{48000, AudioFormat::kLinearPCM,
                       AudioFormat::kFlagSignedInteger | AudioFormat::kFlagNonInterleaved, 2, 2, 16};
  std::vector<int16_t> channels(2 * 480);
  std::fill(channels.begin(), channels.begin() + 480, int16_t{16384});  // left 0.5, right 0
  tap.offer(pcm(planar16, channels), 0.6);
  ASSERT_TRUE(tap.finish());

  std::vector<float> got = take();
  // The resampler holds back a few samples of its filter, so the take runs a
  // little short of 24000 when the next format begins; that is absorbed
  // jitter, and the next buffer follows on directly.
  auto monoStart = std::find(got.begin(), got.end(), valueOf(7, 0)) - got.begin();
  EXPECT_GE(monoStart, 24000 - 64);
  EXPECT_LE(monoStart, 24000);
  ASSERT_EQ(got.size(), static_cast<size_t>(monoStart) + 4800 + 480);
  // The tone kept its level (the channels are averaged, not summed) and its
  // pitch: 1000 periods a second give 1000 rising zero crossings.
  double power = 0;
  int rising = 0;
  for (size_t i = 1000; i < 23000; ++i) {
    power += got[i] * got[i];
    if (got[i - 1] < 0 && got[i] >= 0) ++rising;
  }
  EXPECT_NEAR(std::sqrt(power / 22000), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_NEAR(rising, 22000 / 48, 1);
  // The switch to 48 kHz mono made a new converter: its samples come through
  // unchanged, and the planar 16-bit stereo after it is averaged too.
  EXPECT_EQ(got[monoStart + 4799], valueOf(7, 4799));
  EXPECT_NEAR(got[monoStart + 4800], 0.25f, 1e-6);
  EXPECT_NEAR(got.back(), 0.25f, 1e-6);
}

TEST_F(VoiceTapTest, TooLittleFreeSpaceEmptiesTheTake) {
  struct Case {
    std::optional<int64_t> free;
    bool on;
  };
  const Case cases[] = {{VoiceTap::kReserveBytes - 1, false}, {VoiceTap::kReserveBytes, true}, {std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free ? std::to_string(*c.free) : "unknown");
    std::filesystem::remove(path());
    VoiceTap tap(path());
    int checks = 0;
    tap.setFreeBytes([&](const std::filesystem::path& where) {
      EXPECT_EQ(where, path());
      ++checks;
      return c.free;
    });
    CaptureStderr();
    // The first check comes once 96000 samples are written, before the fourth
    // buffer; the next would come after another 96000.
    for (int i = 0; i < 4; ++i) tap.offer(mono(i, 40000), i * 40000 / 48000.0);
    EXPECT_EQ(tap.finish(), c.on);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(checks, 1);
    if (c.on) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(take().size(), 160000u);
    } else {
      EXPECT_EQ(err,
                "clear voice tap off: disk-full: The disk is almost full: the clear voice stops, the recording goes "
                "on.\n");
      EXPECT_EQ(test::readFile(path()), "");
      tap.offer(mono(9, 10), 4.0);
    }
  }
}

// Holds the tap's queue inside its free-space check until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  // Writes 96000 samples, then a buffer whose check stops in the gate.
  void block(VoiceTap& tap) {
    tap.setFreeBytes([this](const std::filesystem::path&) {
      entered.set_value();
      released.wait();
      return std::optional<int64_t>();
    });
    auto inside = entered.get_future();
    tap.offer(mono(0, 96000), 0);
    tap.offer(mono(1, 10), 2.0);
    inside.wait();
  }
};

TEST_F(VoiceTapTest, AThousandBuffersBehindSwitchesOffSilently) {
  VoiceTap tap(path());
  Gate gate;
  CaptureStderr();
  gate.block(tap);
  for (int i = 0; i < 999; ++i) tap.offer(mono(2, 10), 3.0);
  EXPECT_FALSE(tap.off());  // 1000 waiting, the one in the gate included
  tap.offer(mono(3, 10), 3.0);
  EXPECT_TRUE(tap.off());
  gate.release.set_value();
  EXPECT_FALSE(tap.finish());
  EXPECT_EQ(GetCapturedStderr(), "");
  std::vector<float> got = take();  // what was written stays
  ASSERT_EQ(got.size(), 96010u);
  EXPECT_EQ(got[96000], valueOf(1, 0));
}

TEST_F(VoiceTapTest, FinishGivesUpAfterItsTimeout) {
  Gate gate;
  {
    VoiceTap tap(path());
    gate.block(tap);
    CaptureStderr();
    EXPECT_FALSE(tap.finish(1.0));
    EXPECT_EQ(GetCapturedStderr(), "clear voice tap off: it did not finish in 1.0 s\n");
    EXPECT_TRUE(tap.off());
    tap.offer(mono(2, 10), 3.0);
    gate.release.set_value();
  }
  EXPECT_EQ(take().size(), 96010u);  // the write under way completed, the later offer did not
}

TEST_F(VoiceTapTest, CancelStopsWritingAndKeepsTheFile) {
  Gate gate;
  {
    VoiceTap tap(path());
    gate.block(tap);
    CaptureStderr();
    tap.cancel();
    tap.offer(mono(2, 10), 3.0);
    gate.release.set_value();
  }
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(take().size(), 96010u);
}

TEST_F(VoiceTapTest, UnreadableSamplesSwitchItOff) {
  const AudioFormat float32 = AudioFormat::float32(48000, 1);
  Sample shortData = mono(0, 10);
  shortData.count = 11;
  Sample aac = mono(0, 10);
  aac.audioFormat->formatID = AudioFormat::kMPEG4AAC;
  Sample packed24 = mono(0, 10);
  packed24.audioFormat = AudioFormat{48000, AudioFormat::kLinearPCM, AudioFormat::kFlagSignedInteger, 3, 1, 24};
  packed24.count = 13;
  Sample badFrameSize = mono(0, 10);
  badFrameSize.audioFormat->bytesPerFrame = 8;
  Sample noRate = mono(0, 10);
  noRate.audioFormat->sampleRate = 0;
  const std::pair<const char*, Sample> cases[] = {
      {"no samples", pcm(float32, std::vector<float>{})},
      {"not audio", Sample{}},
      {"compressed", aac},
      {"24-bit integers", packed24},
      {"frame size does not fit", badFrameSize},
      {"no sample rate", noRate},
      {"fewer bytes than samples", shortData},
  };
  for (const auto& [name, sample] : cases) {
    SCOPED_TRACE(name);
    std::filesystem::remove(path());
    VoiceTap tap(path());
    tap.offer(mono(0, 100), 0);
    waitForSize(path(), 400);
    CaptureStderr();
    tap.offer(sample, 0.1);
    EXPECT_EQ(GetCapturedStderr(), "clear voice tap off: unreadable mic format\n");
    EXPECT_FALSE(tap.finish());
    EXPECT_EQ(take().size(), 100u);  // the file is kept
  }
}

TEST_F(VoiceTapTest, AFormatWithoutConverterEmptiesTheTake) {
  VoiceTap tap(path());
  tap.offer(mono(0, 100), 0);
  Sample fast = mono(1, 100);
  fast.audioFormat->sampleRate = 1e12;
  CaptureStderr();
  tap.offer(fast, 0.1);
  EXPECT_FALSE(tap.finish());
  EXPECT_EQ(GetCapturedStderr(), "clear voice tap off: writer-failed: Cannot convert the microphone audio.\n");
  EXPECT_EQ(test::readFile(path()), "");
}

TEST_F(VoiceTapTest, AFailedWriteEmptiesTheTake) {
  // The file may grow to 400000 bytes: the second buffer's write fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 400000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  VoiceTap tap(path());
  tap.offer(mono(0, 100000), 0);
  CaptureStderr();
  tap.offer(mono(1, 10), 100000 / 48000.0);
  bool finished = tap.finish();
  std::string err = GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(finished);
  EXPECT_THAT(err, ::testing::StartsWith("clear voice tap off: writer-failed: " + std::string(std::strerror(EFBIG))));
  EXPECT_EQ(test::readFile(path()), "");
}

TEST_F(VoiceTapTest, TheTakeIsNeverMadeOverAnotherFile) {
  test::writeFile(path(), "theirs");
  const std::filesystem::path missing = dir / "gone" / VoiceTap::kFileName;
  for (const std::filesystem::path& where : {path(), missing}) {
    try {
      VoiceTap tap(where);
      ADD_FAILURE() << "made " << where;
    } catch (const RecorderError& e) {
      EXPECT_EQ(e.code(), RecorderErrorCode::writerFailed);
      EXPECT_EQ(e.message(), "Cannot prepare the clear voice.");
    }
  }
  EXPECT_EQ(test::readFile(path()), "theirs");
}

}  // namespace
}  // namespace nrv::recorder
