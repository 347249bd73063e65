/*
 * Measures real-time recordings against the host clock and the manifest, and reports disagreement
 * through gtest expectations. timedCall() brackets a command with two clock readings on the
 * recording's own axis; expectAtCommand() and expectEndsAtStop() then hold manifest times against
 * that span. For the files themselves, ffprobe's answers give starts, ends and packet times, which
 * expectAudioAgrees() and expectVideoAgrees() compare with lengths the caller took from the
 * manifest. How much loss they accept depends on pressed(), which is asked anew at each use, so
 * two checks in one test may be held to different limits.
 */
#include "tests/recorder/support/recorder_clock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "recorder/platform/host_clock.h"
#include "tests/recorder/support/recorder_child.h"

namespace nrv::test {

using nlohmann::json;

double hostMs() { return recorder::hostSeconds() * 1000; }

json timedCall(RecorderSession& recorder, const json& command, double originMs, CommandSpan& span) {
  span.sent = hostMs() - originMs;
  json reply = recorder.call(command);
  span.replied = hostMs() - originMs;
  // A refusal is recorded as a test failure without ending the test, so the reply still goes back
  // and a caller such as record() has to look at "ok" again before it reads a result.
  EXPECT_EQ(reply["ok"], true) << command.dump() << " " << reply.dump();
  return reply;
}

void expectAtCommand(double edgeMs, const CommandSpan& command, const std::string& what) {
  // With a command sent at 1000 ms and answered at 1020 ms, edges from 950 to 1070 ms pass.
  EXPECT_GE(edgeMs, command.sent - kSpanToleranceMs)
      << what << ": " << edgeMs << " ms, the recorder had the command from " << command.sent << " to "
      << command.replied << " ms";
  EXPECT_LE(edgeMs, command.replied + kSpanToleranceMs)
      << what << ": " << edgeMs << " ms, the recorder had the command from " << command.sent << " to "
      << command.replied << " ms";
}

// The manifest must hold "pauses", because operator[] on a const json cannot add a missing key. An
// empty array gives 0.
double pausedMs(const json& manifest) {
  double total = 0;
  for (const json& pause : manifest["pauses"]) total += pause["endMs"].get<double>() - pause["startMs"].get<double>();
  return total;
}

void expectEndsAtStop(const json& manifest, const CommandSpan& stop, int fps) {
  // "durationMs" leaves the pauses out while the stop's span counts them: 5000 ms of recording
  // with 1000 ms of pauses ends at 6000 ms on the host axis.
  const double end = manifest["durationMs"].get<double>() + pausedMs(manifest);
  EXPECT_GE(end, stop.sent - kSpanToleranceMs) << "the recording ends at " << end << " ms, the stop was sent at "
                                               << stop.sent << " ms";
  // At 30 fps the extra frame is 33.3 ms, so the end may lie up to 83.3 ms after the reply.
  EXPECT_LE(end, stop.replied + kSpanToleranceMs + 1000.0 / fps)
      << "the recording ends at " << end << " ms, the stop's reply came at " << stop.replied << " ms";
}

double startSeconds(const std::filesystem::path& file) {
  const json info = ffprobe(file.string(), "-show_entries format=start_time");
  // A file ffprobe cannot read gives 0 as well, the same answer as a file that begins at 0.
  if (!info.is_object() || !info.contains("format") || !info["format"].contains("start_time")) return 0;
  return std::stod(info["format"]["start_time"].get<std::string>());
}

// A stream that begins after 0 (a camera's first frame comes a moment after
// the screen's) ends at its start and duration.
double streamSeconds(const std::filesystem::path& file, const char* type) {
  const json info = ffprobe(file.string(),
                            std::string("-select_streams ") + type + ":0 -show_entries stream=start_time,duration");
  if (!info.is_object() || info["streams"].empty() || !info["streams"][0].contains("duration")) return -1;
  const json& stream = info["streams"][0];
  const double start = stream.contains("start_time") ? std::stod(stream["start_time"].get<std::string>()) : 0;
  // A negative start counts as 0, so -0.02 with a duration of 5 ends at 5, while a start of 0.3
  // ends at 5.3.
  return std::max(start, 0.0) + std::stod(stream["duration"].get<std::string>());
}

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the affinity cannot be read, one processor is assumed, which makes pressed() answer true
  // sooner.
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

bool pressed() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_UNDEFINED__)
  return true;
