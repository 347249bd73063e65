// Recordings of a microphone by the real recorder on a private sound
// server, checked through their events and files. The recordings have no
// screen ("external" source): the microphone's stream, its writer, the
// level events, mute and the clear-voice take are the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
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

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double nowUnixMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The 48 kHz mono sound of a media file.
std::vector<float> soundOf(const fs::path& file) {
  return clip("ffmpeg -v error -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 -");
}

double peakDb(const std::vector<float>& x, double from, double to) {
  float peak = 0;
  for (size_t i = static_cast<size_t>(from * 48000); i < std::min(x.size(), static_cast<size_t>(to * 48000)); ++i) {
    peak = std::max(peak, std::fabs(x[i]));
  }
  return 20 * std::log10(peak + 1e-12);
}

// The second at which the sound first falls silent for at least 50 ms after
// `from` seconds; -1 when it never does.
double silenceStart(const std::vector<float>& x, double from) {
  size_t quiet = 0;
  for (size_t i = static_cast<size_t>(from * 48000); i < x.size(); ++i) {
    quiet = std::fabs(x[i]) < 1e-3 ? quiet + 1 : 0;
    if (quiet == 2400) return static_cast<double>(i + 1 - quiet) / 48000;
  }
  return -1;
}

// The second at which sound comes back after the silence that starts at
// `from`.
double soundReturns(const std::vector<float>& x, double from) {
  for (size_t i = static_cast<size_t>(from * 48000); i < x.size(); ++i) {
    if (std::fabs(x[i]) > 0.01) return static_cast<double>(i) / 48000;
  }
  return -1;
}

// Each test runs on pulseaudio and on PipeWire's pipewire-pulse.
class PulseRecording : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    if (sound_.address().empty()) GTEST_SKIP() << "no " << soundServerName(GetParam());
    ASSERT_TRUE(room_.ready());
    setenv("PULSE_SERVER", sound_.address().c_str(), 1);
  }

  // Starts a recording of the room's microphone and begins it at once: its
  // "hostStartMs", or 0 when it did not start.
  double start(RecorderSession& recorder, const fs::path& folder) {
    json reply = recorder.call({{"cmd", "start"},
                                {"folder", folder.string()},
                                {"source", {{"kind", "external"}}},
                                {"microphoneId", "room-mic"},
                                {"voicePcm", true}});
    EXPECT_EQ(reply["result"], json({{"accepted", true}})) << reply.dump();
    reply = recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", nowUnixMs()}});
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["ok"] == true ? reply["result"]["hostStartMs"].get<double>() : 0;
  }

  SoundServer sound_{GetParam()};
  SoundRoom room_{sound_};
  TempDir dir_;
};

const auto kServers = ::testing::Values(SoundServer::Kind::pulseaudio, SoundServer::Kind::pipewire);
const auto kServerName = [](const auto& info) { return soundServerName(info.param); };
INSTANTIATE_TEST_SUITE_P(Servers, PulseRecording, kServers, kServerName);

