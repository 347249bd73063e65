// The cost of recording a microphone on PulseAudio, as a share of one core:
// plain capture into the clear-voice tap, and the echo-cancelled microphone
// into the tap, each beside doing nothing.
//
//   build/bench/recorder_pulse_bench [--seconds 20] [--runs 3]
//
// The bench starts a sound server of its own (stopped by its process id): a
// null sink "speakers" playing a sine, whose monitor is the canceller's far
// end, so the canceller always has work, and a microphone made of a second
// null sink's monitor with a sine playing into it. (A loopback of the
// speakers into the microphone's sink would make the server hand out a few
// frames at a time, which no real microphone does, and the bench would
// measure that.) Each run measures this process's CPU time (every thread: the sound
// loop, the canceller, the tap's writes) over `seconds` of recording and
// prints the median of the runs. The server's own CPU is not counted. It
// also reports the longest run of zeros in each take: a gap there would be
// a lost block.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

using namespace nrv::recorder;
namespace fs = std::filesystem;

pid_t spawn(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int run(std::vector<std::string> argv) {
  const pid_t pid = spawn(std::move(argv));
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private pulseaudio in a folder of its own, set as this process's server.
class Server {
 public:
  Server() {
    char folder[] = "/tmp/nrv-bench-pulse-XXXXXX";
    if (!mkdtemp(folder)) return;
    folder_ = folder;
    const std::string socket = (folder_ / "native").string();
    setenv("HOME", folder_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    unsetenv("PULSE_SERVER");
    pid_ = spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                  "--use-pid-file=no", "--realtime=no", "--high-priority=no", "-L",
                  "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                  "module-null-sink sink_name=speakers", "-L", "module-sine sink=speakers frequency=300", "-L",
                  "module-null-sink sink_name=room", "-L", "module-sine sink=room frequency=440", "-L",
                  "module-remap-source master=room.monitor source_name=room-mic"});
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(socket) && run({"/usr/bin/pactl", "info"}) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }
  bool ready() const { return ready_; }
  const fs::path& folder() const { return folder_; }

 private:
  pid_t pid_ = -1;
  fs::path folder_;
  bool ready_ = false;
};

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
  // The server's null sinks take up to one of their idle blocks (2 s) to
  // follow a stream that asks for 10 ms, and the latencies they report on
  // the way are off: the stamps start over once, three seconds later.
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
  // Only the measured part, after the warm-up: while a null sink changes
  // its pace (from two-second blocks to 10 ms) it reports latencies that
  // fall faster than time goes, and the take starts over a few times.
  auto first = samples.begin() + std::min<std::ptrdiff_t>(kWarmUpSeconds * 48000, samples.end() - samples.begin());
  for (auto it = first; it != samples.end(); ++it) {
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
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
  }
  Server server;
  if (!server.ready()) {
    std::fprintf(stderr, "pulseaudio did not start\n");
    return 1;
  }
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

    const Measure a = measure(server.folder(), seconds, [&](SampleSink sink) -> std::function<void()> {
      std::shared_ptr<CaptureSession> session = microphones.open("room-mic", nullptr);
      session->addAudioOutput(std::move(sink));
      session->start();
      return [session] { session->stop(); };
    });
    const Measure b = measure(server.folder(), seconds, [&](SampleSink sink) -> std::function<void()> {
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
  std::printf("median of %d runs of %.0f s: capture + tap %.2f %%, echo-cancelled + tap %.2f %% of a core "
              "(idle %.2f %%); longest run of zeros in any take %.1f ms; load average %.2f\n",
              runs, seconds, median(plain) * 100, median(cancelled) * 100, median(idle) * 100, worstGap * 1000,
              load[0]);
  return 0;
}
