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

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/recorder_clock.h"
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

json stream(const fs::path& file, const std::string& kind, const std::string& entries) {
  const json answer = ffprobe(file.string(), "-select_streams " + kind + ":0 -show_entries stream=" + entries);
  EXPECT_EQ(answer["streams"].size(), 1u) << file;
  return answer["streams"].empty() ? json::object() : answer["streams"][0];
}

// The share of the screen's and the camera's frames asked of this session.
// Its own work (the display encoded at 1920 x 1080, the camera and its matte
// encoded, the matte's network, the echo canceller) fills a machine of two or
// three processors before anything else runs, and the one-minute load average
// catches up with a 10 s session too late to call that machine pressed: on
// two otherwise idle processors 91 to 96 % of the screen's frames came. There
// 85 % is asked.
double sessionFrameFloor() {
  constexpr double kSmallMachineFrameFloor = 0.85;
  return usableProcessors() < 4 ? std::min(frameFloor(), kSmallMachineFrameFloor) : frameFloor();
}

// On pulseaudio and on PipeWire's pipewire-pulse.
class WholeSession : public ::testing::TestWithParam<SoundServer::Kind> {};
INSTANTIATE_TEST_SUITE_P(Servers, WholeSession,
                         ::testing::Values(SoundServer::Kind::pulseaudio, SoundServer::Kind::pipewire),
                         [](const auto& info) { return soundServerName(info.param); });

TEST_P(WholeSession, EveryTrackOnTheLinuxPlatformThroughPauseMuteCameraOffAndStop) {
  XServer x;
  WindowManager wm(x);
  SoundServer sound(GetParam());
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

  sleepFor(kStep);
  CommandSpan clicked;
  clicked.sent = hostMs() - origin;
  EXPECT_EQ(runQuiet({"/usr/bin/xdotool", "mousemove", "640", "360", "click", "1"}), 0);
  clicked.replied = hostMs() - origin;
  sleepFor(kStep);
  CommandSpan pause, resume, mute, unmute, cameraOff, cameraOn, stop;
  const json paused = timedCall(recorder, {{"cmd", "pause"}}, origin, pause);
  sleepFor(kStep);
  timedCall(recorder, {{"cmd", "resume"}}, origin, resume);
  sleepFor(kStep);
  timedCall(recorder, {{"cmd", "mute"}, {"mic", true}}, origin, mute);
  sleepFor(kStep);
  timedCall(recorder, {{"cmd", "mute"}, {"mic", false}}, origin, unmute);
  timedCall(recorder, {{"cmd", "camera"}, {"on", false}}, origin, cameraOff);
  sleepFor(kStep);
  timedCall(recorder, {{"cmd", "camera"}, {"on", true}}, origin, cameraOn);
  sleepFor(kStep);
  // Muted and hidden again when the stop comes: those spans end at the stop,
  // on the host axis, the pause included.
  CommandSpan muteToEnd, hideToEnd;
  timedCall(recorder, {{"cmd", "mute"}, {"mic", true}}, origin, muteToEnd);
  timedCall(recorder, {{"cmd", "camera"}, {"on", false}}, origin, hideToEnd);
  const json manifest = timedCall(recorder, {{"cmd", "stop"}}, origin, stop)["result"];
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(), 0);
  ASSERT_TRUE(manifest.is_object());

  // No fatal error on the way.
  for (const json& line : recorder.lines()) EXPECT_NE(line.value("event", ""), "error") << line.dump();

  // The spans where the recorder had the commands, on the host axis from the
  // start; the pause where its reply says it began.
  ASSERT_EQ(manifest["pauses"].size(), 1u);
  EXPECT_NEAR(manifest["pauses"][0]["startMs"].get<double>(), paused["result"]["atMs"].get<double>(),
              kSpanToleranceMs);
  expectAtCommand(manifest["pauses"][0]["startMs"], pause, "pause");
  expectAtCommand(manifest["pauses"][0]["endMs"], resume, "resume");
  ASSERT_EQ(manifest["micMuted"].size(), 2u);
  expectAtCommand(manifest["micMuted"][0]["startMs"], mute, "mute");
  expectAtCommand(manifest["micMuted"][0]["endMs"], unmute, "unmute");
  ASSERT_EQ(manifest["cameraOff"].size(), 2u);
  expectAtCommand(manifest["cameraOff"][0]["startMs"], cameraOff, "camera off");
  expectAtCommand(manifest["cameraOff"][0]["endMs"], cameraOn, "camera on");
  expectAtCommand(manifest["micMuted"][1]["startMs"], muteToEnd, "mute to the end");
  expectAtCommand(manifest["micMuted"][1]["endMs"], stop, "stop, muted");
  expectAtCommand(manifest["cameraOff"][1]["startMs"], hideToEnd, "camera off to the end");
  expectAtCommand(manifest["cameraOff"][1]["endMs"], stop, "stop, camera off");
  const double duration = manifest["durationMs"].get<double>() / 1000;
  expectEndsAtStop(manifest, stop);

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

  const json screen = stream(folder / "screen.mp4", "v", "codec_name,width,height");
  EXPECT_EQ(screen["codec_name"], "h264");
  EXPECT_EQ(screen["width"], 1920);
  EXPECT_EQ(screen["height"], 1080);
  expectVideoAgrees(folder / "screen.mp4", duration, 30, sessionFrameFloor());
  EXPECT_EQ(files["screen"]["hasAudio"], true);
  const json system = stream(folder / "screen.mp4", "a", "codec_name,sample_rate,channels");
  EXPECT_EQ(system["codec_name"], "aac");
  EXPECT_EQ(system["sample_rate"], "48000");
  EXPECT_EQ(system["channels"], 2);
  expectAudioAgrees(streamSeconds(folder / "screen.mp4", "a"), duration, "the system's sound");

  const json mic = stream(folder / "mic.m4a", "a", "codec_name,sample_rate");
  EXPECT_EQ(mic["codec_name"], "aac");
  EXPECT_EQ(mic["sample_rate"], "48000");
  expectAudioAgrees(streamSeconds(folder / "mic.m4a", "a"), duration, "mic.m4a");
  expectAudioAgrees(fs::file_size(folder / "mic-voice.f32") / 4 / 48000.0, duration, "mic-voice.f32");

  const json camera = stream(folder / "camera.mp4", "v", "codec_name,width,height");
  EXPECT_EQ(camera["codec_name"], "h264");
  EXPECT_EQ(camera["width"], 1280);
  EXPECT_EQ(camera["height"], 720);
  expectVideoAgrees(folder / "camera.mp4", duration, 30, sessionFrameFloor());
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
    if (event.value("t", -1.0) >= clicked.sent - 5 && event.value("t", -1.0) <= clicked.replied + 5) found = true;
  }
  EXPECT_TRUE(found) << readFile(folder / "events.jsonl");
}

}  // namespace
}  // namespace nrv::test
