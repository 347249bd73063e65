// Recordings made by the real command loop on the synthetic platform,
// checked through their replies, events and files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "recorder/platform/synthetic/synthetic_screen.h"
#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/recorder_clock.h"
#include "tests/test_support.h"

namespace {

using nlohmann::json;
using nrv::test::CommandSpan;
using nrv::test::expectAtCommand;
using nrv::test::expectAudioAgrees;
using nrv::test::expectEndsAtStop;
using nrv::test::expectVideoAgrees;
using nrv::test::ffprobe;
using nrv::test::streamSeconds;
using nrv::test::timedCall;
using nrv::test::RecorderSession;
using nrv::test::TempDir;
namespace fs = std::filesystem;

// Puts the recorder's path in front of the options, so the result is a whole command line with the
// program first. The list is taken by value, so the insertion never reaches the caller's vector.
std::vector<std::string> syntheticRecorder(std::vector<std::string> options = {}) {
  options.insert(options.begin(), NRV_RECORDER_SYNTHETIC_BIN);
  return options;
}

// The synthetic desktop's editor window: 1280 x 720 points at (100, 80).
constexpr uint32_t kEditorWindow = nrv::recorder::SyntheticScreen::kEditorWindowId;

// Waits in real time, because the recorder runs as a process of its own. The sleep is only a lower
// bound: the time of the calls around it adds to a recording's length, so the tests compare files
// with the manifest's duration or allow a tolerance.
void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The names directly inside a folder, hidden ones included and subfolders not entered. As a set it
// compares without regard to order, and equality with an expected set also catches files too many.
// A missing folder makes directory_iterator throw, so callers need one that exists.
std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Gives null for a reply without an error. A test that expects a refusal then fails its comparison
// on a command that succeeded, where a plain lookup could not tell the two apart so simply.
json errorOf(const json& reply) { return reply.value("error", json(nullptr)); }

// The smallest start command that is accepted: a folder and display 1. Tests add their cameras,
// microphones or flags to the returned object.
json displayStart(const fs::path& folder) {
  return {{"cmd", "start"}, {"folder", folder.string()}, {"source", {{"kind", "display"}, {"displayId", 1}}}};
}

// The display with every track: camera, microphone and the clear-voice take.
json everyTrackStart(const fs::path& folder) {
  json start = displayStart(folder);
  start["cameraId"] = "synthetic-camera";
  start["microphoneId"] = "synthetic-microphone";
  // Asks for the raw take mic-voice.f32 in addition to mic.m4a, so it goes together with a
  // microphone.
  start["voicePcm"] = true;
  return start;
}

// The loudest sample of `seconds` of a file's sound from `from`, in dBFS.
double peakDb(const fs::path& file, double from, double seconds) {
  // With "-ss" before "-i" ffmpeg seeks in the input, and "-t" then limits what is read. The sound
  // comes back as mono 32-bit floats at 48 kHz, whatever the file's own layout.
  std::vector<float> samples = nrv::test::clip("ffmpeg -v error -ss " + std::to_string(from) + " -t " +
                                               std::to_string(seconds) + " -i '" + file.string() +
                                               "' -f f32le -ac 1 -ar 48000 -");
  float peak = 0;
  for (float x : samples) peak = std::max(peak, std::fabs(x));
  // The 1e-12 keeps the logarithm finite: full silence gives -240 dB, and a peak of 0.25 gives
  // about -12 dB. No samples at all give 0 dB, the loudest value, so a check for silence fails
  // when nothing was decoded.
  return samples.empty() ? 0 : 20 * std::log10(peak + 1e-12);
}

// The brightest luma value of the frame shown at `at` seconds ("-ss" counts
// from the file's start, later than 0 for a camera).
int brightest(const fs::path& file, double at) {
  // Turns a time on the recording's axis into an offset from the file's first frame: with a camera
  // that starts at 0.2 s, the picture at 3.0 s is sought at 2.8 s. A time before the first frame
  // is held at 0.
  const std::string from = std::to_string(std::max(at - nrv::test::startSeconds(file), 0.0));
  // One frame as raw gray video is one byte for each pixel with no header, so the output can be
  // scanned as it is.
  const std::string gray = nrv::test::runProcess({"/usr/bin/ffmpeg", "-v", "error", "-ss", from, "-i", file.string(),
                                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"})
                               .out;
  // Begins below every byte value, so an output without a picture gives -1 and not the 0 of a
  // black one. The loop reads unsigned char because a plain char may be signed, and a bright 200
  // would then count as -56.
  int top = -1;
  for (unsigned char c : gray) top = std::max(top, static_cast<int>(c));
  return top;
}

// Each row starts a fresh recorder on a folder that does not exist yet and sends one start command
// that must be refused. The test compares the whole error, looks at what is left on disk and then
// sends another command to the same process. The rows with two faults pin down the order of the
// checks, since only the earlier fault may be reported.
TEST(RecordingStart, ChecksInTheirOrderAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Rows hold only the fields that matter to them; "cmd" is filled in as well.
    json command;  // "folder" is filled in
    const char* code;
    const char* message;
    // Refused before the folder is made: none is left behind.
    bool beforeFolder = false;
  };
  // A source that passes its own checks, so a row that uses it is refused for the fault it names
  // and not for its source.
  const json display = {{"kind", "display"}, {"displayId", 1}};
  // Some numbers sit right at a limit. Display 4294967297 is 2^32 + 1, which cut to 32 bits would
  // become the existing display 1. The area at x 1 with width 1920 ends at 1921, one past the 1920
  // wide display. The 1.5 by 1.5 area does fit, so it gets past the area checks and is refused for
  // its size, with another code.
  const std::vector<Case> cases = {
      {"no source", {}, {{"cmd", "start"}}, "invalid-command", "Choose a recording source and output folder."},
      {"unknown kind", {}, {{"source", {{"kind", "screen"}}}}, "invalid-command",
       "Choose a recording source and output folder.", true},
      {"empty source", {}, {{"source", json::object()}}, "invalid-command",
       "Choose a recording source and output folder.", true},
      {"fps 24", {}, {{"source", display}, {"fps", 24}}, "invalid-command", "Frame rate must be 30 or 60.", true},
      {"hideDesktopIcons 1", {}, {{"source", display}, {"hideDesktopIcons", 1}}, "invalid-command",
       "Send a boolean for hideDesktopIcons.", true},
      {"no screen access", {"--no-screen-access"}, {{"source", display}}, "permission-denied",
       "Allow screen recording in System Settings."},
      {"unknown display", {}, {{"source", {{"kind", "display"}, {"displayId", 99}}}}, "source-gone",
       "That display is no longer available."},
      {"display id out of range", {}, {{"source", {{"kind", "display"}, {"displayId", 4294967297.0}}}},
       "source-gone", "That display is no longer available."},
      {"unknown window", {}, {{"source", {{"kind", "window"}, {"windowId", 12345}}}}, "source-gone",
       "That window is no longer available."},
      {"window of an excluded application",
       {},
       {{"source", {{"kind", "window"}, {"windowId", kEditorWindow}}}, {"excludeBundleIds", {"org.example.editor"}}},
       "source-gone",
       "That window is no longer available."},
      {"area without h", {}, {{"source", {{"kind", "area"}, {"displayId", 1}, {"rect", {{"x", 0}, {"y", 0}, {"w", 100}}}}}},
       "invalid-command", "Choose a valid recording area."},
      {"area past the edge",
       {},
       {{"source", {{"kind", "area"}, {"displayId", 1}, {"rect", {{"x", 1}, {"y", 0}, {"w", 1920}, {"h", 100}}}}}},
       "invalid-command",
       "The recording area must fit inside the display."},
      {"area too small",
       {},
       {{"source", {{"kind", "area"}, {"displayId", 1}, {"rect", {{"x", 5}, {"y", 5}, {"w", 1.5}, {"h", 1.5}}}}}},
       "source-gone",
       "The source is too small to record."},
      {"unknown phone", {}, {{"source", {{"kind", "device"}, {"deviceId", "nope"}}}}, "source-gone",
       "Connect and unlock your iPhone."},
      {"camera denied", {"--permission", "camera=denied"}, {{"source", display}, {"cameraId", "synthetic-camera"}},
       "permission-denied", "Allow camera access in System Settings."},
      {"unknown camera", {}, {{"source", display}, {"cameraId", "nope"}}, "source-gone",
       "That camera is no longer connected."},
      {"microphone denied",
       {"--permission", "microphone=denied"},
       {{"source", display}, {"microphoneId", "synthetic-microphone"}},
       "permission-denied",
       "Allow microphone access in System Settings."},
      {"unknown microphone", {}, {{"source", display}, {"microphoneId", "nope"}}, "source-gone",
       "That microphone is no longer connected."},
      // Two faults: the earlier check speaks.
      {"unknown camera and unknown microphone", {},
       {{"source", display}, {"cameraId", "nope"}, {"microphoneId", "nope"}}, "source-gone",
       "That camera is no longer connected."},
      {"no screen access and an unknown camera", {"--no-screen-access"}, {{"source", display}, {"cameraId", "nope"}},
       "permission-denied", "Allow screen recording in System Settings."},
      {"busy camera", {"--busy", "synthetic-camera"}, {{"source", display}, {"cameraId", "synthetic-camera"}},
       "device-busy", "The camera or microphone is in use."},
      {"camera that does not run",
       {"--not-running", "synthetic-camera"},
       {{"source", display}, {"cameraId", "synthetic-camera"}, {"microphoneId", "synthetic-microphone"},
        {"voicePcm", true}},
       "device-busy",
       "The camera or microphone could not start."},
  };
  // A new process and a new temporary folder for each row keep the options and leftovers of one
  // case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only named here and not created, so its existence after the reply shows whether the recorder
    // got as far as making it.
    const fs::path folder = dir / "take";
    RecorderSession recorder(syntheticRecorder(c.options));
    json command = c.command;
    command["cmd"] = "start";
    // The "no source" row goes out without a folder too, so the recorder receives nothing but the
    // command's name.
    if (std::string(c.name) != "no source") command["folder"] = folder.string();
    json reply = recorder.call(command);
    EXPECT_EQ(reply["ok"], false);
    // Compares the complete error object, so an extra field would fail as well as a wrong code or
    // message.
    EXPECT_EQ(errorOf(reply), json({{"code", c.code}, {"message", c.message}}));
    // Nothing the recording made stays; the folder does, once made.
    if (c.beforeFolder) EXPECT_FALSE(fs::exists(folder));
    // The folder is tested first because entries() throws on a missing one, and a refusal may come
    // before or after the folder is made.
    if (fs::exists(folder)) EXPECT_EQ(entries(folder), std::set<std::string>{});
    // The loop is ready for the next command.
    EXPECT_EQ(errorOf(recorder.call({{"cmd", "stop"}}))["message"], "No recording is running.");
  }
}

// Covers both sides of the folder rule in one process: a refused start must leave the recorder
// able to accept the next one, and an accepted start must block a third until it is cancelled.
TEST(RecordingStart, RefusesAFolderThatIsNotEmptyAndCreatesMissingOnes) {
  TempDir dir;
  RecorderSession recorder(syntheticRecorder());
  fs::create_directories(dir / "full");
  // A hidden file is enough to make the folder count as not empty. It must also survive the
  // refusal, which the listing below checks.
  nrv::test::writeFile(dir / "full" / ".hidden", "x");
  json reply = recorder.call(displayStart(dir / "full"));
  EXPECT_EQ(errorOf(reply), json({{"code", "invalid-command"}, {"message", "The recording folder must be empty."}}));
  EXPECT_EQ(entries(dir / "full"), std::set<std::string>{".hidden"});

  // None of these folders exist, and the path has a ".." in it. The recording has to land in a/c;
  // whether a/b is made on the way is not checked.
  reply = recorder.call(displayStart(dir / "a" / "b" / ".." / "c"));
  EXPECT_EQ(reply["result"], json({{"accepted", true}}));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "c"));
  // This folder is new and would be accepted by itself, so the refusal can only come from the
  // recording that is already running.
  EXPECT_EQ(errorOf(recorder.call(displayStart(dir / "other")))["message"], "A recording is already running.");
  EXPECT_EQ(recorder.call({{"cmd", "cancel"}})["result"], json({{"cancelled", true}}));
}

