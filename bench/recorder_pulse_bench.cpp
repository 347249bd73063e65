// The cost of recording a microphone on PulseAudio, as a share of one core:
// plain capture into the clear-voice tap, and the echo-cancelled microphone
// into the tap, each beside doing nothing.
//
//   build/bench/recorder_pulse_bench [--server pulseaudio|pipewire] [--seconds 20] [--runs 3]
//
// The bench starts a sound server of its own (stopped by its process id):
// pulseaudio, or a PipeWire session with pipewire-pulse;
// the tests' room on it: a null sink "speakers" playing a sine, whose monitor
// is the canceller's far end, so the canceller always has work, and a
// microphone made of a second null sink's monitor with a sine playing into
// it, both kept at a 10 ms pace as a real microphone delivers. (Left to
// itself a null sink renders two seconds ahead, then waits for the clock to
// catch up: its monitor's first second reads as if recorded early, and the
// stamps start over once, a gap no real microphone makes. A loopback of the
// speakers into the microphone's sink would make the server hand out a few
// frames at a time, which no real microphone does either.) Each run measures this process's CPU time (every thread: the sound
// loop, the canceller, the tap's writes) over `seconds` of recording and
// prints the median of the runs. The server's own CPU is not counted. It
// also reports the longest run of zeros in each take: a gap there would be
// a lost block.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recorder/capture/voice_tap.h"
#include "recorder/platform/host_clock.h"
#include "recorder/platform/pulse/pulse_microphones.h"
#include "recorder/platform/pulse/pulse_voice_route.h"
#include "tests/recorder/support/sound_room.h"
#include "tests/recorder/support/test_servers.h"

namespace {

using namespace nrv::recorder;
namespace fs = std::filesystem;

constexpr int kWarmUpSeconds = 5;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct Measure {
  double cpuShare = 0;       // of one core
  double longestZeros = 0;   // seconds
  double takeSeconds = 0;
  double longestAt = 0;      // where it starts in the take, seconds
  double deliveredSeconds = 0;  // of sound handed to the tap
};

// Records for `seconds` through `begin` (which starts delivering to the sink
// it is given and returns a function that stops it), every sample offered to
// a clear-voice tap.
Measure measure(const fs::path& folder, double seconds,
                const std::function<std::function<void()>(SampleSink)>& begin) {
  const fs::path take = folder / "take.f32";
  fs::remove(take);
  auto tap = std::make_unique<VoiceTap>(take);
  double origin = -1;
  int64_t delivered = 0;
  std::function<void()> stop = begin([&tap, &origin, &delivered](Sample sample, double host) {
    if (origin < 0) origin = host;
    delivered += sample.count;
    tap->offer(sample, host - origin);
  });
  std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
  const double cpu0 = cpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = cpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  stop();
  tap->finish();
  Measure m;
  m.cpuShare = cpu / wall;
  std::ifstream in(take, std::ios::binary);
  std::vector<float> samples((fs::file_size(take)) / 4);
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  m.takeSeconds = samples.size() / 48000.0;
  m.deliveredSeconds = delivered / 48000.0;
  size_t run = 0, longest = 0;
  for (auto it = samples.begin(); it != samples.end(); ++it) {
    run = *it == 0 ? run + 1 : 0;
    if (run > longest) m.longestAt = static_cast<double>(it - samples.begin() - static_cast<std::ptrdiff_t>(run)) / 48000;
    longest = std::max(longest, run);
  }
  m.longestZeros = longest / 48000.0;
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  int runs = 3;
  nrv::test::SoundServer::Kind kind = nrv::test::SoundServer::Kind::pulseaudio;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--server") && !std::strcmp(argv[i + 1], "pipewire")) {
      kind = nrv::test::SoundServer::Kind::pipewire;
    }
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  nrv::test::SoundServer server(kind);
  nrv::test::SoundRoom room(server);
  if (server.address().empty() || !room.ready() || room.play("speakers", nrv::test::SoundRoom::Signal::sine, 300) < 0) {
    std::fprintf(stderr, "%s did not start\n", nrv::test::soundServerName(kind).c_str());
    return 1;
  }
  setenv("PULSE_SERVER", server.address().c_str(), 1);
  const fs::path folder = fs::temp_directory_path() / ("nrv-pulse-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  PulseMicrophones microphones;
  PulseVoiceRoute route;
  std::vector<double> idle, plain, cancelled;
  double worstGap = 0;
  for (int r = 0; r < runs; ++r) {
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 5.0)));
    idle.push_back((cpuSeconds() - cpu0) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count());

    const Measure a = measure(folder, seconds, [&](SampleSink sink) -> std::function<void()> {
      std::shared_ptr<CaptureSession> session = microphones.open("room-mic", nullptr);
      session->addAudioOutput(std::move(sink));
      session->start();
      return [session] { session->stop(); };
    });
    const Measure b = measure(folder, seconds, [&](SampleSink sink) -> std::function<void()> {
      std::shared_ptr<VoiceInput> input = route.start("room-mic", std::move(sink), nullptr);
      return [input] { input->stop(); };
    });
    plain.push_back(a.cpuShare);
    cancelled.push_back(b.cpuShare);
    worstGap = std::max({worstGap, a.longestZeros, b.longestZeros});
    std::printf("run %d: idle %.2f %%, capture + tap %.2f %%, echo-cancelled + tap %.2f %% of a core; takes %.1f s "
                "and %.1f s (%.3f s and %.3f s delivered), longest runs of zeros %.1f ms at %.2f s and %.1f ms at %.2f s\n",
                r + 1, idle.back() * 100, a.cpuShare * 100, b.cpuShare * 100, a.takeSeconds, b.takeSeconds,
                a.deliveredSeconds, b.deliveredSeconds,
                a.longestZeros * 1000, a.longestAt, b.longestZeros * 1000, b.longestAt);
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%s: median of %d runs of %.0f s: capture + tap %.2f %%, echo-cancelled + tap %.2f %% of a core "
              "(idle %.2f %%); longest run of zeros in any take %.1f ms; load average %.2f\n",
              nrv::test::soundServerName(kind).c_str(), runs, seconds, median(plain) * 100, median(cancelled) * 100, median(idle) * 100, worstGap * 1000,
              load[0]);
  fs::remove_all(folder);
  return 0;
}
