// The whole clean-up chain over raw takes on disk, in times real time at one
// thread, with the process's peak resident memory.
//
//   OMP_NUM_THREADS=1 build/bench/clear_chain_bench [--minutes 10] [--runs 3] [--pause 0.8] [--hiss]
//
// The takes are written block by block and read through FileTake, so the
// samples never sit in memory whole: the peak should grow with the take only
// by the chain's per-frame lists. Run it with --minutes 1 and 10 to compare.
// Target: at least 100 times real time. Pauses of 0.8 s are bridged by the
// speech plan; with --pause 2.5 the plan cuts every pause and the chain fills
// each with room tone, its costliest case. With --hiss every syllable ends in
// a 5-10 kHz burst that the restored take lacks, so the chain restores lost
// sibilance in a large share of the frames. The output's hash shows that a
// change meant only to speed the chain up leaves its samples as they were.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/chain_bench_support.h"
#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/clear_chain.h"

using namespace nrv::voice;

namespace {

// Speech-like: 1.2 s of a voiced tone with a hissy onset, then `pause` s of
// the noise floor. The original carries more noise than the restored take.
// With `bursts`, each 0.3 s of the voiced tone ends in a 0.1 s burst of noise
// above 5 kHz (white noise less its one-pole smoothing) that only the
// original carries.
void writeTakes(const std::filesystem::path& original, const std::filesystem::path& restored,
                int64_t count, double pause, bool bursts) {
  std::ofstream o(original, std::ios::binary), r(restored, std::ios::binary);
  std::mt19937 random(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> a(kSampleRate), b(kSampleRate);
  double smooth = 0;
  for (int64_t start = 0; start < count; start += kSampleRate) {
    const int64_t n = std::min<int64_t>(kSampleRate, count - start);
    for (int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / kSampleRate;
      const double phase = std::fmod(t, 1.2 + pause);
      double voice = 0, hiss = 0;
      if (phase < 1.2) {
        const double envelope = std::sin(M_PI * phase / 1.2);
        for (int h = 1; h <= 6; ++h) voice += 0.25 / h * envelope * std::sin(2 * M_PI * 150.0 * h * t);
        if (phase < 0.1) hiss = 0.1 * normal(random);
      }
      double burst = 0;
      if (bursts) {
        const double white = normal(random);
        smooth += 0.48 * (white - smooth);
        if (phase < 1.2 && std::fmod(phase, 0.3) >= 0.2) burst = 0.5 * (white - smooth);
      }
      a[i] = static_cast<float>(voice + hiss + burst + 0.005 * normal(random));
      b[i] = static_cast<float>(voice + 0.0005 * normal(random));
    }
    o.write(reinterpret_cast<const char*>(a.data()), n * 4);
    r.write(reinterpret_cast<const char*>(b.data()), n * 4);
  }
}

// FNV-1a over the file's bytes.
uint64_t fileHash(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  uint64_t hash = 0xcbf29ce484222325ULL;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 0x100000001b3ULL;
    }
  }
  return hash;
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [minutes, runs, pause, hiss] =
      nrv::voice::bench::parseBenchOptions(argc, argv, {.minutes = 10, .runs = 3, .pause = 0.8});
  const int64_t count = static_cast<int64_t>(minutes * 60 * kSampleRate);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("clear_chain_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  writeTakes(dir / "original.f32", dir / "restored.f32", count, pause, hiss);
  std::vector<GateRow> rows;
  for (int64_t s = 0; s * kSampleRate < count; ++s) rows.push_back({double(s), 1.0, 1.0, 0.0});
  const double afterSetUp = peakResidentMB();

  // Wall-clock and CPU time: on a loaded machine the CPU time tells what the
  // chain itself costs.
  std::vector<double> seconds, cpu;
  clear_chain::Report report;
  std::vector<uint64_t> hashes;
  for (int run = 0; run < runs; ++run) {
    FileTake original(dir / "original.f32"), restored(dir / "restored.f32");
    original.refresh();
    restored.refresh();
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // The time at which each pass ends.
    std::vector<double> ends;
    double mark = 0.2;
    const auto progress = [&](double p) {
      if (p >= mark - 1e-12) {
        ends.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        mark = mark < 0.3 ? 0.35 : mark < 0.4 ? 0.5 : mark < 0.6 ? 0.7 : mark < 0.8 ? 1.0 : 2.0;
      }
    };
    report = clear_chain::process(original, restored, count, rows, {}, clear_chain::RoomTone::on, dir / "clear.wav",
                                  progress);
    std::printf("run %d, seconds per pass:", run);
    for (size_t i = 0; i < ends.size(); ++i) std::printf(" %.3f", ends[i] - (i ? ends[i - 1] : 0.0));
    std::printf("\n");
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(cpuSeconds() - cpuStart);
    hashes.push_back(fileHash(dir / "clear.wav"));
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(cpu.begin(), cpu.end());
  const double median = seconds[seconds.size() / 2];
  const double medianCpu = cpu[cpu.size() / 2];
  std::printf("clear chain, %.1f min of audio, %d runs: median %.3f s wall, %.1f x real time; "
              "median %.3f s CPU, %.1f x real time\n",
              minutes, runs, median, minutes * 60 / median, medianCpu, minutes * 60 / medianCpu);
  std::printf("kept %.3f, sibilance frames %lld, tilt values %zu, room tone %s\n", report.kept,
              static_cast<long long>(report.sibilanceFrames), report.eqTiltDb.size(),
              report.roomToneDb ? std::to_string(*report.roomToneDb).c_str() : "none");
  const bool same = std::all_of(hashes.begin(), hashes.end(), [&](uint64_t h) { return h == hashes[0]; });
  std::printf("output hash %016llx%s\n", static_cast<unsigned long long>(hashes[0]),
              same ? "" : " (runs differ)");
  std::printf("peak resident: %.1f MB (%.1f MB after writing the takes)\n", peakResidentMB(), afterSetUp);
  std::filesystem::remove_all(dir);
  return 0;
}
