/*
 * Checks how addWriter registers a track in a TrackFiles: a writer, a JSON entry for the manifest
 * and a path in ownedFiles are added together, or none of them when opening fails. ownedFiles
 * matters most, because a cancel deletes what it lists. The last test covers how rectJSON
 * normalises rectangles.
 */
#include "recorder/capture/track_writers.h"

#include <gtest/gtest.h>

#include "bench/null_writer.h"
#include "recorder/capture/geometry.h"
#include "recorder/capture/recorder_error.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using nrv::test::TempDir;

// A failed serialization yields "?", which matches none of the expected strings and so shows up as
// an ordinary mismatch.
std::string line(const json::Object& object) { return json::serialize(json::Value(object)).value_or("?"); }

TEST(AddWriter, EntriesByTrack) {
  TempDir dir;
  TrackFiles recording;
  recording.folder = dir.path();
  // The mic gets no size, and the true passed here leaves no hasAudio in its entry; only the
  // screen entry carries that key.
  addWriter(recording, Track::mic, std::nullopt, std::nullopt, 30, true, openFFmpegWriter);
  addWriter(recording, Track::camera, 1280, 720, 30, false, openNullWriter);
  addWriter(recording, Track::screen, 64, 48, 60, false, openFFmpegWriter);

  EXPECT_EQ(line(recording.files), "{\"camera\":{\"fps\":30,\"height\":720,\"path\":\"camera.mp4\",\"width\":1280},"
                                   "\"mic\":{\"path\":\"mic.m4a\"},"
                                   "\"screen\":{\"fps\":60,\"hasAudio\":false,\"height\":48,\"path\":\"screen.mp4\",\"width\":64}}");
  // This list follows the order of the calls, while the JSON above is sorted by key.
  EXPECT_EQ(recording.ownedFiles, (std::vector<std::filesystem::path>{dir / "mic.m4a", dir / "camera.mp4", dir / "screen.mp4"}));
  ASSERT_EQ(recording.writers.size(), 3u);
  for (const auto& path : recording.ownedFiles) EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(AddWriter, AFailedWriterLeavesTheRecordingAsItWas) {
  TempDir dir;
  TrackFiles recording;
  recording.folder = dir.path();
  // A file already at the target path must make the call fail without being overwritten or listed
  // as owned.
  nrv::test::writeFile(dir / "camera.mp4", "not ours");
  EXPECT_THROW(addWriter(recording, Track::camera, 1280, 720, 30, false, openFFmpegWriter), PlatformError);
  // A size the encoder refuses: the file was made, then removed again.
  EXPECT_THROW(addWriter(recording, Track::screen, 641, 480, 30, false, openFFmpegWriter), RecorderError);
  EXPECT_TRUE(recording.writers.empty());
  EXPECT_TRUE(recording.files.empty());
  EXPECT_TRUE(recording.ownedFiles.empty());  // a cancel would delete nothing
  EXPECT_EQ(nrv::test::readFile(dir / "camera.mp4"), "not ours");
  EXPECT_FALSE(std::filesystem::exists(dir / "screen.mp4"));
}

TEST(RectJSON, StandardForm) {
  // A negative width moves the origin: x is 10 - 5 = 5 and w is 5.
  EXPECT_EQ(line(rectJSON({10, 20, -5, 8})), "{\"h\":8,\"w\":5,\"x\":5,\"y\":20}");
  // The same holds for height below zero: y is -3 - 1080 = -1083.
  EXPECT_EQ(line(rectJSON({0.5, -3, 1920, -1080})), "{\"h\":1080,\"w\":1920,\"x\":0.5,\"y\":-1083}");
}

}  // namespace
}  // namespace nrv::recorder