// The full path of a normal recording: start with all tracks, wait for "started", stop, then
// compare the manifest with the events, the folder and the media files. Lengths are measured
// against the manifest's durationMs, and that in turn against the moment of the stop command, so a
// slow machine does not fail the test merely for sleeping longer than ten seconds.
TEST(Recording, TenSecondsOfTheDisplayWithMicrophoneAndCamera) {
  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder(syntheticRecorder());
  ASSERT_EQ(recorder.call(everyTrackStart(folder))["result"], json({{"accepted", true}}));
  const json started = recorder.waitEvent("started");
  // waitEvent gives null when the event does not come. That has to end the test here, since
  // hostStartMs is read from the event below and is the zero point for the stop's times.
  ASSERT_FALSE(started.is_null());
  sleepFor(10.0);
  CommandSpan stop;
  json reply = timedCall(recorder, {{"cmd", "stop"}}, started["hostStartMs"].get<double>(), stop);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const json manifest = reply["result"];

  // "stopped" carries the manifest and comes before the reply.
  const int stopped = recorder.indexOfEvent("stopped");
  // An event that never came has index -1, which must not be used as an index into lines() below,
  // so this check ends the test.
  ASSERT_GE(stopped, 0);
  EXPECT_LT(stopped, recorder.indexOfReply(recorder.lastId()));
  EXPECT_EQ(recorder.lines()[stopped]["manifest"], manifest);
  // Greater than 0 asks for two things: a level event was sent, and it was not the first line.
  EXPECT_GT(recorder.indexOfEvent("level"), 0);

  // Collects the names so the whole set can be compared: a key that is added to the manifest fails
  // here just as a missing one does.
  std::set<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"cameraOff", "durationMs", "events", "files", "helperVersion", "micMuted",
                                         "pauses", "source", "startedAtUnixMs", "version"}));
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["events"], "events.jsonl");
  EXPECT_EQ(manifest["files"]["screen"],
            json({{"path", "screen.mp4"}, {"width", 1920}, {"height", 1080}, {"fps", 30}, {"hasAudio", false}}));
  EXPECT_EQ(manifest["files"]["camera"], json({{"path", "camera.mp4"}, {"width", 1280}, {"height", 720}, {"fps", 30}}));
  EXPECT_EQ(manifest["files"]["mic"], json({{"path", "mic.m4a"}}));
  EXPECT_EQ(manifest["files"]["micVoice"], json({{"path", "mic-voice.f32"}, {"sampleRate", 48000}}));
  EXPECT_EQ(manifest["source"]["frame"], json({{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}));
  EXPECT_EQ(manifest["source"]["scale"], 1);
  expectEndsAtStop(manifest, stop);
  EXPECT_EQ(entries(folder), (std::set<std::string>{"camera.mp4", "events.jsonl", "manifest.json", "mic-voice.f32",
                                                     "mic.m4a", "screen.mp4"}));

  // The manifest file: the same object, pretty-printed with sorted keys.
  const std::string text = nrv::test::readFile(folder / "manifest.json");
  EXPECT_EQ(json::parse(text), manifest);
  // Parsing would hide the layout, so the raw text is searched: two spaces of indent and a space
  // on both sides of the colon. The array is empty because this recording never turned its camera
  // off.
  EXPECT_NE(text.find("\n  \"cameraOff\" : []"), std::string::npos) << text;
  EXPECT_LT(text.find("\"cameraOff\""), text.find("\"durationMs\""));

  // The screen: H.264 High without B-frames at 30 fps, a key frame every 2 s.
  const double seconds = manifest["durationMs"].get<double>() / 1000;
  json video = ffprobe((folder / "screen.mp4").string(),
                       "-select_streams v:0 -show_entries stream=codec_name,profile,has_b_frames,r_frame_rate");
  const json& s = video["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "High");
  EXPECT_EQ(s["has_b_frames"], 0);
  EXPECT_EQ(s["r_frame_rate"], "30/1");
  // (bench/recorder_bench.py counts frames on a quiet machine.)
  expectVideoAgrees(folder / "screen.mp4", seconds, 30);
  json keyFrames = ffprobe((folder / "screen.mp4").string(),
                           "-select_streams v:0 -skip_frame nokey -show_entries frame=pts_time");
  // Ten seconds with a key frame every two give at least those at 0, 2, 4, 6 and 8 s. A further
  // one at 10 s depends on the exact length, so five is the lower limit.
  ASSERT_GE(keyFrames["frames"].size(), 5u);
  // Starts at 1 because each step compares a key frame with the one before it. The 0.1 s allowed
  // below is three frames at 30 fps.
  for (size_t i = 1; i < keyFrames["frames"].size(); ++i) {
    const double gap = std::stod(keyFrames["frames"][i]["pts_time"].get<std::string>()) -
                       std::stod(keyFrames["frames"][i - 1]["pts_time"].get<std::string>());
    EXPECT_NEAR(gap, 2.0, 0.1);  // a dropped frame moves a key frame to the next
  }

  // The microphone: AAC at 48 kHz, as long as the recording.
  json audio = ffprobe((folder / "mic.m4a").string(), "-select_streams a:0 -show_entries stream=codec_name,sample_rate");
  EXPECT_EQ(audio["streams"][0]["codec_name"], "aac");
  EXPECT_EQ(audio["streams"][0]["sample_rate"], "48000");
  expectAudioAgrees(streamSeconds(folder / "mic.m4a", "a"), seconds, "mic.m4a");
  expectVideoAgrees(folder / "camera.mp4", seconds, 30);

  // The clear-voice take covers the recording on its timeline.
  expectAudioAgrees(fs::file_size(folder / "mic-voice.f32") / 4 / 48000.0, seconds, "mic-voice.f32");
}


// A microphone that hands over 30 s of sound at once (one that stalled or
// sat idle) one second in: the backlog ends where it was read, nothing is
// placed after the stop, and the recording keeps the stop's length.
TEST(Recording, AMicrophoneBacklogIsNotPlacedInTheFuture) {
  TempDir dir;
  const fs::path folder = dir / "take";
  // The option names the device and, after the colon, the second at which its backlog arrives.
  RecorderSession recorder(syntheticRecorder({"--backlog", "synthetic-microphone:1"}));
  json start = displayStart(folder);
  start["microphoneId"] = "synthetic-microphone";
  start["voicePcm"] = true;
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  ASSERT_FALSE(recorder.waitEvent("started").is_null());
  // Leaves about two seconds of recording after the backlog, so sound placed too late would have
  // room to show.
  sleepFor(3.0);
  const json manifest = recorder.call({{"cmd", "stop"}})["result"];
  ASSERT_TRUE(manifest.is_object());
  const double seconds = manifest["durationMs"].get<double>() / 1000;
  // The wide tolerance covers the time that the start and stop calls add to the sleep. It is still
  // far below the 30 s of the backlog, which would stretch the recording well past it if it were
  // counted.
  EXPECT_NEAR(seconds, 3.0, 0.6);
  EXPECT_NEAR(streamSeconds(folder / "mic.m4a", "a"), seconds, 0.1);
  // The take is headerless floats, so its size gives its length: 4 bytes a sample at 48000 samples
  // a second, which makes 576000 bytes for 3 s. It is held to the manifest's duration and not to
  // the nominal three seconds.
  EXPECT_NEAR(fs::file_size(folder / "mic-voice.f32") / 4 / 48000.0, seconds, 0.1);
}

// Runs pause, mute and camera off one after the other without overlap, so each leaves one span in
// the manifest. Every command is timed on the host's clock, then its span is compared with that
// time, and last the sound and pictures are examined at the same places in the files.
TEST(Recording, PauseMuteAndCameraOff) {
  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder(syntheticRecorder());
  json start = displayStart(folder);
  start["cameraId"] = "synthetic-camera";
  start["microphoneId"] = "synthetic-microphone";
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  const json started = recorder.waitEvent("started");
  ASSERT_FALSE(started.is_null());
  // All command times and manifest spans of this test count from this moment, so they can be
  // compared without conversion.
  const double origin = started["hostStartMs"].get<double>();
  sleepFor(1.5);
  CommandSpan pause, resume, mute, unmute, cameraOff, cameraOn, stop;
  json paused = timedCall(recorder, {{"cmd", "pause"}}, origin, pause);
  ASSERT_EQ(paused["ok"], true) << paused.dump();
  // Kept at once, because the refused second pause just below gets an id of its own and lastId()
  // would then give that one.
  const int pauseId = recorder.lastId();
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "pause"}}))["message"], "Recording is not ready to pause.");
  sleepFor(2.0);
  json resumed = timedCall(recorder, {{"cmd", "resume"}}, origin, resume);
  const int resumeId = recorder.lastId();
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "resume"}}))["message"], "Recording is not paused.");
  // Each event comes before its command's reply, with the same time.
  EXPECT_LT(recorder.indexOfEvent("paused"), recorder.indexOfReply(pauseId));
  EXPECT_LT(recorder.indexOfEvent("resumed"), recorder.indexOfReply(resumeId));
  EXPECT_EQ(recorder.lines()[recorder.indexOfEvent("paused")]["atMs"], paused["result"]["atMs"]);
  // atMs stands still during a pause: two seconds pass between the two commands, yet their values
  // may differ by no more than 1 ms.
  EXPECT_NEAR(resumed["result"]["atMs"].get<double>(), paused["result"]["atMs"].get<double>(), 1);

  sleepFor(1.5);
  EXPECT_EQ(timedCall(recorder, {{"cmd", "mute"}, {"mic", true}}, origin, mute)["result"], json({{"muted", true}}));
  // Marks the lines received once mute was confirmed, so level events from before it are left out.
  // The second mark follows the reply to unmute, which ends the range.
  const size_t mutedFrom = recorder.lines().size();
  sleepFor(1.0);
  EXPECT_EQ(timedCall(recorder, {{"cmd", "mute"}, {"mic", false}}, origin, unmute)["result"],
            json({{"muted", false}}));
  const size_t mutedTo = recorder.lines().size();
  EXPECT_EQ(timedCall(recorder, {{"cmd", "camera"}, {"on", false}}, origin, cameraOff)["result"], json({{"on", false}}));
  sleepFor(1.0);
  EXPECT_EQ(timedCall(recorder, {{"cmd", "camera"}, {"on", true}}, origin, cameraOn)["result"], json({{"on", true}}));
  sleepFor(1.0);
  json manifest = timedCall(recorder, {{"cmd", "stop"}}, origin, stop)["result"];
  ASSERT_TRUE(manifest.is_object());

  // While muted the level is 0.
  int mutedLevels = 0;
  for (size_t i = mutedFrom; i < mutedTo; ++i) {
    const json& line = recorder.lines()[i];
    if (line.value("event", "") != "level") continue;
    ++mutedLevels;
    EXPECT_EQ(line["mic"], 0);
  }
  // Without this the loop above would pass if no level event had come at all during the muted
  // second.
  EXPECT_GT(mutedLevels, 3);

  // The pause where the recorder had its commands (the pause's own reply
  // says when that was), and not in the recording.
  ASSERT_EQ(manifest["pauses"].size(), 1u);
  const double pauseFrom = manifest["pauses"][0]["startMs"].get<double>();
  // Before the first pause nothing has been cut out, so the recording's time and the host's time
  // are still equal and the reply can be compared with the manifest's span directly.
  EXPECT_NEAR(pauseFrom, paused["result"]["atMs"].get<double>(), nrv::test::kSpanToleranceMs);
  expectAtCommand(paused["result"]["atMs"].get<double>(), pause, "pause reply");
  expectAtCommand(pauseFrom, pause, "pause");
  expectAtCommand(manifest["pauses"][0]["endMs"].get<double>(), resume, "resume");
  const double pauseMs = nrv::test::pausedMs(manifest);
  expectEndsAtStop(manifest, stop);
  expectVideoAgrees(folder / "screen.mp4", manifest["durationMs"].get<double>() / 1000, 30);

  // The spans, on the host axis from the clock's origin: media time is that
  // less the pause.
  ASSERT_EQ(manifest["micMuted"].size(), 1u);
  ASSERT_EQ(manifest["cameraOff"].size(), 1u);
  expectAtCommand(manifest["micMuted"][0]["startMs"].get<double>(), mute, "mute");
  expectAtCommand(manifest["micMuted"][0]["endMs"].get<double>(), unmute, "unmute");
  expectAtCommand(manifest["cameraOff"][0]["startMs"].get<double>(), cameraOff, "camera off");
  expectAtCommand(manifest["cameraOff"][0]["endMs"].get<double>(), cameraOn, "camera on");
  // The pause came earlier and is missing from the file, so its length is taken off. With a pause
  // of 2000 ms, a mute at 5000 ms on the host axis begins 3.0 s into mic.m4a.
  const double muteFrom = (manifest["micMuted"][0]["startMs"].get<double>() - pauseMs) / 1000;
  const double muteTo = (manifest["micMuted"][0]["endMs"].get<double>() - pauseMs) / 1000;
  // Leaves out 0.05 s at each end, hence 0.1 s off the length: AAC codes sound in overlapping
  // blocks, so a little of the tone can spill over the edge of the muted span. For the same reason
  // the limit is -80 dB and not exact silence.
  EXPECT_LT(peakDb(folder / "mic.m4a", muteFrom + 0.05, muteTo - muteFrom - 0.1), -80);
  EXPECT_GT(peakDb(folder / "mic.m4a", muteTo + 0.1, 0.5), -20);
  const double offFrom = (manifest["cameraOff"][0]["startMs"].get<double>() - pauseMs) / 1000;
  const double offTo = (manifest["cameraOff"][0]["endMs"].get<double>() - pauseMs) / 1000;
  // Looks at the middle of the span, as far as possible from both switches, where the picture must
  // be almost black. The next check waits 0.3 s after the camera came back before it expects a
  // bright picture.
  EXPECT_LE(brightest(folder / "camera.mp4", (offFrom + offTo) / 2), 20);
  EXPECT_GT(brightest(folder / "camera.mp4", offTo + 0.3), 60);
}