TEST_P(PulseRecording, MicrophoneTrackLevelsMuteAndClearVoiceTake) {
  const fs::path folder = dir_ / "take";
  RecorderSession recorder({NRV_RECORDER_BIN});
  const double origin = start(recorder, folder);
  ASSERT_GT(origin, 0);
  CommandSpan mute, unmute, stop;
  sleepFor(1.5);
  ASSERT_EQ(timedCall(recorder, {{"cmd", "mute"}, {"mic", true}}, origin, mute)["result"], json({{"muted", true}}));
  const size_t mutedFrom = recorder.lines().size();
  sleepFor(1.0);
  ASSERT_EQ(timedCall(recorder, {{"cmd", "mute"}, {"mic", false}}, origin, unmute)["result"],
            json({{"muted", false}}));
  const size_t mutedTo = recorder.lines().size();
  sleepFor(1.0);
  json manifest = timedCall(recorder, {{"cmd", "stop"}}, origin, stop)["result"];
  ASSERT_TRUE(manifest.is_object());
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(), 0);
  const double seconds = manifest["durationMs"].get<double>() / 1000;
  expectEndsAtStop(manifest, stop);

  // "mic.m4a": AAC at 48 kHz, as long as the recording.
  json stream = ffprobe((folder / "mic.m4a").string(),
                        "-select_streams a:0 -show_entries stream=codec_name,sample_rate")["streams"][0];
  EXPECT_EQ(stream["codec_name"], "aac");
  EXPECT_EQ(stream["sample_rate"], "48000");
  expectAudioAgrees(streamSeconds(folder / "mic.m4a", "a"), seconds, "mic.m4a");

  // Levels every 100 ms: the sine's while it sounds, 0 while muted.
  std::vector<double> sounding;
  int muted = 0;
  for (size_t i = 0; i < recorder.lines().size(); ++i) {
    const json& line = recorder.lines()[i];
    if (line.value("event", "") != "level") continue;
    if (i > mutedFrom + 1 && i + 1 < mutedTo) {
      EXPECT_EQ(line["mic"], 0);
      ++muted;
    } else if (i < mutedFrom || i > mutedTo + 1) {
      sounding.push_back(line["mic"].get<double>());
    }
  }
  EXPECT_GE(muted, 7);
  ASSERT_GE(sounding.size(), 20u);
  std::vector<double> sorted = sounding;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  EXPECT_GT(median, 0.01);
  // The sine's level, but for the first and those around mute, which may
  // hold part of a window.
  const auto off = std::count_if(sounding.begin(), sounding.end(),
                                 [&](double level) { return std::fabs(level - median) > median * 0.2; });
  EXPECT_LE(off, 3) << json(sounding).dump();

  // The mute span is silent in the track and in the clear-voice take, at the
  // same place.
  ASSERT_EQ(manifest["micMuted"].size(), 1u);
  expectAtCommand(manifest["micMuted"][0]["startMs"].get<double>(), mute, "mute");
  expectAtCommand(manifest["micMuted"][0]["endMs"].get<double>(), unmute, "unmute");
  const double muteFrom = manifest["micMuted"][0]["startMs"].get<double>() / 1000;
  const double muteTo = manifest["micMuted"][0]["endMs"].get<double>() / 1000;
  const std::vector<float> track = soundOf(folder / "mic.m4a");
  EXPECT_LT(peakDb(track, muteFrom + 0.05, muteTo - 0.05), -80);
  EXPECT_GT(peakDb(track, muteTo + 0.1, muteTo + 0.5), -30);

  const std::vector<float> take = floatsOf(readFile(folder / "mic-voice.f32"));
  expectAudioAgrees(static_cast<double>(take.size()) / 48000, seconds, "mic-voice.f32");
  EXPECT_LT(peakDb(take, muteFrom + 0.05, muteTo - 0.05), -80);
  const double trackQuiet = silenceStart(track, 0.5);
  const double takeQuiet = silenceStart(take, 0.5);
  // The encoder smears the fall into silence over one of its frames (21 ms);
  // the sound's return is sharp in both, so it is where they are compared.
  EXPECT_NEAR(trackQuiet, muteFrom, 0.040);
  EXPECT_NEAR(takeQuiet, muteFrom, kAudioToleranceSeconds);
  EXPECT_NEAR(soundReturns(take, takeQuiet), muteTo, kAudioToleranceSeconds);
  EXPECT_NEAR(soundReturns(take, takeQuiet), soundReturns(track, trackQuiet), 0.010);
}

