// Whole sessions as the desktop application runs them. The first is the
// recorder's own Linux platform on private servers (X, window manager, sound)
// with a fake V4L2 camera: the display with the system's sound, the
// echo-cancelled microphone (the speakers are a null sink, so the canceller
// is on), the clear-voice take, the input log, the camera with its matte;
// paused, muted, camera off, stopped. Every file is checked with ffprobe, the
// manifest's spans against when the commands ran. (A phone's screen with its
// preview turned on and off runs on the synthetic platform in
// recording_test.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "recorder/platform/host_clock.h"
#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/sound_room.h"
#include "tests/recorder/support/test_servers.h"
#include "tests/test_support.h"

namespace nrv::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

#ifdef __SANITIZE_ADDRESS__
constexpr double kStep = 0.8;  // the sanitizer build runs the same session, shorter
#else
constexpr double kStep = 1.5;
#endif

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// When a command ran: from just before it was sent to its reply, in
// milliseconds from the recording's start ("hostStartMs").
struct Span {
  double from = 0;
  double to = 0;
};

class Timed {
 public:
  Timed(RecorderSession& recorder, double hostStartMs) : recorder_(recorder), origin_(hostStartMs) {}
  json call(const json& command, Span& span) {
    span.from = recorder::hostSeconds() * 1000 - origin_;
    json reply = recorder_.call(command);
    span.to = recorder::hostSeconds() * 1000 - origin_;
    EXPECT_EQ(reply["ok"], true) << command.dump() << " " << reply.dump();
    return reply;
  }

 private:
  RecorderSession& recorder_;
  double origin_;
};

// A span edge of the manifest lies within its command's time, give or take
// 50 ms.
void expectAt(double edgeMs, const Span& command, const char* what) {
  EXPECT_GE(edgeMs, command.from - 50) << what;
  EXPECT_LE(edgeMs, command.to + 50) << what;
}

json stream(const fs::path& file, const std::string& kind, const std::string& entries) {
  const json answer = ffprobe(file.string(), "-select_streams " + kind + ":0 -show_entries stream=" + entries);
  EXPECT_EQ(answer["streams"].size(), 1u) << file;
  return answer["streams"].empty() ? json::object() : answer["streams"][0];
}

double seconds(const json& entry) { return std::stod(entry.value("duration", std::string("0"))); }

// Frames a second on average ("N/D"). After a pause the frames no longer lie
// on a grid of 1/30 s (the pause is cut out whatever its length), so the
// stream's base rate says little.
double averageRate(const json& entry) {
  const std::string rate = entry.value("avg_frame_rate", std::string("0/1"));
  const double denominator = std::stod(rate.substr(rate.find('/') + 1));
  return denominator > 0 ? std::stod(rate.substr(0, rate.find('/'))) / denominator : 0;
}