TEST(Recording, PreparedRecordingBeginsOnTheCachedFrame) {
  TempDir dir;
  RecorderSession recorder(syntheticRecorder());
  json start = displayStart(dir / "take");
  start["prepare"] = true;
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  // Gives the screen time to deliver a frame before "begin". The prepared recorder must keep that
  // frame and still not start by itself.
  sleepFor(0.5);
  EXPECT_EQ(recorder.indexOfEvent("started"), -1);
  // Only an external recording starts on the phone's word; this one stays
  // prepared.
  const double now =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", now}}))["message"],
            "The phone recording is not ready.");
  // With a frame at hand the reply carries the start time itself. Without one it would say
  // waitingForFrame, as the next test shows.
  json begun = recorder.call({{"cmd", "begin"}});
  ASSERT_TRUE(begun["result"].contains("hostStartMs")) << begun.dump();
  const int started = recorder.indexOfEvent("started");
  ASSERT_GE(started, 0);
  EXPECT_LT(started, recorder.indexOfReply(recorder.lastId()));
  EXPECT_EQ(recorder.lines()[started]["hostStartMs"], begun["result"]["hostStartMs"]);
  // Beginning is possible once: the recording is running now and no longer prepared.
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "begin"}}))["message"], "The recording is not ready to start.");
  sleepFor(1.0);
  CommandSpan stop;
  json manifest = timedCall(recorder, {{"cmd", "stop"}}, begun["result"]["hostStartMs"].get<double>(), stop)["result"];
  expectEndsAtStop(manifest, stop);
}