// The voice tool follows "mic-voice.f32" while the recording runs and makes
// its clear voice once told the take is finished.
TEST_P(PulseRecording, TheVoiceToolFollowsTheClearVoiceTake) {
  const fs::path folder = dir_ / "take";
  const fs::path model = dir_ / "model.safetensors";
  ASSERT_EQ(runProcess({NRV_MAKE_TEST_WEIGHTS_BIN, "--out", model.string(), "--channels", "8", "--decoder-channels",
                        "8", "--hidden", "8", "--rows", "4"})
                .status,
            0);
  RecorderSession recorder({NRV_RECORDER_BIN});
  ASSERT_GT(start(recorder, folder), 0);
  RecorderChild voice({NRV_VOICE_BIN, "stream", "--input", (folder / "mic-voice.f32").string(), "--model",
                       model.string(), "--restored", (dir_ / "restored.f32").string(), "--output",
                       (dir_ / "clear.wav").string()});
  sleepFor(3.0);
  json manifest = recorder.call({{"cmd", "stop"}})["result"];
  ASSERT_TRUE(manifest.is_object());
  ASSERT_TRUE(manifest["files"].contains("micVoice"));
  voice.send("finish\n");
  json done;
  for (std::string line = voice.line(120); !line.empty(); line = voice.line(120)) {
    const json event = json::parse(line, nullptr, false);
    if (event.value("event", "") == "done") done = event;
  }
  ASSERT_EQ(voice.wait(), 0) << voice.errors();
  ASSERT_TRUE(done.is_object()) << voice.errors();
  const double takeSeconds = static_cast<double>(fs::file_size(folder / "mic-voice.f32")) / 4 / 48000;
  EXPECT_EQ(done["seconds"].get<double>(), takeSeconds);
  expectAudioAgrees(takeSeconds, manifest["durationMs"].get<double>() / 1000, "mic-voice.f32");
  EXPECT_EQ(done["output"], (dir_ / "clear.wav").string());
  EXPECT_GT(fs::file_size(dir_ / "clear.wav"), 0u);
}

// The longest run of exact zeros in `x` between its first and last sound:
// a gap the take filled.
size_t longestZeros(const std::vector<float>& x) {
  size_t first = 0, last = x.size(), run = 0, longest = 0;
  while (first < x.size() && x[first] == 0) ++first;
  while (last > first && x[last - 1] == 0) --last;
  for (size_t i = first; i < last; ++i) {
    run = x[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Where clicks rise in `x`, and the largest distance of one from where the
// first one puts it (a click every SoundRoom::kClickPeriod), in samples.
struct Clicks {
  std::vector<size_t> at;
  double largestOffset = 0;
};
Clicks clicksIn(const std::vector<float>& x) {
  Clicks clicks;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i] > 0.4f && x[i - 1] <= 0.4f) clicks.at.push_back(i);
  }
  const double period = SoundRoom::kClickPeriod * 48000;
  for (size_t click : clicks.at) {
    const double since = static_cast<double>(click - clicks.at[0]);
    clicks.largestOffset = std::max(clicks.largestOffset, std::fabs(since - std::round(since / period) * period));
  }
  return clicks;
}

