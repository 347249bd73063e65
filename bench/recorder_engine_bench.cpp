// The recording engine's own cost, apart from encoding: a 1920 x 1080 display
// at 30 fps, a 1280 x 720 camera at 30 fps and a microphone from the
// synthetic platform, recorded through the session controller into writers
// that take every sample without encoding it.
//
//   build/bench/recorder_engine_bench [--seconds 60] [--speed 1] [--runs 3] [--slow-writer]
//
// Each run records the sources alone (their own cost: drawing the pictures),
// then the same sources through the engine, for the same host seconds, and
// prints the engine's CPU per recorded second (the difference), the peak
// resident memory sampled through the recording, the most frames of a source
// waiting at once and the frames dropped. --speed runs the synthetic clock
// faster than real time, for long recordings; --slow-writer makes the writer
// take two frame intervals per frame (half speed), so frames must be dropped
// rather than queued.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/null_writer.h"
#include "recorder/control/recorder.h"
#include "recorder/platform/host_clock.h"
#include "recorder/platform/synthetic/synthetic_platform.h"

namespace {

using namespace nrv::recorder;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

double residentMB() {
  long pages = 0, resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Waits `seconds` of host time, sampling the resident memory ten times.
std::vector<double> waitSampling(double seconds) {
  std::vector<double> samples;
  const double start = hostSeconds();
  for (int i = 1; i <= 10; ++i) {
    while (hostSeconds() < start + seconds * i / 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    samples.push_back(residentMB());
  }
  return samples;
}

// The sources alone, delivering into sinks that drop everything.
double sourcesCpu(SyntheticParts& parts, double seconds) {
  ScreenStreamSettings settings;
  settings.width = 1920;
  settings.height = 1080;
  ScreenFilter filter;
  filter.displayId = 1;
  ScreenSinks sinks;
  sinks.frame = [](Sample, const ScreenFrameInfo&) {};
  sinks.audio = [](Sample) {};
  sinks.stopped = [](std::exception_ptr) {};
  const double before = cpuSeconds();
  std::unique_ptr<ScreenStream> stream = parts.screen->openStream(filter, settings, sinks);
  std::unique_ptr<CaptureSession> camera = parts.devices->open("synthetic-camera", [](std::exception_ptr) {});
  std::unique_ptr<CaptureSession> microphone = parts.devices->open("synthetic-microphone", [](std::exception_ptr) {});
  camera->addVideoOutput(30, [](Sample, double) {});
  microphone->addAudioOutput([](Sample, double) {});
  stream->start();
  camera->start();
  microphone->start();
  waitSampling(seconds);
  stream->stop();
  camera->stop();
  microphone->stop();
  return cpuSeconds() - before;
}

struct EngineRun {
  double cpu = 0;
  std::vector<double> resident;
  std::map<std::string, Recorder::FlowStats> flow;
};

EngineRun engineCpu(SyntheticParts& parts, double seconds, double frameWait, const std::filesystem::path& folder) {
  Platform platform = makeSyntheticPlatform(
      parts, [frameWait](const std::filesystem::path&, FileType) { return std::make_unique<NullWriter>(frameWait); });
  EngineRun run;
  const double before = cpuSeconds();
  std::shared_ptr<Recorder> recorder = Recorder::create(platform);
  nlohmann::json start = {{"folder", folder.string()},
                          {"source", {{"kind", "display"}, {"displayId", 1}}},
                          {"cameraId", "synthetic-camera"},
                          {"microphoneId", "synthetic-microphone"}};
  recorder->start(start);
  run.resident = waitSampling(seconds);
  run.flow = recorder->flowStats();
  recorder->stop(/*cancel=*/true);
  recorder.reset();
  run.cpu = cpuSeconds() - before;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  double speed = 1;
  int runs = 3;
  bool slowWriter = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--speed" && i + 1 < argc) speed = std::atof(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (arg == "--slow-writer") slowWriter = true;
    else {
      fprintf(stderr, "usage: recorder_engine_bench [--seconds S] [--speed X] [--runs N] [--slow-writer]\n");
      return 2;
    }
  }
  if (speed != 1) setHostClockSpeed(speed);
  // The engine's events go to standard output; the report goes where
  // standard output was.
  FILE* report = fdopen(dup(STDOUT_FILENO), "w");
  const int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);

  const double frameWait = slowWriter ? 2.0 / 30 / speed : 0;
  fprintf(report, "%g s recorded per run at %gx, writer %s\n", seconds, speed, slowWriter ? "at half speed" : "at once");
  std::vector<double> engine;
  for (int r = 0; r < runs; ++r) {
    SyntheticParts parts;
    const double sources = sourcesCpu(parts, seconds);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("recorder-bench-" + std::to_string(getpid()) + "-" + std::to_string(r));
    EngineRun run = engineCpu(parts, seconds, frameWait, folder);
    std::filesystem::remove_all(folder);
    const double perSecond = (run.cpu - sources) / seconds;
    engine.push_back(perSecond);
    fprintf(report, "run %d: sources %.1f ms/s, engine %.1f ms of CPU per recorded second; resident MB", r + 1,
            sources / seconds * 1000, perSecond * 1000);
    for (double mb : run.resident) fprintf(report, " %.0f", mb);
    fprintf(report, "\n");
    for (const auto& [track, flow] : run.flow) {
      fprintf(report, "  %s: at most %d frames waiting, %lld dropped\n", track.c_str(), flow.maxInFlight,
              static_cast<long long>(flow.dropped));
    }
    fflush(report);
  }
  std::sort(engine.begin(), engine.end());
  fprintf(report, "median engine cost: %.1f ms of CPU per recorded second (%.2f%% of one core)\n",
          engine[engine.size() / 2] * 1000, engine[engine.size() / 2] * 100);
  return 0;
}
