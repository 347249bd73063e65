/*
 * Checks the way from float samples to an audio file by writing, reading back with readAudio and
 * asking ffprobe about the stream. The cases run from exact PCM round trips, through the length
 * and alignment of AAC, to missing folders, unsupported extensions, a full volume and low disk
 * space. AudioWriter takes samples through append and completes the file in finish or on
 * destruction. It asks a DiskGuard about free space, and the tests supply that guard's probe and
 * clock, so no real disk has to run low.
 */
#include "nrv_voice/audio/audio_file.h"

#include <sys/mount.h>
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

TEST(AudioWrite, WritesFloatPcmWav) {
  TempDir dir;
  const auto out = dir / "clear.wav";
  // Existing content has to be replaced, not added to.
  test::writeFile(out, "an older file");
  const std::vector<float> x = testSignal(100000);
  writeAudio(x, out);
  auto fields = probe(out);
  EXPECT_EQ(fields["codec_name"], "pcm_f32le");
  EXPECT_EQ(fields["sample_rate"], "48000");
  EXPECT_EQ(fields["channels"], "1");
  // Exact equality is fair here: the samples are already 48 kHz mono floats, so neither rounding
  // nor resampling should touch them.
  EXPECT_EQ(readAudio(out), x);
  // Other containers follow the extension; AIFF takes its PCM big-endian.
  writeAudio(x, dir / "clear.aiff");
  EXPECT_EQ(readAudio(dir / "clear.aiff"), x);

  writeAudio(x, dir / "clear16.wav", SampleFormat::int16);
  EXPECT_EQ(probe(dir / "clear16.wav")["codec_name"], "pcm_s16le");
  std::vector<float> back = readAudio(dir / "clear16.wav");
  ASSERT_EQ(back.size(), x.size());
  // One step of 16-bit PCM is 1/32768, so each sample may be off by at most that much.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back[i], x[i], 1.0 / 32768) << i;
}

TEST(AudioWrite, WritesAacAt160k) {
  TempDir dir;
  const auto out = dir / "clear.m4a";
  // That is 240077 samples: 461 past a 1024-sample frame boundary and 29 past a whole millisecond.
  // A length rounded to either unit would fail the size check below.
  const std::vector<float> x = testSignal(5 * 48000 + 77);  // ends inside an AAC frame and a millisecond
  writeAudio(x, out);
  auto fields = probe(out);
  EXPECT_EQ(fields["codec_name"], "aac");
  EXPECT_EQ(fields["profile"], "LC");
  EXPECT_EQ(fields["sample_rate"], "48000");
  EXPECT_EQ(fields["channels"], "1");
  EXPECT_NEAR(std::stod(fields["bit_rate"]), 160000, 16000);

  // Exactly as long as written: the edit list counts in samples and hides
  // the encoder's priming and the padding of its last frame.
  std::vector<float> back = readAudio(out);
  EXPECT_EQ(back.size(), x.size());
  ASSERT_GE(back.size(), 200000u);
  double err = 0;
  // The error is summed over samples 1000 to 199999, so its root mean square divides by 199000. It
  // must stay under a tenth of the signal's own level, which a leftover encoder delay would
  // exceed.
  for (size_t i = 1000; i < 200000; ++i) err += double(back[i] - x[i]) * (back[i] - x[i]);
  EXPECT_LT(std::sqrt(err / 199000), 0.1 * rms(x, 1000, 200000));  // aligned and close
}

TEST(AudioWrite, EmptyListGivesAValidFileWithoutAudio) {
  TempDir dir;
  writeAudio({}, dir / "empty.wav");
  // A field ffprobe did not report reads as an empty string from the map, so a missing stream
  // fails here too.
  EXPECT_EQ(probe(dir / "empty.wav")["sample_rate"], "48000");
  // MPEG-4 leaves a track without samples out: the file holds no stream.
  writeAudio({}, dir / "empty.m4a");
  EXPECT_TRUE(probe(dir / "empty.m4a").empty());
  for (const char* name : {"empty.wav", "empty.m4a"}) {
    EXPECT_TRUE(readAudio(dir / name).empty()) << name;
    convertToRaw(dir / name, dir / "empty.f32");
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.f32"), 0u);
  }
}