TEST(Recording, BeginWaitsForTheFirstFrameWhenNoneCameYet) {
  TempDir dir;
  // Holds back the first screen frame for a second, so "begin" arrives while there is nothing to
  // start on.
  RecorderSession recorder(syntheticRecorder({"--screen-delay", "1"}));
  json start = displayStart(dir / "take");
  start["prepare"] = true;
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  EXPECT_EQ(recorder.call({{"cmd", "begin"}})["result"], json({{"waitingForFrame", true}}));
  EXPECT_EQ(recorder.indexOfEvent("started"), -1);
  // No further command is sent: the "begin" already given must take effect when the frame arrives.
  EXPECT_FALSE(recorder.waitEvent("started").is_null());
  sleepFor(0.5);
  EXPECT_EQ(recorder.call({{"cmd", "stop"}})["ok"], true);
}

TEST(Recording, ExternalRecordingStartsAtThePhonesStart) {
  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder(syntheticRecorder());
  // The picture is recorded elsewhere, so the source has no id. The recorder contributes the
  // microphone and camera files only.
  json start = {{"cmd", "start"},
                {"folder", folder.string()},
                {"source", {{"kind", "external"}}},
                {"prepare", true},
                {"microphoneId", "synthetic-microphone"},
                {"cameraId", "synthetic-camera"}};
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "begin"}}))["message"], "This recording starts with its first phone frame.");
  const double now =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A start 25 s in the past is refused, but the recording stays prepared: the same command with a
  // start one second ago succeeds right after it.
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", now - 25000}})),
            json({{"code", "invalid-command"}, {"message", "The phone recording could not be synchronized. Try again."}}));
  json started = recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", now - 1000}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  // Exact equality is meant: the recorder hands back the time it was given, and a double survives
  // the trip through JSON unchanged.
  EXPECT_EQ(started["result"]["startedAtUnixMs"], now - 1000);
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", now}}))["message"],
            "The phone recording is not ready.");
  sleepFor(1.0);
  json manifest = recorder.call({{"cmd", "stop"}})["result"];
  ASSERT_TRUE(manifest.is_object());
  EXPECT_FALSE(manifest["files"].contains("screen"));
  EXPECT_TRUE(manifest["files"].contains("mic"));
  // There is no event log for a source that is not on this desktop. The listing below confirms
  // that no events.jsonl is left in the folder either.
  EXPECT_TRUE(manifest["events"].is_null());
  EXPECT_EQ(manifest["startedAtUnixMs"], now - 1000);
  EXPECT_EQ(entries(folder), (std::set<std::string>{"camera.mp4", "manifest.json", "mic.m4a"}));
}

