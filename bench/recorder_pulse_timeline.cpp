// How well the microphone keeps time on a sound server: recordings of the
// tests' room playing a click track (a 1 ms click every 100 ms) through the
// real nrv-recorder, on a private pulseaudio or PipeWire (pipewire-pulse)
// server started here and stopped by its process id.
//
//   build/bench/recorder_pulse_timeline --server pulseaudio|pipewire [--runs 20] [--seconds 5]
//
// For each recording ("external" source, the room's microphone, the
// clear-voice take) it prints the longest run of exact zeros inside
// "mic-voice.f32" (the click track is never exactly silent: such a run is
// a gap of the timeline), the take's length and "mic.m4a"'s against
// "durationMs", and the largest distance of a click from where the first one
// puts it; the same for a plain recording of the microphone made beside it
// (parec), which tells what the server itself lost; then the medians and
// the worst of the runs, and the load average.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/recorder/support/recorder_child.h"
#include "tests/recorder/support/sound_room.h"
#include "tests/recorder/support/test_servers.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nrv::test::SoundRoom;
using nrv::test::SoundServer;

struct Run {
  // The plain recording of the same microphone beside it: what the server
  // itself lost (from its first 0.5 s on, which holds what it had buffered).
  double plainZerosMs = 0;
  double plainClickOffsetMs = 0;
  double zerosMs = 0;
  double takeMinusDurationMs = 0;
  double micMinusDurationMs = 0;
  double clickOffsetMs = 0;
  size_t clicks = 0;
};

std::vector<float> floatsIn(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples(fs::exists(file) ? fs::file_size(file) / 4 : 0);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  return samples;
}

// The longest run of exact zeros between the first and the last sound, in
// ms (the click track is never exactly silent).
double longestZerosMs(const std::vector<float>& x, size_t from = 0) {
  size_t first = from, last = x.size(), zeros = 0, longest = 0;
  while (first < x.size() && x[first] == 0) ++first;
  while (last > first && x[last - 1] == 0) --last;
  for (size_t i = first; i < last; ++i) {
    zeros = x[i] == 0 ? zeros + 1 : 0;
    longest = std::max(longest, zeros);
  }
  return longest / 48.0;
}

// The clicks' count and their largest distance from where the first one
// puts them, in ms.
std::pair<size_t, double> clicksIn(const std::vector<float>& x, size_t from = 1) {
  std::vector<size_t> clicks;
  for (size_t i = std::max<size_t>(from, 1); i < x.size(); ++i) {
    if (x[i] > 0.4f && x[i - 1] <= 0.4f) clicks.push_back(i);
  }
  const double period = SoundRoom::kClickPeriod * 48000;
  double largest = 0;
  for (size_t click : clicks) {
    const double since = static_cast<double>(click - clicks[0]);
    largest = std::max(largest, std::fabs(since - std::round(since / period) * period) / 48);
  }
  return {clicks.size(), largest};
}