// The microphone hears a click every 100 ms for 20 s: in the clear-voice
// take every click lies where the first one puts it, within 2 ms, and no
// gap of zeros splits the take (a server whose reported latency wanders must
// not move the timeline). A machine too busy for its sound server makes the
// server itself lose sound (a quantum left silent, cycles skipped); a plain
// recording of the same microphone beside the take shows what it lost, and
// the take is held to that: clicks within 2 ms of where the plain recording
// has them relative to its first, and no run of zeros 10 ms longer than its
// longest (the take fills a gap of its own timeline with more than 10 ms).
// The blocks a starved server may drop from the recorder's stream when
// pressed() may go too, though the plain recording kept them (on
// pipewire-pulse, with two processors for the tests at a load of about 12:
// clicks 21 ms off against the plain recording's 5, zeros 32 ms against its
// 16); a wandering latency report, which this test is for, left runs of
// zeros of 61 to 101 ms.
TEST_P(PulseRecording, ClicksKeepTheirPlacesInTheClearVoiceTake) {
  ASSERT_TRUE(room_.playInRoom(SoundRoom::Signal::clicks));
  const fs::path folder = dir_ / "take";
  const fs::path reference = dir_ / "reference.f32";
  const pid_t referee = room_.record("room-mic", reference);
  ASSERT_GT(referee, 0);
  RecorderSession recorder({NRV_RECORDER_BIN});
  json reply = recorder.call({{"cmd", "start"},
                              {"folder", folder.string()},
                              {"source", {{"kind", "external"}}},
                              {"microphoneId", "room-mic"},
                              {"voicePcm", true}});
  ASSERT_EQ(reply["result"], json({{"accepted", true}})) << reply.dump();
  ASSERT_EQ(recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", nowUnixMs()}})["ok"], true);
  sleepFor(20.0);
  const json manifest = recorder.call({{"cmd", "stop"}})["result"];
  stopChild(referee);
  ASSERT_TRUE(manifest.is_object());
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(), 0);

  const std::vector<float> take = floatsOf(readFile(folder / "mic-voice.f32"));
  const Clicks clicks = clicksIn(take);
  // The plain recording's first moments hold what the server had buffered.
  const std::vector<float> plain = floatsOf(readFile(reference));
  const std::vector<float> heardPart(plain.begin() + std::min<size_t>(plain.size(), 24000), plain.end());
  const Clicks heard = clicksIn(heardPart);
  const double seconds = manifest["durationMs"].get<double>() / 1000;
  std::printf("%s: %zu clicks, largest offset %.2f ms, longest run of zeros %.1f ms, take %.1f ms against %.1f ms; "
              "the plain recording: %zu clicks, largest offset %.2f ms, longest run of zeros %.1f ms\n",
              soundServerName(GetParam()).c_str(), clicks.at.size(), clicks.largestOffset / 48,
              longestZeros(take) / 48.0, static_cast<double>(take.size()) / 48, seconds * 1000, heard.at.size(),
              heard.largestOffset / 48, longestZeros(heardPart) / 48.0);
  ASSERT_GE(heard.at.size(), 150u) << "the plain recording heard too little";
  ASSERT_GE(clicks.at.size(), 180u);
  const double lostBlocks = droppedBlocksAllowed() * 480.0;
  EXPECT_LE(clicks.largestOffset, heard.largestOffset + 96 + lostBlocks) << "samples";
  EXPECT_LE(longestZeros(take), longestZeros(heardPart) + 480 + lostBlocks) << "samples";
}

// A pipe source nobody writes to sits idle; once recorded it hands over
// the time it sat idle as a backlog, much faster than real time, with a
// latency report that puts it into the future. The backlog ends where it
// was read: the recording keeps the stop's length, and no file runs past it.
TEST(PulseBacklogRecording, AnIdlePipeSourceDoesNotStretchTheRecording) {
  SoundServer sound(SoundServer::Kind::pulseaudio);
  if (sound.address().empty()) GTEST_SKIP() << "no pulseaudio";
  SoundRoom room(sound);
  ASSERT_TRUE(room.ready());
  setenv("PULSE_SERVER", sound.address().c_str(), 1);
  TempDir dir;
  const fs::path fifo = dir / "pipe";
  ASSERT_GE(room.load("module-pipe-source", "source_name=pipe-mic file=" + fifo.string() +
                                                " format=float32le rate=48000 channels=1"),
            0);
  sleepFor(10.0);
  const fs::path folder = dir / "take";
  RecorderSession recorder({NRV_RECORDER_BIN});
  json reply = recorder.call({{"cmd", "start"},
                              {"folder", folder.string()},
                              {"source", {{"kind", "external"}}},
                              {"microphoneId", "pipe-mic"},
                              {"voicePcm", true}});
  ASSERT_EQ(reply["result"], json({{"accepted", true}})) << reply.dump();
  ASSERT_EQ(recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", nowUnixMs()}})["ok"], true);
  sleepFor(3.0);
  const json manifest = recorder.call({{"cmd", "stop"}})["result"];
  ASSERT_TRUE(manifest.is_object());
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(), 0);
  // The backlog lies before the recording began; the idle source sends
  // nothing after it, so the files may hold nothing, but nothing after the
  // stop.
  const double seconds = manifest["durationMs"].get<double>() / 1000;
  EXPECT_NEAR(seconds, 3.0, 0.5);
  const json format = ffprobe((folder / "mic.m4a").string(), "-show_entries format=duration")["format"];
  EXPECT_LE(std::stod(format.value("duration", std::string("0"))), seconds + 0.03);
  EXPECT_LE(static_cast<double>(fs::file_size(folder / "mic-voice.f32")) / 4 / 48000, seconds + 0.01);
}

