// Audio fixtures for the audio file tests, made at run time by the ffmpeg
// and ffprobe programs (scripts/setup.sh installs them).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace nrv::test {

// Fixtures are made by the ffmpeg program at run time; each source is one
// second of 440 Hz whose channel mean is 0.4·sin (stereo: 0.5 and 0.3).
inline const char* kMono = "0.4*sin(2*PI*440*t)";
inline const char* kStereo = "0.5*sin(2*PI*440*t)|0.3*sin(2*PI*440*t)";
inline constexpr double kAmplitude = 0.4;

inline void ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// One source, any number of outputs, in one run of ffmpeg (it is slow to start).
struct Output {
  std::filesystem::path file;
  std::vector<std::string> codec;
};
inline void makeTones(const std::string& exprs, int rate, double seconds, const std::vector<Output>& outputs) {
  std::vector<std::string> args{"-f", "lavfi", "-i",
                                "aevalsrc=exprs=" + exprs + ":s=" + std::to_string(rate) +
                                    ":d=" + std::to_string(seconds)};
  for (const auto& output : outputs) {
    args.insert(args.end(), output.codec.begin(), output.codec.end());
    args.push_back(output.file.string());
  }
  ffmpeg(args);
}
inline void makeTone(const std::filesystem::path& file, const std::string& exprs, int rate, double seconds,
              const std::vector<std::string>& codec = {}) {
  makeTones(exprs, rate, seconds, {{file, codec}});
}

// "key=value" lines of ffprobe for the first audio stream.
inline std::map<std::string, std::string> probe(const std::filesystem::path& file) {
  auto r =
      runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                  "stream=codec_name,profile,sample_rate,channels,bit_rate", "-of", "default=nw=1", file.string()});
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

inline double rms(const std::vector<float>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

inline int zeroCrossings(const std::vector<float>& x) {
  int n = 0;
  for (size_t i = 1; i < x.size(); ++i) n += (x[i - 1] < 0) != (x[i] < 0);
  return n;
}

inline std::vector<float> testSignal(size_t n) {
  // A voice-like mixture: a few harmonics under a slow envelope plus a little noise.
  std::vector<float> x(n);
  uint32_t seed = 1;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 48000.0;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double(seed >> 8) / double(1 << 24) - 0.5) * 0.02;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
    x[i] = float(env * (0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.15 * std::sin(2 * std::numbers::pi * 660 * t) +
                        0.05 * std::sin(2 * std::numbers::pi * 3100 * t)) +
                 noise);
  }
  return x;
}

}  // namespace nrv::test
