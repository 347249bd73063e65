// Camera recordings made by the real command loop: the real V4L2 backend on
// the fake device layer (nrv-recorder-synthetic --v4l2-fake), and the live
// matte with the synthetic and the real segmenter. Files are checked with
// ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "recorder/platform/synthetic/synthetic_pattern.h"
#include "recorder/platform/synthetic/synthetic_v4l2.h"
#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/test_support.h"

namespace nrv::recorder {
namespace {

using nlohmann::json;
using test::CommandSpan;
using test::expectAtCommand;
using test::expectEndsAtStop;
using test::expectVideoAgrees;
using test::ffprobe;
using test::timedCall;
using test::RecorderSession;
using test::TempDir;
namespace fs = std::filesystem;

constexpr char kFakeCamera[] = "usb-fake-1/Fake Camera";

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::vector<std::string> recorderWith(std::vector<std::string> options) {
  options.insert(options.begin(), NRV_RECORDER_SYNTHETIC_BIN);
  return options;
}

json cameraStart(const fs::path& folder, const std::string& cameraId, bool liveMatte) {
  return {{"cmd", "start"},
          {"folder", folder.string()},
          {"source", {{"kind", "display"}, {"displayId", 1}}},
          {"cameraId", cameraId},
          {"liveMatte", liveMatte}};
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The frame shown at `at` seconds, decoded to BGRA: the first whose time is
// `at` or later.
std::shared_ptr<PixelBuffer> frameAt(const fs::path& file, double at) {
  const json info = ffprobe(file.string(), "-select_streams v:0 -show_entries stream=width,height");
  const int width = info["streams"][0]["width"];
  const int height = info["streams"][0]["height"];
  std::shared_ptr<PixelBuffer> picture = PixelBuffer::make(width, height);
  const std::string from = std::to_string(std::max(at - test::startSeconds(file), 0.0));
  const std::string bytes = test::runProcess({"/usr/bin/ffmpeg", "-v", "error", "-ss", from, "-i", file.string(),
                                              "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-"})
                                .out;
  const size_t read = std::min(bytes.size(), picture->bytes.size());
  std::copy_n(bytes.begin(), read, picture->bytes.begin());
  EXPECT_EQ(read, picture->bytes.size()) << file;
  return picture;
}

// Mean of the colour bytes of rows [y0, y1) and columns [x0, x1).
double mean(const PixelBuffer& p, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const uint8_t* px = p.bytes.data() + static_cast<size_t>(y) * p.bytesPerRow + 4 * static_cast<size_t>(x);
      sum += px[0] + px[1] + px[2];
    }
  }
  return sum / (3.0 * (x1 - x0) * (y1 - y0));
}

// Mean absolute difference of the colour bytes of `a` and the rows of `b`
// from `fromRow` on.
double difference(const PixelBuffer& a, const PixelBuffer& b, int fromRow = 0) {
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    const uint8_t* pa = a.bytes.data() + static_cast<size_t>(y) * a.bytesPerRow;
    const uint8_t* pb = b.bytes.data() + static_cast<size_t>(y + fromRow) * b.bytesPerRow;
    for (int i = 0; i < 4 * a.width; ++i) {
      if (i % 4 != 3) sum += std::abs(pa[i] - pb[i]);
    }
  }
  return sum / (3.0 * a.width * a.height);
}

// The upper half of a stacked matte frame, as a picture of its own.
std::shared_ptr<PixelBuffer> upperHalf(const PixelBuffer& stacked) {
  std::shared_ptr<PixelBuffer> half = PixelBuffer::make(stacked.width, stacked.height / 2);
  std::copy_n(stacked.bytes.begin(), half->bytes.size(), half->bytes.begin());
  return half;
}

int frameCount(const fs::path& file) {
  const json info = ffprobe(file.string(), "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames");
  return std::stoi(info["streams"][0]["nb_read_frames"].get<std::string>());
}