TEST(Recording, PhoneWhoseSizeComesWithItsFirstFrame) {
  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder(syntheticRecorder());
  json start = {{"cmd", "start"},
                {"folder", folder.string()},
                {"source", {{"kind", "device"}, {"deviceId", "synthetic-phone"}}}};
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  // The start is already accepted, but the video file cannot exist yet because its width and
  // height are still unknown.
  EXPECT_FALSE(fs::exists(folder / "screen.mp4"));
  ASSERT_FALSE(recorder.waitEvent("started").is_null());
  sleepFor(1.0);
  json manifest = recorder.call({{"cmd", "stop"}})["result"];
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["source"]["platform"], "ios");
  EXPECT_EQ(manifest["source"]["frame"], json({{"x", 0}, {"y", 0}, {"w", 1080}, {"h", 1920}}));
  EXPECT_EQ(manifest["source"]["scale"], 1);
  EXPECT_EQ(manifest["files"]["screen"]["width"], 1080);
  EXPECT_EQ(manifest["files"]["screen"]["height"], 1920);
  EXPECT_TRUE(manifest["events"].is_null());
}

TEST(Recording, CancelRemovesOnlyWhatTheRecordingMade) {
  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder(syntheticRecorder());
  ASSERT_EQ(recorder.call(everyTrackStart(folder))["result"], json({{"accepted", true}}));
  ASSERT_FALSE(recorder.waitEvent("started").is_null());
  // Written only after the start, because a folder with a file in it would have been refused. It
  // stands for anything in the folder that the recorder did not create.
  nrv::test::writeFile(folder / "notes.txt", "mine");
  sleepFor(1.0);
  EXPECT_EQ(recorder.call({{"cmd", "cancel"}})["result"], json({{"cancelled", true}}));
  // A cancelled recording is not announced as stopped, since there is no manifest to hand over.
  EXPECT_EQ(recorder.indexOfEvent("stopped"), -1);
  EXPECT_EQ(entries(folder), std::set<std::string>{"notes.txt"});
  EXPECT_EQ(errorOf(recorder.call({{"cmd", "stop"}}))["message"], "No recording is running.");
}

