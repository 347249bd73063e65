#include "nrv_voice/audio/audio_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <system_error>

#include "nrv_voice/voice_error.h"
#include "tests/nrv_voice/audio/audio_fixtures.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using namespace nrv::test;
using test::TempDir;

struct InputCase {
  const char* name;
  std::vector<std::string> codec;
  int shortfall;  // input samples the decoder may lose or add at the end
  bool lossless;
};

const InputCase kInputs[] = {
    {"pcm16.wav", {"-c:a", "pcm_s16le"}, 0, true},
    {"pcm24.wav", {"-c:a", "pcm_s24le"}, 0, true},
    {"float.wav", {"-c:a", "pcm_f32le"}, 0, true},
    {"tone.flac", {"-c:a", "flac"}, 0, true},
    {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0, false},
    // FFmpeg's Ogg reader ends Vorbis streams up to 128 samples early (the
    // start stays aligned).
    {"tone.ogg", {"-c:a", "libvorbis"}, 128, false},
    // MPEG-4's edit list hides the encoder's priming and end padding; FFmpeg
    // states its length in milliseconds, which a whole second keeps exact.
    {"tone.m4a", {"-c:a", "aac", "-b:a", "192k"}, 0, false},
};

TEST(AudioRead, ReadsEveryFormatAs48kMonoMean) {
  TempDir dir;
  for (int rate : {44100, 48000}) {
    for (int channels : {1, 2}) {
      const std::string tag = std::to_string(rate) + (channels == 1 ? "-mono-" : "-stereo-");
      std::vector<Output> outputs;
      for (const auto& input : kInputs) outputs.push_back({dir / (tag + input.name), input.codec});
      makeTones(channels == 1 ? kMono : kStereo, rate, 1.0, outputs);

      for (const auto& input : kInputs) {
        SCOPED_TRACE(tag + input.name);
        std::vector<float> samples = readAudio(dir / (tag + input.name));
        EXPECT_NEAR(double(samples.size()), 48000.0, 2 + input.shortfall * 48000.0 / rate);
        ASSERT_GT(samples.size(), 40000u);
        // The channel mean at 48 kHz: 0.4 · sin at 440 Hz (stereo's first
        // channel alone would be 0.5), so the level and the crossings tell.
        EXPECT_NEAR(rms(samples, 2000, 40000), kAmplitude / std::numbers::sqrt2, 0.01);
        EXPECT_NEAR(zeroCrossings(std::vector<float>(samples.begin() + 2000, samples.begin() + 40000)),
                    2 * 440 * 38000 / 48000.0, 3);
        if (input.lossless) {
          // Time-aligned with the source: the resampler adds no delay.
          double worst = 0;
          for (size_t i = 100; i < 47900; ++i) {
            const double expected = kAmplitude * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000.0);
            worst = std::max(worst, std::abs(samples[i] - expected));
          }
          EXPECT_LT(worst, 2e-3);
        }
      }
    }
  }
}

TEST(AudioRead, LowAndChangingRates) {
  TempDir dir;
  makeTone(dir / "low.wav", kMono, 8000, 1.0);
  std::vector<float> low = readAudio(dir / "low.wav");
  EXPECT_NEAR(double(low.size()), 48000.0, 2);
  EXPECT_NEAR(rms(low, 2000, 46000), kAmplitude / std::numbers::sqrt2, 0.01);

  // Two MP3 streams joined: the second half of the file is at 22.05 kHz.
  makeTone(dir / "a.mp3", kMono, 44100, 1.0);
  makeTone(dir / "b.mp3", kMono, 22050, 1.0);
  test::writeFile(dir / "joined.mp3", test::readFile(dir / "a.mp3") + test::readFile(dir / "b.mp3"));
  std::vector<float> joined = readAudio(dir / "joined.mp3");
  // The second stream's header frame and encoder delay are decoded as
  // audio (no gapless data applies to it): about 2.5 k + 1.3 k samples more.
  EXPECT_NEAR(double(joined.size()), 96000.0, 5000);
  ASSERT_GT(joined.size(), 94000u);
  for (size_t from : {2000, 56000}) {
    std::vector<float> part(joined.begin() + from, joined.begin() + from + 36000);
    EXPECT_NEAR(zeroCrossings(part), 2 * 440 * 36000 / 48000.0, 3) << from;
    EXPECT_NEAR(rms(part, 0, part.size()), kAmplitude / std::numbers::sqrt2, 0.02) << from;
  }
}

TEST(AudioRead, StereoSignalAndItsNegationReadAsSilence) {
  TempDir dir;
  const auto file = dir / "opposed.wav";
  makeTone(file, "0.5*sin(2*PI*440*t)|-0.5*sin(2*PI*440*t)", 44100, 1.0);
  for (const auto& samples : {readAudio(file), [&] {
                                convertToRaw(file, dir / "opposed.f32");
                                return readAudio(dir / "opposed.f32");
                              }()}) {
    EXPECT_NEAR(double(samples.size()), 48000.0, 2);
    EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 0.0f);
    EXPECT_EQ(*std::min_element(samples.begin(), samples.end()), 0.0f);
  }
}

TEST(AudioRead, RawTakeReadsWholeSamplesOnly) {
  TempDir dir;
  const float two[] = {0.25f, -1.5f};
  std::string bytes(reinterpret_cast<const char*>(two), 8);
  test::writeFile(dir / "take.f32", bytes + "\x01\x02");
  EXPECT_THAT(readAudio(dir / "take.f32"), testing::ElementsAre(0.25f, -1.5f));
  test::writeFile(dir / "empty.f32", "");
  EXPECT_TRUE(readAudio(dir / "empty.f32").empty());
}