TEST(CameraRecording, V4l2CamerasRecordAtTheirSizeAndRateWithTheMatte) {
  for (const char* format : {"yuyv", "mjpeg"}) {
    SCOPED_TRACE(format);
    TempDir dir;
    const fs::path folder = dir / "take";
    RecorderSession recorder(recorderWith({"--v4l2-fake", std::string(format) + ",size=640x480"}));
    ASSERT_EQ(recorder.call(cameraStart(folder, kFakeCamera, true))["result"], json({{"accepted", true}}));
    const json started = recorder.waitEvent("started");
    ASSERT_FALSE(started.is_null());
    const double origin = started["hostStartMs"].get<double>();
    CommandSpan off, on, stop;
    sleepFor(1.2);
    ASSERT_EQ(timedCall(recorder, {{"cmd", "camera"}, {"on", false}}, origin, off)["result"], json({{"on", false}}));
    sleepFor(0.8);
    ASSERT_EQ(timedCall(recorder, {{"cmd", "camera"}, {"on", true}}, origin, on)["result"], json({{"on", true}}));
    sleepFor(1.0);
    const json manifest = timedCall(recorder, {{"cmd", "stop"}}, origin, stop)["result"];
    recorder.child().closeInput();
    ASSERT_EQ(recorder.child().wait(), 0);
    ASSERT_TRUE(manifest.is_object());

    EXPECT_EQ(manifest["files"]["camera"], json({{"path", "camera.mp4"}, {"width", 640}, {"height", 480}, {"fps", 30}}));
    EXPECT_EQ(manifest["files"]["vareveVided"], json({{"path", "camera-matte.mp4"},
                                                      {"width", 640},
                                                      {"height", 480},
                                                      {"fps", 30},
                                                      {"method", "synthetic"},
                                                      {"layout", "stacked-v1"}}));
    const fs::path camera = folder / "camera.mp4";
    const json video = ffprobe(camera.string(), "-select_streams v:0 -show_entries stream=width,height,r_frame_rate");
    EXPECT_EQ(video["streams"][0]["width"], 640);
    EXPECT_EQ(video["streams"][0]["height"], 480);
    // ffprobe guesses the rate from the frames' times: where a busy machine
    // dropped most of them it guesses the time base instead.
    if (!test::pressed()) EXPECT_EQ(video["streams"][0]["r_frame_rate"], "30/1");
    // Every frame from the camera's first (it starts streaming a moment
    // after the screen).
    expectEndsAtStop(manifest, stop);
    expectVideoAgrees(camera, manifest["durationMs"].get<double>() / 1000, 30);

    ASSERT_EQ(manifest["cameraOff"].size(), 1u);
    expectAtCommand(manifest["cameraOff"][0]["startMs"].get<double>(), off, "camera off");
    expectAtCommand(manifest["cameraOff"][0]["endMs"].get<double>(), on, "camera on");
    const double from = manifest["cameraOff"][0]["startMs"].get<double>() / 1000;
    const double to = manifest["cameraOff"][0]["endMs"].get<double>() / 1000;

    // The fake's pictures, frame for frame: the number a picture carries
    // tells which one it is, and it looks like that picture; two frames
    // before the camera went off are as many numbers apart as their times
    // are frames apart.
    const TestPattern pattern(640, 480, PatternTint::camera);
    const std::vector<double> times = test::videoFrames(camera).times;
    const auto a = std::lower_bound(times.begin(), times.end(), 0.3);
    const auto b = std::lower_bound(times.begin(), times.end(), std::min(from - 0.05, 0.3 + 0.7)) - 1;
    ASSERT_TRUE(a != times.end() && b > a && *b - *a > 0.3) << from << " s";
    std::optional<int64_t> first;
    for (const double at : {*a, *b}) {
      std::shared_ptr<PixelBuffer> picture = frameAt(camera, at - 0.0005);
      const std::optional<int64_t> number = readFrameNumber(*picture);
      ASSERT_TRUE(number.has_value()) << at;
      EXPECT_LT(difference(*pattern.draw(*number), *picture), 6) << at;
      if (first) EXPECT_NEAR(*number - *first, (*b - *a) * 30, 1.5);
      first = number;
    }

    // Camera off: every frame of the span black, in the camera file and in
    // the matte's upper half (its first and last are decoded).
    for (const fs::path& file : {camera, folder / "camera-matte.mp4"}) {
      std::vector<double> inside;
      for (double t : test::videoFrames(file).times) {
        if (t > from + 0.05 && t < to - 0.05) inside.push_back(t);
      }
      ASSERT_FALSE(inside.empty()) << file.filename() << ": no frame between " << from << " and " << to << " s";
      for (double at : {inside.front(), inside.back()}) {
        const std::shared_ptr<PixelBuffer> picture = frameAt(file, at - 0.0005);
        EXPECT_LT(mean(file == camera ? *picture : *upperHalf(*picture), 0, 0, 640, 480), 3)
            << file.filename() << " at " << at << " s, off from " << from << " to " << to << " s";
      }
    }

    // The matte: twice as tall, the camera above, the synthetic mask (white
    // where the picture is bright) below.
    const std::shared_ptr<PixelBuffer> stacked = frameAt(folder / "camera-matte.mp4", 0.4);
    ASSERT_EQ(stacked->height, 960);
    const std::shared_ptr<PixelBuffer> upper = upperHalf(*stacked);
    const std::optional<int64_t> number = readFrameNumber(*upper);
    ASSERT_TRUE(number.has_value());
    EXPECT_LT(difference(*pattern.draw(*number), *upper), 6);
    // The mask is this picture's, or on a machine too busy to segment every
    // frame, that of one shortly before it (the newest mask is reused).
    auto level = [](const PixelBuffer& p, int x, int y) {
      const uint8_t* px = p.bytes.data() + static_cast<size_t>(y) * p.bytesPerRow + 4 * static_cast<size_t>(x);
      return (px[0] + px[1] + px[2]) / 3.0;
    };
    int agree = 0;
    for (int64_t back = 0; back <= 30 && back <= *number && agree <= 0.9 * 640 * 480; ++back) {
      const std::shared_ptr<const PixelBuffer> shown = pattern.draw(*number - back);
      int same = 0;
      for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
          const double mask = level(*stacked, x, y + 480);
          same += level(*shown, x, y) >= 128 ? mask > 128 : mask < 128;
        }
      }
      agree = std::max(agree, same);
    }
    EXPECT_GT(agree, 0.9 * 640 * 480);  // the mask's edges are soft

    const std::string errors = recorder.child().errors();
    EXPECT_NE(errors.find("live camera background: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(" with the newest mask, on the synthetic\n"), std::string::npos) << errors;
  }
}