TEST(Recording, TheClearVoiceTakeIsSilentWhileMuted) {
  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder(syntheticRecorder());
  json start = displayStart(folder);
  start["microphoneId"] = "synthetic-microphone";
  start["voicePcm"] = true;
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  ASSERT_FALSE(recorder.waitEvent("started").is_null());
  // Half a second of sound before the mute leaves room for the window from 0.3 s to 0.05 s before
  // it that is measured below. The half second after the unmute does the same for the other side.
  sleepFor(0.5);
  EXPECT_EQ(recorder.call({{"cmd", "mute"}, {"mic", true}})["result"], json({{"muted", true}}));
  sleepFor(1.0);
  EXPECT_EQ(recorder.call({{"cmd", "mute"}, {"mic", false}})["result"], json({{"muted", false}}));
  sleepFor(0.5);
  const json manifest = recorder.call({{"cmd", "stop"}})["result"];
  ASSERT_TRUE(manifest["files"].contains("micVoice")) << manifest.dump();
  ASSERT_EQ(manifest["micMuted"].size(), 1u);

  // Without a pause the span's times are the take's times. The microphone's
  // sine is 0.25 high.
  const std::vector<float> take = nrv::test::floatsOf(nrv::test::readFile(folder / "mic-voice.f32"));
  // Times become sample positions at 48 kHz, so 0.5 s is sample 24000. Both ends are held inside
  // the take. A range with no samples gives 0, which the two checks for sound would reject.
  auto peak = [&](double from, double to) {
    float top = 0;
    for (size_t i = static_cast<size_t>(std::max(0.0, from) * 48000); i < std::min(take.size(), size_t(to * 48000)); ++i) {
      top = std::max(top, std::fabs(take[i]));
    }
    return top;
  };
  const double mutedFrom = manifest["micMuted"][0]["startMs"].get<double>() / 1000;
  const double mutedTo = manifest["micMuted"][0]["endMs"].get<double>() / 1000;
  // Exactly zero, unlike the limit used for mic.m4a: the take is uncompressed, so muted samples
  // keep their value. The 0.05 s margins allow for the switch itself not falling on the exact
  // sample.
  EXPECT_EQ(peak(mutedFrom + 0.05, mutedTo - 0.05), 0.0f);
  EXPECT_GT(peak(mutedFrom - 0.3, mutedFrom - 0.05), 0.2f);
  EXPECT_GT(peak(mutedTo + 0.05, mutedTo + 0.3), 0.2f);
}

// Three different parts break about 1.5 s into a recording: a file writer, a device and the
// screen. All must end the same way, with one fatal error event, then "stopped" and a saved
// manifest, and a recorder that is idle again.
TEST(Recording, FailuresEndTheRecordingAndSaveIt) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{{"camera file", {"--fail-writer", "camera:1.5"}, "writer-failed"},
                                         {"microphone gone", {"--vanish", "synthetic-microphone:1.5"}, "source-gone"},
                                         {"window closed", {"--screen-stops", "1.5"}, "source-gone"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "take";
    RecorderSession recorder(syntheticRecorder(c.options));
    json start = displayStart(folder);
    start["microphoneId"] = "synthetic-microphone";
    start["cameraId"] = "synthetic-camera";
    ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
    json error = recorder.waitEvent("error");
    ASSERT_FALSE(error.is_null());
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["fatal"], true);
    // The recording stops and is saved by itself, without a reply.
    json stopped = recorder.waitEvent("stopped");
    ASSERT_FALSE(stopped.is_null());
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));
    // The failure comes at 1.5 s, so more than a second of video must have been kept. The exact
    // length is then compared with the manifest.
    EXPECT_GT(streamSeconds(folder / "screen.mp4", "v"), 1.0);
    expectVideoAgrees(folder / "screen.mp4", stopped["manifest"]["durationMs"].get<double>() / 1000, 30);
    // A broken camera file stays, out of the manifest.
    EXPECT_EQ(stopped["manifest"]["files"].contains("camera"), std::string(c.name) != "camera file");
    EXPECT_TRUE(fs::exists(folder / "camera.mp4"));
    EXPECT_EQ(errorOf(recorder.call({{"cmd", "stop"}}))["message"], "No recording is running.");
    EXPECT_EQ(recorder.waitEvent("error", 0.5), nullptr);  // only one
  }
}