TEST(AudioRead, ConvertToRawWritesWhatReadAudioReads) {
  TempDir dir;
  const auto input = dir / "long.flac";
  // Three seconds at 44.1 kHz: three blocks of input.
  makeTone(input, kStereo, 44100, 3.0, {"-c:a", "flac"});
  const auto output = dir / "long.input.f32";
  test::writeFile(output, "old bytes that must go");
  convertToRaw(input, output);
  std::vector<float> raw = readAudio(output);
  EXPECT_EQ(raw, readAudio(input));
  EXPECT_NEAR(double(raw.size()), 144000.0, 2);
}

TEST(AudioRead, ConvertToRawChecksTheDiskBeforeWriting) {
  TempDir dir;
  const auto input = dir / "tone.wav";
  makeTone(input, kMono, 48000, 3.0, {"-c:a", "pcm_f32le"});
  int looks = 0;
  std::optional<int64_t> free = kDiskThreshold;
  auto now = std::chrono::steady_clock::time_point{};
  DiskGuard disk(
      2.0, [&](const std::filesystem::path& at) { ++looks; EXPECT_EQ(at, dir / "tone.f32"); return free; },
      [&] { return now += std::chrono::seconds(1); });
  convertToRaw(input, dir / "tone.f32", &disk);
  EXPECT_EQ(looks, 1);  // three blocks, one second apart: one look per 2 s

  free = kDiskThreshold - 1;
  DiskGuard low(2.0, [&](const std::filesystem::path&) { return free; });
  try {
    convertToRaw(input, dir / "tone.f32", &low);
    FAIL() << "no disk-low";
  } catch (const VoiceError& error) {
    EXPECT_EQ(error.code(), VoiceErrorCode::diskLow);
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "tone.f32"), 0u);  // not one block written
}

TEST(AudioRead, AppendRawWritesNativeFloats) {
  TempDir dir;
  int fd = ::open((dir / "r.f32").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::vector<float> a{1.0f, -0.5f}, b{0.125f};
  appendRaw(a, fd);
  appendRaw(b, fd);
  appendRaw({}, fd);
  ::close(fd);
  EXPECT_THAT(readAudio(dir / "r.f32"), testing::ElementsAre(1.0f, -0.5f, 0.125f));

  int readOnly = ::open((dir / "r.f32").c_str(), O_RDONLY);
  EXPECT_THROW(appendRaw(a, readOnly), std::system_error);
  ::close(readOnly);
}

// What reading an input gives: "" when it reads, else the error's code
// ("failed" for an error that is not a VoiceError, as the entry point says).
std::string readError(const std::filesystem::path& file, std::string* message = nullptr) {
  try {
    readAudio(file);
    return "";
  } catch (const VoiceError& error) {
    if (message) *message = error.message();
    return std::string(codeText(error.code()));
  } catch (const std::exception& error) {
    if (message) *message = error.what();
    return "failed";
  }
}

TEST(AudioRead, UnreadableInputsAreErrorsNotCrashes) {
  TempDir dir;
  test::writeFile(dir / "notes.wav", "This is not audio at all, just a few words of text.\n");
  test::writeFile(dir / "empty.mp3", "");
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-f", "lavfi", "-i",
          std::string("aevalsrc=exprs=") + kMono + ":s=48000:d=1", "-map", "0:v", "-frames:v", "1",
          (dir / "still.png").string(), "-map", "1:a", (dir / "whole.m4a").string(), "-map", "1:a",
          (dir / "whole.ogg").string()});
  std::string m4a = test::readFile(dir / "whole.m4a");
  test::writeFile(dir / "cut.m4a", m4a.substr(0, m4a.size() / 2));  // index at the end: gone
  std::string ogg = test::readFile(dir / "whole.ogg");
  test::writeFile(dir / "cut.ogg", ogg.substr(0, ogg.size() / 2 + 3));  // its reader wants the last page

  struct Case {
    const char* name;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"missing.wav", "failed", "missing.wav: No such file or directory"},
      {"missing.f32", "failed", "missing.f32: No such file or directory"},
      {"notes.wav", "failed", "notes.wav: Invalid data found when processing input"},
      {"empty.mp3", "failed", "empty.mp3: "},
      {"cut.m4a", "failed", "cut.m4a: "},
      {"cut.ogg", "failed", "cut.ogg: "},
      {"still.png", "audio-unreadable", "The voice file cannot be read."},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(readError(dir / c.name, &message), c.code) << c.name;
    EXPECT_THAT(message, testing::HasSubstr(c.message)) << c.name;
    // Conversion fails the same way before it makes its output.
    EXPECT_ANY_THROW(convertToRaw(dir / c.name, dir / "out.f32")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.f32")) << c.name;
  }
}

TEST(AudioRead, TruncatedStreamsReadWhatIsThere) {
  TempDir dir;
  const char* names[] = {"tone.wav", "tone.mp3", "tone.flac"};
  makeTones(kStereo, 44100, 1.0, {{dir / names[0], {}}, {dir / names[1], {}}, {dir / names[2], {}}});
  for (const char* name : names) {
    std::string whole = test::readFile(dir / name);
    test::writeFile(dir / name, whole.substr(0, whole.size() / 2 + 3));
    std::vector<float> samples;
    EXPECT_NO_THROW(samples = readAudio(dir / name)) << name;
    EXPECT_GT(samples.size(), 12000u) << name;
    EXPECT_LT(samples.size(), 36000u) << name;
  }
}

}  // namespace
}  // namespace nrv::voice