TEST(CameraRecording, BusyAndVanishingV4l2Cameras) {
  {
    SCOPED_TRACE("busy");
    TempDir dir;
    const fs::path folder = dir / "take";
    RecorderSession recorder(recorderWith({"--v4l2-fake", "yuyv,size=640x480,busy"}));
    const json reply = recorder.call(cameraStart(folder, kFakeCamera, true));
    EXPECT_EQ(reply["error"],
              json({{"code", "device-busy"}, {"message", "The camera or microphone could not start."}}));
    if (fs::exists(folder)) EXPECT_EQ(entries(folder), std::set<std::string>{});
  }
  {
    SCOPED_TRACE("vanishing");
    TempDir dir;
    const fs::path folder = dir / "take";
    RecorderSession recorder(recorderWith({"--v4l2-fake", "mjpeg,size=640x480,vanish=1.5"}));
    ASSERT_EQ(recorder.call(cameraStart(folder, kFakeCamera, false))["result"], json({{"accepted", true}}));
    const json error = recorder.waitEvent("error", 10);
    ASSERT_FALSE(error.is_null());
    EXPECT_EQ(error["code"], "source-gone");
    EXPECT_EQ(error["fatal"], true);
    const json stopped = recorder.waitEvent("stopped");
    ASSERT_FALSE(stopped.is_null());
    EXPECT_TRUE(stopped["manifest"]["files"].contains("camera"));
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));
    EXPECT_GT(frameCount(folder / "camera.mp4"), 25);
    expectVideoAgrees(folder / "camera.mp4", stopped["manifest"]["durationMs"].get<double>() / 1000, 30);
  }
}