TEST_P(PulseRecording, AMicrophoneThatGoesAwayEndsTheRecordingAndSavesIt) {
  const fs::path folder = dir_ / "take";
  RecorderSession recorder({NRV_RECORDER_BIN});
  ASSERT_GT(start(recorder, folder), 0);
  sleepFor(1.0);
  ASSERT_EQ(room_.pactl({"unload-module", std::to_string(room_.microphoneModule())}), 0);
  json error = recorder.waitEvent("error", 10);
  ASSERT_FALSE(error.is_null());
  EXPECT_EQ(error["code"], "source-gone");
  EXPECT_EQ(error["message"], "The recording device disconnected.");
  EXPECT_EQ(error["fatal"], true);
  json stopped = recorder.waitEvent("stopped", 10);
  ASSERT_FALSE(stopped.is_null());
  EXPECT_TRUE(stopped["manifest"]["files"].contains("mic"));
  EXPECT_TRUE(fs::exists(folder / "manifest.json"));
  expectAudioAgrees(streamSeconds(folder / "mic.m4a", "a"), stopped["manifest"]["durationMs"].get<double>() / 1000,
                    "mic.m4a");
  recorder.child().closeInput();
  EXPECT_EQ(recorder.child().wait(), 0);
  int errors = 0;
  for (const json& line : recorder.lines()) errors += line.value("event", "") == "error";
  EXPECT_EQ(errors, 1);
}

double rmsDb(const std::vector<float>& x, double from, double to) {
  double sum = 0;
  const size_t a = static_cast<size_t>(from * 48000), b = std::min(x.size(), static_cast<size_t>(to * 48000));
  for (size_t i = a; i < b; ++i) sum += static_cast<double>(x[i]) * x[i];
  return b > a ? 10 * std::log10(sum / static_cast<double>(b - a) + 1e-30) : -300;
}

struct EchoRun {
  json manifest;
  std::vector<float> track;  // "mic.m4a"
  double speechEnds = 0;     // session seconds
  std::string errors;
};

// A recording of an area of the synthetic screen with the system's sound
// and the room's microphone, made while speech plays on the speakers (which
// the microphone hears through the room) and then, alone, the user's voice:
// a 440 Hz sine in the room.
EchoRun recordOverSpeech(const SoundServer& sound, SoundRoom& room, const fs::path& folder) {
  EchoRun run;
  RecorderSession recorder({std::string(NRV_TEST_BIN_DIR) + "/pulse_screen_recorder"});
  json reply = recorder.call(
      {{"cmd", "start"},
       {"folder", folder.string()},
       {"source", {{"kind", "area"}, {"displayId", 1}, {"rect", {{"x", 0}, {"y", 0}, {"w", 320}, {"h", 180}}}}},
       {"systemAudio", true},
       {"microphoneId", "room-mic"}});
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  const json started = recorder.waitEvent("started");
  EXPECT_FALSE(started.is_null());
  if (started.is_null()) return run;
  const pid_t speaker = spawnQuiet(
      {"/bin/sh", "-c",
       "espeak-ng --stdout -s 150 'The quarterly numbers look good. Sales grew in every region this year.' | "
       "/usr/bin/paplay -d speakers"},
      {{"PULSE_SERVER", sound.address()}});
  sleepFor(5.0);
  // Session seconds: the recording has no pause.
  run.speechEnds = (hostMs() - started["hostStartMs"].get<double>()) / 1000;
  const pid_t voice = room.play("room", SoundRoom::Signal::sine, 440);
  sleepFor(1.5);
  run.manifest = recorder.call({{"cmd", "stop"}})["result"];
  room.silence(voice);
  stopChild(speaker);
  recorder.child().closeInput();
  recorder.child().wait();
  run.errors = recorder.child().errors();
  run.track = soundOf(folder / "mic.m4a");
  return run;
}