TEST(WholeSession, EveryTrackOnTheLinuxPlatformThroughPauseMuteCameraOffAndStop) {
  XServer x;
  WindowManager wm(x);
  SoundServer sound;
  if (x.display().empty() || !wm.running() || sound.address().empty() || ::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "no X server, window manager, sound server or xdotool";
  }
  SoundRoom room(sound, {.frequency = 440, .echo = SoundRoom::Echo::fromSpeakers});
  ASSERT_TRUE(room.ready());
  useServers(x.display(), sound.address());

  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder({NRV_DESKTOP_RECORDER_BIN});
  const json sources = recorder.call({{"cmd", "sources"}})["result"];
  ASSERT_EQ(sources["cameras"].size(), 1u) << sources.dump();
  const std::string cameraId = sources["cameras"][0]["id"];
  json reply = recorder.call({{"cmd", "start"},
                              {"folder", folder.string()},
                              {"source", {{"kind", "display"}, {"displayId", sources["displays"][0]["id"]}}},
                              {"systemAudio", true},
                              {"microphoneId", "room-mic"},
                              {"voicePcm", true},
                              {"cameraId", cameraId},
                              {"liveMatte", true}});
  ASSERT_EQ(reply["result"], json({{"accepted", true}})) << reply.dump();
  const json started = recorder.waitEvent("started");
  ASSERT_FALSE(started.is_null());
  const double origin = started["hostStartMs"].get<double>();
  Timed timed(recorder, origin);

  sleepFor(kStep);
  const Span clicked = [&] {
    Span span{recorder::hostSeconds() * 1000 - origin, 0};
    EXPECT_EQ(runQuiet({"/usr/bin/xdotool", "mousemove", "640", "360", "click", "1"}), 0);
    span.to = recorder::hostSeconds() * 1000 - origin;
    return span;
  }();
  sleepFor(kStep);
  Span pause, resume, mute, unmute, cameraOff, cameraOn;
  timed.call({{"cmd", "pause"}}, pause);
  sleepFor(kStep);
  timed.call({{"cmd", "resume"}}, resume);
  sleepFor(kStep);
  timed.call({{"cmd", "mute"}, {"mic", true}}, mute);
  sleepFor(kStep);
  timed.call({{"cmd", "mute"}, {"mic", false}}, unmute);
  timed.call({{"cmd", "camera"}, {"on", false}}, cameraOff);
  sleepFor(kStep);
  timed.call({{"cmd", "camera"}, {"on", true}}, cameraOn);
  sleepFor(kStep);
  // Muted and hidden again when the stop comes: those spans end at the stop,
  // on the host axis, the pause included.
  Span muteToEnd, hideToEnd;
  timed.call({{"cmd", "mute"}, {"mic", true}}, muteToEnd);
  timed.call({{"cmd", "camera"}, {"on", false}}, hideToEnd);
  Span stop;
  const json manifest = timed.call({{"cmd", "stop"}}, stop)["result"];
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(), 0);
  ASSERT_TRUE(manifest.is_object());

  // No fatal error on the way.
  for (const json& line : recorder.lines()) EXPECT_NE(line.value("event", ""), "error") << line.dump();

  // The spans where the commands ran. Pause and mute are on the host axis
  // from the start.
  ASSERT_EQ(manifest["pauses"].size(), 1u);
  expectAt(manifest["pauses"][0]["startMs"], pause, "pause");
  expectAt(manifest["pauses"][0]["endMs"], resume, "resume");
  ASSERT_EQ(manifest["micMuted"].size(), 2u);
  expectAt(manifest["micMuted"][0]["startMs"], mute, "mute");
  expectAt(manifest["micMuted"][0]["endMs"], unmute, "unmute");
  ASSERT_EQ(manifest["cameraOff"].size(), 2u);
  expectAt(manifest["cameraOff"][0]["startMs"], cameraOff, "camera off");
  expectAt(manifest["cameraOff"][0]["endMs"], cameraOn, "camera on");
  expectAt(manifest["micMuted"][1]["startMs"], muteToEnd, "mute to the end");
  expectAt(manifest["micMuted"][1]["endMs"], stop, "stop, muted");
  expectAt(manifest["cameraOff"][1]["startMs"], hideToEnd, "camera off to the end");
  expectAt(manifest["cameraOff"][1]["endMs"], stop, "stop, camera off");
  const double pausedMs = manifest["pauses"][0]["endMs"].get<double>() - manifest["pauses"][0]["startMs"].get<double>();
  const double duration = manifest["durationMs"].get<double>() / 1000;
  // The recording ends at the stop, its last frame lasting one frame.
  EXPECT_NEAR(duration * 1000 + pausedMs, stop.from, 100) << stop.to - stop.from << " ms to stop";

  // The files: every track, and nothing else.
  const json& files = manifest["files"];
  EXPECT_EQ(files["mic"]["echoCancelled"], true) << files.dump();
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  std::set<std::string> expected = {"screen.mp4", "mic.m4a",     "mic-voice.f32",
                                    "camera.mp4", "events.jsonl", "manifest.json"};
  // The matte may switch itself off on a slow machine; then it leaves no file
  // and no entry.
  if (files.contains("vareveVided")) expected.insert("camera-matte.mp4");
  EXPECT_EQ(names, expected);

  const json screen = stream(folder / "screen.mp4", "v", "codec_name,width,height,avg_frame_rate,duration");
  EXPECT_EQ(screen["codec_name"], "h264");
  EXPECT_EQ(screen["width"], 1920);
  EXPECT_EQ(screen["height"], 1080);
  // At most 30 a second; a busy machine drops some.
  EXPECT_LE(averageRate(screen), 30.5);
  EXPECT_GE(averageRate(screen), 20);
  EXPECT_NEAR(seconds(screen), duration, 0.15);
  EXPECT_EQ(files["screen"]["hasAudio"], true);
  const json system = stream(folder / "screen.mp4", "a", "codec_name,sample_rate,channels,duration");
  EXPECT_EQ(system["codec_name"], "aac");
  EXPECT_EQ(system["sample_rate"], "48000");
  EXPECT_EQ(system["channels"], 2);
  EXPECT_NEAR(seconds(system), duration, 0.15);

  const json mic = stream(folder / "mic.m4a", "a", "codec_name,sample_rate,duration");
  EXPECT_EQ(mic["codec_name"], "aac");
  EXPECT_EQ(mic["sample_rate"], "48000");
  EXPECT_NEAR(seconds(mic), duration, 0.15);
  EXPECT_NEAR(fs::file_size(folder / "mic-voice.f32") / 4 / 48000.0, duration, 0.15);

  const json camera = stream(folder / "camera.mp4", "v", "codec_name,width,height,avg_frame_rate,duration");
  EXPECT_EQ(camera["codec_name"], "h264");
  EXPECT_EQ(camera["width"], 1280);
  EXPECT_EQ(camera["height"], 720);
  EXPECT_LE(averageRate(camera), 30.5);
  EXPECT_GE(averageRate(camera), 20);
  EXPECT_NEAR(seconds(camera), duration, 0.3);
  if (files.contains("vareveVided")) {
    const json matte = stream(folder / "camera-matte.mp4", "v", "width,height");
    EXPECT_EQ(matte["width"], 1280);
    EXPECT_EQ(matte["height"], 1440);
  }

  // The click, in the log at the time it was made (session time: before the
  // pause).
  bool found = false;
  std::istringstream log(readFile(folder / "events.jsonl"));
  for (std::string line; std::getline(log, line);) {
    const json event = json::parse(line);
    if (event.value("t", -1.0) >= clicked.from - 5 && event.value("t", -1.0) <= clicked.to + 5) found = true;
  }
  EXPECT_TRUE(found) << readFile(folder / "events.jsonl");
}

}  // namespace
}  // namespace nrv::test
