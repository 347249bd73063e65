/*
 * Runs one screen recording from start to stop and examines the video it leaves. record() returns
 * the manifest that expectScreenVideo() needs to judge length, frames and key frames. For the
 * picture content, pictureAt() has ffmpeg decode one frame to raw bytes, boxOf() finds the extent
 * of a colour in them, and expectBoxAt() compares that with the expected place.
 */
#include "tests/recorder/support/screen_video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/test_support.h"

namespace nrv::test {

using json = nlohmann::json;
namespace fs = std::filesystem;

json startCommand(const fs::path& folder, json source, int fps) {
  return {{"cmd", "start"}, {"folder", folder.string()}, {"source", std::move(source)}, {"fps", fps}};
}

json displaysOf(RecorderSession& recorder) {
  // A reply without "result" gives null instead of an error, since operator[] on a non-const json
  // adds the missing key.
  return recorder.call({{"cmd", "sources"}, {"thumbnails", false}})["result"]["displays"];
}

json record(RecorderSession& recorder, const json& start, double seconds, double firstFrameWithin) {
  const json accepted = recorder.call(start);
  EXPECT_EQ(accepted["ok"], true) << accepted.dump();
  if (accepted["ok"] != true) return nullptr;
  // The recorded time is slept only after this event, so a slow first frame does not shorten the
  // recording.
  const json started = recorder.waitEvent("started", firstFrameWithin);
  EXPECT_FALSE(started.is_null());
  if (started.is_null()) return nullptr;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  CommandSpan stop;
  // "hostStartMs" as origin puts the stop's span on the same axis as the manifest's times.
  const json stopped = timedCall(recorder, {{"cmd", "stop"}}, started["hostStartMs"].get<double>(), stop);
  if (stopped["ok"] != true) return nullptr;
  expectEndsAtStop(stopped["result"], stop, start.value("fps", 30));
  return stopped["result"];
}

void expectScreenVideo(const fs::path& file, int fps, const json& manifest, KeyFrames keyFrames) {
  const json video =
      ffprobe(file.string(), "-select_streams v:0 -show_entries stream=codec_name,profile,has_b_frames,r_frame_rate");
  ASSERT_EQ(video["streams"].size(), 1u) << video.dump();
  const json& s = video["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "High");
  EXPECT_EQ(s["has_b_frames"], 0);
  EXPECT_EQ(s["r_frame_rate"], std::to_string(fps) + "/1");
  const double seconds = manifest["durationMs"].get<double>() / 1000;
  expectVideoAgrees(file, seconds, fps);
  if (keyFrames == KeyFrames::unchecked) return;
  const json keys = ffprobe(file.string(), "-select_streams v:0 -skip_frame nokey -show_entries frame=pts_time");
  std::vector<double> times;
  for (const json& frame : keys["frames"]) times.push_back(std::stod(frame["pts_time"].get<std::string>()));
  // Key frames are due at 0, 2, 4 s and so on: 5 s gives ceil(2.45) = 3. The 0.05 forgives a tenth
  // of a second, so 4.08 s still asks for 2, not 3.
  ASSERT_EQ(times.size(), static_cast<size_t>(std::ceil(seconds / 2 - 0.05))) << keys.dump();
  // A tick the stream skipped on a loaded machine moves a key frame to the
  // next frame.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 2.0 * i, 0.1);
}

std::string pictureAt(const fs::path& file, double at) {
  return runProcess({"/usr/bin/ffmpeg", "-v", "error", "-ss", std::to_string(at), "-i", file.string(), "-frames:v",
                     "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
      .out;
}

Box boxOf(const std::string& rgb, int width, unsigned colour) {
  // An inverted box lets the first match set all four edges; without a match x1 stays below x0,
  // which means empty.
  Box box{width, 1 << 30, -1, -1, 0};
  const int want[3] = {static_cast<int>(colour >> 16), static_cast<int>((colour >> 8) & 0xFF),
                       static_cast<int>(colour & 0xFF)};
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    bool near = true;
    // Without the cast to unsigned char, bytes above 127 could turn negative. Each channel may
    // differ by up to 39.
    for (int c = 0; c < 3; ++c) near = near && std::abs(static_cast<unsigned char>(rgb[i + c]) - want[c]) < 40;
    if (!near) continue;
    // `width` must be the picture's own: at 1920, byte 5766 is pixel 1922, hence x 2, y 1.
    const int x = static_cast<int>(i / 3 % width);
    const int y = static_cast<int>(i / 3 / width);
    // Separate patches of the colour merge into one box, and a single stray pixel widens it;
    // `pixels` helps to tell.
    box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y), box.pixels + 1};
  }
  return box;
}

void expectBoxAt(const Box& box, int x, int y, int w, int h) {
  EXPECT_NEAR(box.x0, x, 2);
  EXPECT_NEAR(box.y0, y, 2);
  // The box's edges are inclusive: x 100 with w 50 ends at x1 = 149.
  EXPECT_NEAR(box.x1 + 1, x + w, 2);
  EXPECT_NEAR(box.y1 + 1, y + h, 2);
}

}  // namespace nrv::test