class PulseEchoRecording : public ::testing::TestWithParam<SoundServer::Kind> {};
// Not yet on PipeWire: there the run through the headphones heard the
// room's voice 12 dB lower than the run through the speakers, which is not
// understood yet.
INSTANTIATE_TEST_SUITE_P(Servers, PulseEchoRecording, ::testing::Values(SoundServer::Kind::pulseaudio), kServerName);

TEST_P(PulseEchoRecording, EchoCancellationTakesTheSpeakersOutOfTheMicrophoneTrack) {
  SoundServer sound(GetParam());
  if (sound.address().empty()) GTEST_SKIP() << "no " << soundServerName(GetParam());
  SoundRoom room(sound, {.frequency = 0, .echo = SoundRoom::Echo::fromSpeakers});
  ASSERT_TRUE(room.ready());
  setenv("PULSE_SERVER", sound.address().c_str(), 1);
  TempDir dir;

  // Speakers: the echo-cancelled microphone.
  ASSERT_EQ(room.pactl({"set-default-sink", "speakers"}), 0);
  const EchoRun cancelled = recordOverSpeech(sound, room, dir / "speakers");
  ASSERT_TRUE(cancelled.manifest.is_object()) << cancelled.errors;
  EXPECT_EQ(cancelled.manifest["files"]["mic"]["echoCancelled"], true);
  EXPECT_EQ(cancelled.errors.find("echo cancellation off"), std::string::npos) << cancelled.errors;

  // Headphones: plain capture, and the microphone hears the speakers.
  ASSERT_GE(room.load("module-null-sink", "sink_name=phones sink_properties=device.form_factor=headphone"), 0);
  ASSERT_EQ(room.pactl({"set-default-sink", "phones"}), 0);
  const EchoRun plain = recordOverSpeech(sound, room, dir / "phones");
  ASSERT_TRUE(plain.manifest.is_object()) << plain.errors;
  EXPECT_FALSE(plain.manifest["files"]["mic"].contains("echoCancelled"));

  // The speech alone, after two seconds to find the echo's path; then the
  // voice alone.
  const double speechPlain = rmsDb(plain.track, 2.0, 3.5);
  const double speechCancelled = rmsDb(cancelled.track, 2.0, 3.5);
  const double voicePlain = rmsDb(plain.track, plain.speechEnds + 0.3, plain.speechEnds + 1.3);
  const double voiceCancelled = rmsDb(cancelled.track, cancelled.speechEnds + 0.3, cancelled.speechEnds + 1.3);
  std::printf("speech: %.1f dB plain, %.1f dB cancelled; voice: %.1f dB plain, %.1f dB cancelled\n", speechPlain,
              speechCancelled, voicePlain, voiceCancelled);
  EXPECT_GT(speechPlain, -40);
  // On a quiet machine the canceller takes the speech down by 15 to 35 dB;
  // where the machine is busy (or the sanitizer build runs it slower) the
  // server's blocks come late and it settles on the echo's path later, so
  // 10 dB is the floor held here.
  EXPECT_GE(speechPlain - speechCancelled, 10);
  EXPECT_NEAR(voiceCancelled, voicePlain, 3);
}

}  // namespace
}  // namespace nrv::test
