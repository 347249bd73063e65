// Real-time recordings judged by the recorder's own clock. A test never
// compares a file with how long it slept: on a busy machine the recorder reads
// "stop" later than the test's sleep ended, and the recording is right to be
// longer. Instead the files are compared with the manifest ("durationMs", its
// pause, mute and camera-off spans), and those with when the recorder had the
// commands that made them. Times are host-clock milliseconds from the
// recording's start ("hostStartMs" of the "started" event): the test reads
// the same clock (CLOCK_MONOTONIC) as the recorder it started.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nrv::test {

class RecorderSession;

// The host clock in milliseconds.
double hostMs();

// When a command was in the recorder's hands, in milliseconds from the
// recording's start: from just before it was sent to just after its reply
// came back. The recorder stamps a command when it handles it, which lies
// between the two; replies that carry the stamp ("atMs") are checked against
// it as well.
struct CommandSpan {
  double sent = 0;
  double replied = 0;
};

// Sends `command`, times it from `originMs` (the recording's "hostStartMs")
// and expects it to succeed; the reply.
nlohmann::json timedCall(RecorderSession& recorder, const nlohmann::json& command, double originMs,
                         CommandSpan& span);

// Milliseconds a span edge may lie outside the time its command was in the
// recorder's hands.
constexpr double kSpanToleranceMs = 50;

// A manifest span's edge (milliseconds from the start on the host axis) lies
// where the recorder had the command that made it.
void expectAtCommand(double edgeMs, const CommandSpan& command, const std::string& what);

// Milliseconds of all the manifest's pauses.
double pausedMs(const nlohmann::json& manifest);

// The recording ends where the recorder had "stop": "durationMs" with the
// pauses put back in lies within the stop's span (the last frame may reach
// one frame past it).
void expectEndsAtStop(const nlohmann::json& manifest, const CommandSpan& stop, int fps = 30);

// Where a media file begins, in seconds: ffmpeg's "-ss" before its input
// counts from there, and a file of a camera that started a moment after the
// screen begins later than 0.
double startSeconds(const std::filesystem::path& file);

// Where a media file's first stream of `type` ("v" or "a") ends, in
// seconds; -1 without one.
double streamSeconds(const std::filesystem::path& file, const char* type);

// The processors this process may run on (a CI job may be given fewer than
// the machine has).
int usableProcessors();

// Whether the recorder may lack the time to keep up: under the sanitizers
// (several times slower), or with more work than the processors this test
// may use (load average above their number). A two-core machine is pressed
// by a recording alone: the display at 1920 x 1080 and its encoder bring
// the load to 4 or 5, and 92 to 94 % of the frames came.
bool pressed();

// A sound file (or take) as long as the manifest says, within 20 ms. It may
// end shorter by the reach of the last screen frame and one block: sound ends
// at the stop's moment, while "durationMs" runs to the end of the last video
// frame, which may lie up to one frame (at 30 fps) past it; and the stop
// waits for the microphone's block in flight only, not for the system
// sound's (41 ms short was seen, with no load). When pressed() it may end
// shorter still: a busy machine delivers the sound on its way later (the
// echo-cancelled microphone ended 262 ms short at a load of 28 on 8 cores).
constexpr double kAudioToleranceSeconds = 0.020;
constexpr double kAudioShortfallSeconds = kAudioToleranceSeconds + 1.0 / 30 + 0.010;
constexpr double kPressedAudioShortfallSeconds = 0.500;
void expectAudioAgrees(double fileSeconds, double manifestSeconds, const std::string& what);

// The 10 ms blocks of our stream a sound server starved of processor time
// may drop when pressed(); the sound after a dropped block goes on at the
// right time. Two were seen: on PulseAudio with the tests at -j6 beside two
// other builds, and on pipewire-pulse with two processors for the tests at a
// load of about 12. An idle machine drops none.
constexpr int kPressedDroppedBlocks = 2;
int droppedBlocksAllowed();

// The share of frames a video must hold of its own duration × fps. The
// recorder drops a frame the encoder cannot take in time (and a source
// skips a tick it is too late for) rather than fall behind; with time to
// spare it drops none, and 95 % is what it promises. When pressed() far
// fewer come: the synthetic display, drawn and encoded at 1920 x 1080 by the
// recorder itself, kept 55 % of its frames at a load of 25 on 8 cores, 26 %
// at 22 once, and 15 % is what is asked then. The length and "no frame
// twice" are held either way.
constexpr double kFrameFloor = 0.95;
constexpr double kPressedFrameFloor = 0.15;
double frameFloor();

struct VideoFrames {
  std::vector<double> times;  // each packet's presentation time, in order
  double seconds = 0;         // where the stream ends
};
VideoFrames videoFrames(const std::filesystem::path& file);

// A video at `fps` agrees with the manifest's `manifestSeconds`: its length
// within one frame; at least `floor` of its duration × fps present, counted
// from its first frame (a camera starts a moment after the screen); no frame
// twice (no two closer than half a frame, no more than duration × fps + 1).
void expectVideoAgrees(const std::filesystem::path& file, double manifestSeconds, int fps,
                       double floor = frameFloor());

}  // namespace nrv::test