#else
  // The load average is the whole machine's.
  double load = 0;
  // A load that cannot be read counts as not pressed, which keeps the strict limits. The
  // comparison is strict too: on 4 processors a load of 4.0 is not pressed, 4.1 is.
  return getloadavg(&load, 1) == 1 && load > usableProcessors();
#endif
}

void expectAudioAgrees(double fileSeconds, double manifestSeconds, const std::string& what) {
  // Only the lower limit moves. For 10 s in the manifest a file may last from 9.937 to 10.020 s,
  // or from 9.5 s when pressed.
  const double shortBy = pressed() ? kPressedAudioShortfallSeconds : kAudioShortfallSeconds;
  EXPECT_LE(fileSeconds, manifestSeconds + kAudioToleranceSeconds)
      << what << " lasts " << fileSeconds << " s, the manifest says " << manifestSeconds << " s";
  EXPECT_GE(fileSeconds, manifestSeconds - shortBy)
      << what << " lasts " << fileSeconds << " s, the manifest says " << manifestSeconds << " s";
}

double frameFloor() { return pressed() ? kPressedFrameFloor : kFrameFloor; }

int droppedBlocksAllowed() { return pressed() ? kPressedDroppedBlocks : 0; }

VideoFrames videoFrames(const std::filesystem::path& file) {
  VideoFrames out;
  // Packets are listed instead of frames, so nothing has to be decoded to count them.
  const json packets = ffprobe(file.string(), "-select_streams v:0 -show_entries packet=pts_time");
  if (packets.is_object()) {
    for (const json& packet : packets.value("packets", json::array())) {
      if (packet.contains("pts_time")) out.times.push_back(std::stod(packet["pts_time"].get<std::string>()));
    }
  }
  // Packets come in file order; the first frame and the gaps between neighbours are right only in
  // order of time.
  std::sort(out.times.begin(), out.times.end());
  out.seconds = streamSeconds(file, "v");
  return out;
}

void expectVideoAgrees(const std::filesystem::path& file, double manifestSeconds, int fps, double floor) {
  const VideoFrames video = videoFrames(file);
  // This guards times.front() below. It ends this function only, so the calling test goes on.
  ASSERT_FALSE(video.times.empty()) << file;
  const double frame = 1.0 / fps;
  EXPECT_NEAR(video.seconds, manifestSeconds, frame + 1e-3)
      << file.filename() << " lasts " << video.seconds << " s, the manifest says " << manifestSeconds << " s";
  // A stream that ends at 10 s with its first frame at 0.5 s should hold 285 frames at 30 fps; a
  // floor of 0.95 then asks for 271.
  const double expected = (video.seconds - video.times.front()) * fps;
  const double present = static_cast<double>(video.times.size());
  std::printf("%s: %.0f of %.1f frames (%.1f %%), at least %.0f %% asked at a load of %.1f\n",
              file.filename().c_str(), present, expected, 100 * present / expected, 100 * floor,
              [] { double load = 0; return getloadavg(&load, 1) == 1 ? load : -1; }());
  EXPECT_GE(present, floor * expected) << file.filename() << ": " << present << " frames in " << video.seconds
                                       << " s at " << fps << " a second";
  // The upper limit counts from 0 instead of from the first frame: 301 frames for 10 s at 30 fps.
  EXPECT_LE(present, std::round(video.seconds * fps) + 1) << file.filename();
  // Only gaps that are too short fail here, under 16.7 ms at 30 fps. Long gaps from dropped frames
  // are left to the count above.
  for (size_t i = 1; i < video.times.size(); ++i) {
    EXPECT_GE(video.times[i] - video.times[i - 1], frame / 2)
        << file.filename() << ": frames at " << video.times[i - 1] << " and " << video.times[i] << " s";
  }
}

}  // namespace nrv::test