Run measure(const fs::path& folder, const fs::path& plain, const json& manifest) {
  Run run;
  const std::vector<float> take = floatsIn(folder / "mic-voice.f32");
  run.zerosMs = longestZerosMs(take);
  std::tie(run.clicks, run.clickOffsetMs) = clicksIn(take);
  const std::vector<float> reference = floatsIn(plain);
  run.plainZerosMs = longestZerosMs(reference, 24000);
  run.plainClickOffsetMs = clicksIn(reference, 24000).second;
  const double durationMs = manifest["durationMs"].get<double>();
  run.takeMinusDurationMs = static_cast<double>(take.size()) / 48 - durationMs;
  const json probe = nrv::test::ffprobe((folder / "mic.m4a").string(), "-show_entries format=duration");
  if (probe["format"].contains("duration")) {
    run.micMinusDurationMs = std::stod(probe["format"]["duration"].get<std::string>()) * 1000 - durationMs;
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double largestMagnitude(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::fabs(x) > std::fabs(m) ? x : m;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  SoundServer::Kind kind = SoundServer::Kind::pulseaudio;
  int runs = 20;
  double seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--server")) {
      kind = std::strcmp(argv[i + 1], "pipewire") == 0 ? SoundServer::Kind::pipewire : SoundServer::Kind::pulseaudio;
    }
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
  }
  SoundServer server(kind);
  SoundRoom room(server, {.frequency = 440, .signal = SoundRoom::Signal::clicks});
  const std::string name = nrv::test::soundServerName(kind);
  if (server.address().empty() || !room.ready()) {
    std::fprintf(stderr, "%s did not start\n", name.c_str());
    return 1;
  }
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  const fs::path base = fs::temp_directory_path() / ("nrv-pulse-timeline-" + std::to_string(getpid()));
  fs::create_directories(base);
  std::vector<double> zeros, take, mic, offsets, plainZeros, plainOffsets;
  for (int r = 0; r < runs; ++r) {
    const fs::path folder = base / std::to_string(r);
    const fs::path plain = base / (std::to_string(r) + "-plain.f32");
    const pid_t referee = room.record("room-mic", plain);
    nrv::test::RecorderSession recorder({NRV_RECORDER_BIN});
    const json reply = recorder.call({{"cmd", "start"},
                                      {"folder", folder.string()},
                                      {"source", {{"kind", "external"}}},
                                      {"microphoneId", "room-mic"},
                                      {"voicePcm", true}});
    const double nowMs =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (reply.value("ok", false) != true ||
        recorder.call({{"cmd", "externalStarted"}, {"startedAtUnixMs", nowMs}}).value("ok", false) != true) {
      std::fprintf(stderr, "run %d did not start: %s\n", r + 1, reply.dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const json manifest = recorder.call({{"cmd", "stop"}})["result"];
    nrv::test::stopChild(referee);
    recorder.child().closeInput();
    recorder.child().wait();
    if (!manifest.is_object()) {
      std::fprintf(stderr, "run %d did not stop\n", r + 1);
      return 1;
    }
    const Run run = measure(folder, plain, manifest);
    zeros.push_back(run.zerosMs);
    plainZeros.push_back(run.plainZerosMs);
    plainOffsets.push_back(run.plainClickOffsetMs);
    take.push_back(run.takeMinusDurationMs);
    mic.push_back(run.micMinusDurationMs);
    offsets.push_back(run.clickOffsetMs);
    std::printf("%s run %d: durationMs %.0f, longest zeros %.1f ms, take %+.1f ms, mic.m4a %+.1f ms against "
                "durationMs, %zu clicks, largest click offset %.2f ms; plain recording: longest zeros %.1f ms, "
                "largest click offset %.2f ms\n",
                name.c_str(), r + 1, manifest["durationMs"].get<double>(), run.zerosMs, run.takeMinusDurationMs,
                run.micMinusDurationMs, run.clicks, run.clickOffsetMs, run.plainZerosMs, run.plainClickOffsetMs);
    std::fflush(stdout);
    fs::remove_all(folder);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s, %d runs of %.0f s: longest zeros median %.1f ms, worst %.1f ms; take - durationMs median %+.1f ms, "
              "worst %+.1f ms; mic.m4a - durationMs median %+.1f ms, worst %+.1f ms; click offset median %.2f ms, "
              "worst %.2f ms; plain recordings: longest zeros worst %.1f ms, click offset worst %.2f ms; "
              "load average %.2f\n",
              name.c_str(), runs, seconds, median(zeros), *std::max_element(zeros.begin(), zeros.end()), median(take),
              largestMagnitude(take), median(mic), largestMagnitude(mic), median(offsets),
              *std::max_element(offsets.begin(), offsets.end()), *std::max_element(plainZeros.begin(), plainZeros.end()),
              *std::max_element(plainOffsets.begin(), plainOffsets.end()), load[0]);
  fs::remove_all(base);
  return 0;
}