TEST(AudioWrite, WriteFailuresAreRaised) {
  TempDir dir;
  const std::vector<float> x(1000, 0.1f);
  EXPECT_THROW(writeAudio(x, dir / "no-folder" / "clear.wav"), std::runtime_error);
  // The constructor itself has to fail, before any sample is appended.
  EXPECT_THROW(AudioWriter(dir / "no-folder" / "clear.m4a"), std::runtime_error);
  EXPECT_THROW(writeAudio(x, dir / "clear.unknown-kind"), std::runtime_error);
  std::filesystem::create_directory(dir / "folder.wav");
  EXPECT_THROW(writeAudio(x, dir / "folder.wav"), std::runtime_error);
  // The failed write must leave the directory that occupies the output path in place.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder.wav"));
}

// The check before a long run says yes exactly where the writer can make
// the file, and writes nothing.
TEST(AudioWrite, TheOutputCheckAgreesWithTheWriter) {
  TempDir dir;
  const std::vector<float> x(1000, 0.1f);
  // The list does not say which kinds are supported; it requires the check and the writer to give
  // the same answer for each, including upper case and no extension.
  for (const std::string extension : {".m4a", ".wav", ".caf", ".aiff", ".xyz", ".flac", ".mp4", ".WAV", ""}) {
    SCOPED_TRACE(extension);
    const std::filesystem::path file = dir / ("clear" + extension);
    bool checked = true;
    try {
      checkAudioOutput(file);
    } catch (const VoiceError& error) {
      checked = false;
      EXPECT_EQ(error.code(), VoiceErrorCode::failed);
      EXPECT_EQ(error.message(), VoiceError::outputNotWritable(extension).message());
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    bool written = true;
    try {
      writeAudio(x, file);
    } catch (const std::runtime_error&) {
      written = false;
    }
    EXPECT_EQ(checked, written);
    // Removing a file that was not made is no error, so refused extensions need no branch.
    std::filesystem::remove(file);
  }
  // The message names kinds that work.
  for (const char* extension : {".m4a", ".wav", ".caf", ".aiff"}) {
    EXPECT_NE(VoiceError::outputNotWritable(".xyz").message().find(extension), std::string::npos);
    EXPECT_NO_THROW(checkAudioOutput(dir / (std::string("clear") + extension)));
  }
}

// A full volume is a failure, not a short file reported as written.
TEST(AudioWrite, FullVolumeIsAFailure) {
  TempDir dir;
  const auto volume = dir / "small";
  std::filesystem::create_directory(volume);
  // Mounting needs privileges the test may not have, so it is skipped where the mount fails.
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=262144") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after `dir`, so it is destroyed first and the volume is detached before the temporary
  // directory goes away. The detach also works while a file on the volume is still open.
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{volume};
  // 200000 samples of 4 bytes are 800000 bytes, about three times the volume's 262144.
  const std::vector<float> x = testSignal(200000);  // 800 kB of float PCM
  EXPECT_THROW(writeAudio(x, volume / "clear.wav"), std::runtime_error);
  ::unlink((volume / "clear.wav").c_str());
  {
    AudioWriter writer(volume / "clear.wav", DiskGuard(2, [](const std::filesystem::path&) { return std::nullopt; }));
    // Buffered bytes may reach the volume as late as finish, so one check spans both calls.
    EXPECT_ANY_THROW({
      writer.append(x);
      writer.finish();
    });
  }
  ::unlink((volume / "clear.wav").c_str());
  // The source lies outside the small volume, so the conversion can read all of it and runs out of
  // space on its output.
  writeAudio(x, dir / "big.wav");
  EXPECT_THROW(convertToRaw(dir / "big.wav", volume / "take.f32"), std::system_error);
}

// Counts the guard's looks; with `step`, every look is a `step` later.
struct CountingDisk {
  int looks = 0;
  std::optional<int64_t> free = kDiskThreshold;
  std::chrono::steady_clock::time_point now{};
  // The guard's callbacks point back to this object, so it must outlive the writer that holds the
  // guard. `free` is read at every look, which lets a test lower it between two appends.
  DiskGuard guard(std::chrono::milliseconds step) {
    return DiskGuard(
        2.0, [this](const std::filesystem::path&) { ++looks; return free; },
        [this, step] { return now += step; });
  }
};

TEST(AudioWrite, WriterAppendsInChunksLookingAtTheDiskOnce) {
  TempDir dir;
  const std::vector<float> x = testSignal(100000);
  CountingDisk disk;
  {
    // The samples make two chunks, but the clock moves 1 ms per reading and the guard waits 2 s
    // between looks, so the second chunk passes without one.
    AudioWriter writer(dir / "clear.wav", disk.guard(std::chrono::milliseconds(1)));
    writer.append(x);
    EXPECT_EQ(disk.looks, 1);
    writer.append({});
    EXPECT_EQ(disk.looks, 1);
  }  // released: the file is complete
  EXPECT_EQ(readAudio(dir / "clear.wav"), x);

  // With every look allowed, there is one per chunk: 65 536 + 34 464.
  CountingDisk each;
  AudioWriter writer(dir / "each.wav", each.guard(std::chrono::seconds(3)));
  writer.append(x);
  EXPECT_EQ(each.looks, 2);
  // One sample more than a full chunk makes two chunks, 65536 and 1, and takes the count from 2 to
  // 4.
  writer.append(std::vector<float>(65537, 0.0f));
  EXPECT_EQ(each.looks, 4);
}

TEST(AudioWrite, DiskLowLeavesTheChunkAtHandUnwritten) {
  TempDir dir;
  const std::vector<float> x = testSignal(100000);
  CountingDisk disk;
  AudioWriter writer(dir / "clear.wav", disk.guard(std::chrono::seconds(3)));
  writer.append(std::span(x).first(65536));
  // The first chunk passed with free space exactly at the threshold; one byte less must stop the
  // next.
  disk.free = kDiskThreshold - 1;
  try {
    writer.append(std::span(x).subspan(65536));
    FAIL() << "no disk-low";
  } catch (const VoiceError& error) {
    EXPECT_EQ(error.code(), VoiceErrorCode::diskLow);
  }
  // The writer stays usable after the refusal: finish still closes a valid file that holds the
  // first chunk.
  writer.finish();
  EXPECT_EQ(readAudio(dir / "clear.wav"), std::vector<float>(x.begin(), x.begin() + 65536));
}

TEST(AudioWrite, WriterPiecesMakeTheSameAacAsOneWrite) {
  TempDir dir;
  const std::vector<float> x = testSignal(150000);
  writeAudio(x, dir / "whole.m4a");
  {
    // A partial file keeps the output's extension last, and so its format.
    AudioWriter writer(dir / "pieces.partial.m4a");
    size_t at = 0;
    // The sizes avoid the encoder's 1024-sample frames, and 70000 also exceeds one 65536-sample
    // chunk. They add up to 122024, leaving 27976 for the last append.
    for (size_t n : {1000, 1, 70000, 1023, 50000}) {
      writer.append(std::span(x).subspan(at, n));
      at += n;
    }
    writer.append(std::span(x).subspan(at));
    writer.finish();
  }
  EXPECT_EQ(probe(dir / "pieces.partial.m4a")["codec_name"], "aac");
  // The decoded samples must match exactly, so how the input was cut may not influence the
  // encoding.
  EXPECT_EQ(readAudio(dir / "pieces.partial.m4a"), readAudio(dir / "whole.m4a"));
}

}  // namespace
}  // namespace nrv::voice