// No stop command is sent in either round, so there is no reply to read. The manifest comes from
// the "stopped" event and must equal the one on disk, and the process must then exit with 0.
TEST(Recording, EndOfInputAndSigtermSaveTheRecording) {
  for (bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "end of input");
    TempDir dir;
    const fs::path folder = dir / "take";
    RecorderSession recorder(syntheticRecorder());
    json start = displayStart(folder);
    start["microphoneId"] = "synthetic-microphone";
    ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
    ASSERT_FALSE(recorder.waitEvent("started").is_null());
    sleepFor(1.0);
    // Standard input stays open in this round, so the signal alone has to end the recording.
    if (signal) kill(recorder.child().pid(), SIGTERM);
    else recorder.child().closeInput();
    json stopped = recorder.waitEvent("stopped");
    ASSERT_FALSE(stopped.is_null());
    EXPECT_EQ(recorder.child().wait(), 0);
    EXPECT_EQ(json::parse(nrv::test::readFile(folder / "manifest.json")), stopped["manifest"]);
    const double seconds = stopped["manifest"]["durationMs"].get<double>() / 1000;
    expectAudioAgrees(streamSeconds(folder / "mic.m4a", "a"), seconds, "mic.m4a");
    expectVideoAgrees(folder / "screen.mp4", seconds, 30);
  }
}


TEST(RecorderQueries, PermissionsSourcesAndSettings) {
  RecorderSession recorder(syntheticRecorder({"--permission", "camera=denied"}));
  EXPECT_EQ(recorder.call({{"cmd", "permissions"}})["result"],
            json({{"accessibility", "granted"},
                  {"camera", "denied"},
                  {"inputMonitoring", "granted"},
                  {"microphone", "granted"},
                  {"screen", "granted"},
                  {"systemAudio", "granted"}}));
  // The camera was denied by the option above, and asking again reports that state without turning
  // it into a grant.
  EXPECT_EQ(recorder.call({{"cmd", "request"}, {"permission", "camera"}})["result"],
            json({{"permission", "camera"}, {"status", "denied"}}));
  // Permission names are matched with their case, so "Camera" is as unknown as a name that is left
  // out. Both commands share this rule.
  for (const char* cmd : {"request", "openSettings"}) {
    EXPECT_EQ(errorOf(recorder.call({{"cmd", cmd}, {"permission", "Camera"}})),
              json({{"code", "invalid-command"}, {"message", "Unknown permission."}}));
    EXPECT_EQ(errorOf(recorder.call({{"cmd", cmd}}))["message"], "Unknown permission.");
  }
  EXPECT_EQ(recorder.call({{"cmd", "openSettings"}, {"permission", "systemAudio"}})["result"], json({{"opened", true}}));
  EXPECT_TRUE(recorder.call({{"cmd", "settingsWindow"}})["result"].is_null());

  json sources = recorder.call({{"cmd", "sources"}, {"thumbnails", true}})["result"];
  std::set<std::string> keys;
  // The groups are checked by name as a full set, so a new kind of source would have to be added
  // here too.
  for (const auto& [key, value] : sources.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"cameras", "displays", "microphones", "phones", "windows"}));
  ASSERT_EQ(sources["displays"].size(), 1u);
  EXPECT_EQ(sources["displays"][0]["name"], "Main display");
  EXPECT_EQ(sources["displays"][0]["width"], 1920);
  EXPECT_EQ(sources["windows"].size(), 2u);
  for (const json& window : sources["windows"]) EXPECT_TRUE(window.contains("thumbnail"));
  EXPECT_EQ(sources["cameras"], json::array({{{"id", "synthetic-camera"}, {"isDefault", true}, {"name", "Synthetic Camera"}}}));
  EXPECT_EQ(sources["microphones"][0]["id"], "synthetic-microphone");
  EXPECT_EQ(sources["phones"][0], json({{"id", "synthetic-phone"}, {"kind", "ios"}, {"name", "Synthetic Phone"}}));
  EXPECT_EQ(recorder.call({{"cmd", "holdPhones"}})["result"], json({{"phones", 1}}));
}


// Reads the preview channel until it closes: the size of each JPEG and when
// it arrived.
struct PreviewReader {
  struct Image {
    int width = 0;
    int height = 0;
    double at = 0;
  };
  // Filled by the reading thread without a lock, like the flag below. Both may be read only after
  // join(), which makes the thread's writes visible to the test.
  std::vector<Image> images;
  bool malformed = false;
  std::thread thread;
  int fd;