TEST(CameraRecording, MatteThatFallsBehindOrFailsLeavesTheRecordingAlone) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    double seconds;
    const char* line;
  };
  // The slow segmenter holds the matte's queue for 6 s from its warm-up on:
  // the camera's 180 frames pile up behind it, and at 90 the matte gives
  // up. A machine too busy to write 90 of them in that time (the camera's
  // writer drops what it cannot take) gives the matte no cause to. The failing one fails at the first
  // frame, which is segmented whatever waits behind it (no mask exists yet).
  const Case cases[] = {
      {"slow", {"--segmenter-delay", "6"}, 6, "live camera background off: the camera background fell behind\n"},
      {"failing", {"--segmenter-fails", "1"}, 1.5,
       "live camera background off: The person segmentation gave no mask.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path folder = dir / "take";
    RecorderSession recorder(recorderWith(c.options));
    ASSERT_EQ(recorder.call(cameraStart(folder, "synthetic-camera", true))["result"], json({{"accepted", true}}));
    ASSERT_FALSE(recorder.waitEvent("started").is_null());
    sleepFor(c.seconds);
    const json manifest = recorder.call({{"cmd", "stop"}})["result"];
    recorder.child().closeInput();
    ASSERT_EQ(recorder.child().wait(), 0);
    ASSERT_TRUE(manifest.is_object());
    expectVideoAgrees(folder / "camera.mp4", manifest["durationMs"].get<double>() / 1000, 30);
    const std::string errors = recorder.child().errors();
    if (std::string(c.what) == "slow") {
      const test::VideoFrames camera = test::videoFrames(folder / "camera.mp4");
      const auto held = std::count_if(camera.times.begin(), camera.times.end(), [&](double t) { return t < c.seconds; });
      if (held < 100) {
        std::printf("only %d camera frames while the segmenter held the matte's queue: %s\n", static_cast<int>(held),
                    errors.c_str());
        continue;
      }
    }
    EXPECT_FALSE(manifest["files"].contains("vareveVided"));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"camera.mp4", "events.jsonl", "manifest.json", "screen.mp4"}));
    EXPECT_NE(errors.find(c.line), std::string::npos) << errors;
    EXPECT_NE(errors.find("live camera background: "), std::string::npos) << errors;
  }
}

TEST(CameraRecording, SelfieSegmenterMasksThePersonInAPhotograph) {
  TempDir dir;
  const test::ProcessResult made = test::runProcess(
      {"/usr/bin/python3", "-c",
       "import sys\n"
       "from skimage import data\n"
       "a = data.astronaut()\n"
       "open(sys.argv[1], 'wb').write(b'P6 %d %d 255\\n' % (a.shape[1], a.shape[0]) + a.tobytes())\n",
       (dir / "astronaut.ppm").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path folder = dir / "take";
  RecorderSession recorder(
      recorderWith({"--selfie-segmenter", "--v4l2-fake", "yuyv,picture=" + (dir / "astronaut.ppm").string()}));
  ASSERT_EQ(recorder.call(cameraStart(folder, kFakeCamera, true))["result"], json({{"accepted", true}}));
  ASSERT_FALSE(recorder.waitEvent("started").is_null());
  sleepFor(1.5);
  const json manifest = recorder.call({{"cmd", "stop"}})["result"];
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["files"]["vareveVided"]["method"], "selfie-segmentation");
  EXPECT_EQ(manifest["files"]["vareveVided"]["width"], 512);

  const std::shared_ptr<PixelBuffer> stacked = frameAt(folder / "camera-matte.mp4", 1.0);
  ASSERT_EQ(stacked->height, 1024);
  EXPECT_GT(mean(*stacked, 150, 512 + 380, 350, 512 + 500), 200) << "torso";
  EXPECT_LT(mean(*stacked, 448, 512 + 0, 512, 512 + 64), 50) << "background corner";
}

}  // namespace
}  // namespace nrv::recorder