  // The descriptor is set in the initializer list and the thread started in the body, so the
  // thread never sees fd without its value. join() has to be called before the reader is
  // destroyed, because destroying a std::thread that is still joinable terminates the program.
  explicit PreviewReader(int readEnd) : fd(readEnd) {
    thread = std::thread([this] {
      tjhandle decoder = tjInitDecompress();
      for (;;) {
        unsigned char head[4];
        // The end of the channel in front of a picture is the normal way out and does not count as
        // malformed.
        if (!readExactly(head, 4)) break;
        // The length comes first, highest byte first: 0, 1, 2, 3 means 66051 bytes. The bytes are
        // widened to uint32_t before the shift, since shifting a value of 128 or more by 24 does
        // not fit a signed int.
        const uint32_t n = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
        std::vector<unsigned char> jpeg(n);
        // The length promised more bytes than came, so the writer stopped in the middle of a
        // picture.
        if (!readExactly(jpeg.data(), n)) {
          malformed = true;
          break;
        }
        int w = 0, h = 0, subsampling = 0, colorspace = 0;
        // Only the header is decoded, which is enough for the size. A bad header is noted but
        // reading goes on, because the length has already led past this picture to the next one.
        if (tjDecompressHeader3(decoder, jpeg.data(), n, &w, &h, &subsampling, &colorspace) != 0) malformed = true;
        images.push_back({w, h,
                          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()});
      }
      tjDestroy(decoder);
    });
  }
  // A pipe may return fewer bytes than asked for, so it reads on until all n are there. False
  // means the end or an error came first; some bytes may already have been stored by then.
  bool readExactly(unsigned char* into, size_t n) {
    while (n > 0) {
      ssize_t got = read(fd, into, n);
      if (got <= 0) return false;
      into += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // Returns only when the thread has met the end of the channel or a cut-off picture. For the end
  // to come, every copy of the write end must be closed, in this process and in the recorder. The
  // descriptor is closed afterwards, as the thread reads from it until then.
  void join() {
    thread.join();
    close(fd);
  }
};

TEST(Recording, PhonePreviewOnDescriptor3) {
  TempDir dir;
  int channel[2];
  ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
  // Reads from the beginning on, so the recorder is not held up by a full pipe.
  PreviewReader reader(channel[0]);
  double shownFor = 0;
  {
    RecorderSession recorder(syntheticRecorder(), channel[1]);
    // The recorder has its own copy now. With this one left open, the reader would never see the
    // end of the channel and join() below would wait forever. The enclosing block ends the session
    // before join() for the same reason.
    close(channel[1]);
    json start = {{"cmd", "start"},
                  {"folder", (dir / "take").string()},
                  {"source", {{"kind", "device"}, {"deviceId", "synthetic-phone"}}},
                  {"preview", true}};
    // Taken before the start command, so shownFor covers at least the whole time in which pictures
    // could be sent and the upper limit below is not too strict.
    const double from = nrv::test::hostMs();
    ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
    sleepFor(2.0);
    CommandSpan off;
    EXPECT_EQ(timedCall(recorder, {{"cmd", "preview"}, {"on", false}}, from, off)["result"], json({{"on", false}}));
    shownFor = off.replied / 1000;
    EXPECT_EQ(recorder.call({{"cmd", "stop"}})["ok"], true);
  }
  reader.join();
  EXPECT_FALSE(reader.malformed);
  // Pictures came (the preview gives way to the recording on a busy
  // machine), at most 30 a second for as long as the preview was on.
  ASSERT_GE(reader.images.size(), 5u);
  // For 2.1 s this allows 65 pictures. The extra 2 cover one at each end of the span.
  EXPECT_LE(static_cast<double>(reader.images.size()), shownFor * 30 + 2) << shownFor << " s";
  for (const auto& image : reader.images) {
    EXPECT_EQ(image.height, 720);
    // The phone's 1080 by 1920 picture scaled to a height of 720 keeps its shape: 1080 * 720 /
    // 1920 = 405.
    EXPECT_EQ(image.width, 405);
  }
}

TEST(Recording, AClosedPreviewChannelDoesNotEndTheRecording) {
  TempDir dir;
  int channel[2];
  ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. Ignored,
  // the write fails with an error instead. The setting lasts for the rest of this test process.
  signal(SIGPIPE, SIG_IGN);
  RecorderSession recorder(syntheticRecorder(), channel[1]);
  close(channel[1]);
  close(channel[0]);  // the reader went away
  json start = {{"cmd", "start"},
                {"folder", (dir / "take").string()},
                {"source", {{"kind", "device"}, {"deviceId", "synthetic-phone"}}},
                {"preview", true}};
  ASSERT_EQ(recorder.call(start)["result"], json({{"accepted", true}}));
  sleepFor(1.0);
  json stopped = recorder.call({{"cmd", "stop"}});
  EXPECT_EQ(stopped["ok"], true) << stopped.dump();
  // The preview is an extra: losing its reader must not even be reported as an error, let alone a
  // fatal one.
  EXPECT_EQ(recorder.indexOfEvent("error"), -1);
}


// Records a window and a part of the display and expects the manifest to give the source's place
// on the desktop, with a video of the same size since the scale is 1. Both keep an event log,
// unlike the phone and the external source.
TEST(Recording, WindowAndAreaSources) {
  struct Case {
    const char* name;
    json source;
    json frame;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"window", {{"kind", "window"}, {"windowId", kEditorWindow}}, {{"x", 100}, {"y", 80}, {"w", 1280}, {"h", 720}}, 1280, 720},
      {"area",
       {{"kind", "area"}, {"displayId", 1}, {"rect", {{"x", 10}, {"y", 20}, {"w", 640}, {"h", 360}}}},
       {{"x", 10}, {"y", 20}, {"w", 640}, {"h", 360}},
       640,
       360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RecorderSession recorder(syntheticRecorder());
    ASSERT_EQ(recorder.call({{"cmd", "start"}, {"folder", (dir / "take").string()}, {"source", c.source}})["result"],
              json({{"accepted", true}}));
    ASSERT_FALSE(recorder.waitEvent("started").is_null());
    sleepFor(0.5);
    json manifest = recorder.call({{"cmd", "stop"}})["result"];
    ASSERT_TRUE(manifest.is_object());
    EXPECT_EQ(manifest["source"]["frame"], c.frame);
    EXPECT_EQ(manifest["source"]["scale"], 1);
    EXPECT_EQ(manifest["files"]["screen"]["width"], c.width);
    EXPECT_EQ(manifest["files"]["screen"]["height"], c.height);
    EXPECT_EQ(manifest["events"], "events.jsonl");
  }
}


TEST(Recording, AParentThatStopsReadingEndsTheRecordingWithoutLosingIt) {
  TempDir dir;
  const fs::path folder = dir / "take";
  RecorderSession recorder(syntheticRecorder());
  ASSERT_EQ(recorder.call(displayStart(folder))["result"], json({{"accepted", true}}));
  ASSERT_FALSE(recorder.waitEvent("started").is_null());
  // The parent stops reading while commands keep coming: over 8 MiB of
  // replies wait, and the recorder ends the recording rather than grow.
  const std::string id(100000, 'x');
  // Uses send() on the child and not call(), which would wait for the reply and so read the output
  // that has to pile up here.
  for (int i = 0; i < 100; ++i) recorder.child().send(json({{"cmd", "dance"}, {"id", id}}).dump());
  sleepFor(3.0);  // still not reading
  // Reading begins again only here. The wait is longer than usual because the replies that were
  // already queued may come out before the error does.
  json error = recorder.waitEvent("error", 60);
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error["code"], "writer-failed");
  EXPECT_EQ(error["message"], "The desktop application stopped reading the recorder.");
  EXPECT_FALSE(recorder.waitEvent("stopped", 60).is_null());
  // The recording made before the output stalled is finished and saved, although nobody asked for
  // a stop.
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
}

}  // namespace
