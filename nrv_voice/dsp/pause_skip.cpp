/*
 * Flags a frame as quiet when each band's smoothed power is less than 10 dB above that band's
 * running floor, then turns long quiet stretches into a skip mask. Analysis resumes after the
 * frames already flagged, and the floors and smoothing rely on frames arriving in order without
 * gaps. Building the mask also bridges short clicks in the stored flags themselves, so it changes
 * what later calls see.
 */
#include "nrv_voice/dsp/pause_skip.h"

#include <algorithm>
#include <cmath>

namespace nrv::voice {
namespace {

constexpr int kSize = 1024;
constexpr int64_t kHop = 480;
// Bins ceil(lo / 46.875) ..< ceil(hi / 46.875) of each band.
constexpr int kBandBins[PauseSkip::kBands][2] = {{3, 7}, {7, 22}, {22, 64}, {64, 128}, {128, 256}};
constexpr int64_t kHistoryFrames = 3000;  // 30 s
constexpr int64_t kFloorEvery = 25;
constexpr size_t kSmoothing = 3;
constexpr int64_t kNeverQuietBefore = 200;
constexpr double kQuietWithin = 10.0;  // dB above the floor
// Frames read from the take at once.
constexpr int64_t kReadFrames = 256;

int histogramBin(float level) {
  // Bins are half a decibel wide from -160 dB, so -70 dB falls in bin 180.
  const float v = (level + 160.0f) * 2.0f;
  // A level that is not a number counts as loud.
  if (std::isnan(v) || v >= PauseSkip::kHistogramBins - 1) return PauseSkip::kHistogramBins - 1;
  if (v <= 0.0f) return 0;
  return static_cast<int>(v);
}

}  // namespace

PauseSkip::PauseSkip() : fft_(kSize), hann_(kSize), re_(kSize / 2 + 1), im_(kSize / 2 + 1) {
  for (int i = 0; i < kSize; ++i) hann_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kSize));
  floors_.fill(-160.0f);
}

void PauseSkip::analyze(const TakeSource& take, std::optional<int64_t> end) {
  int64_t g;
  if (end) {
    g = *end / kHop;
  } else {
    const int64_t available = take.available();
    // Counts only frames whose whole window has arrived: 1984 samples give 3 frames, the last
    // covering 960 to 1983. With a known end, a window may run past it and is padded with zeros.
    g = available < kSize ? 0 : (available - kSize) / kHop + 1;
  }
  std::vector<float> x(kSize);
  for (int64_t e0 = static_cast<int64_t>(quiet_.size()); e0 < g;) {
    const int64_t count = std::min(kReadFrames, g - e0);
    const std::vector<float> block = take.read(kHop * e0, kHop * (count - 1) + kSize);
    for (int64_t e = e0; e < e0 + count; ++e) {
      const float* src = block.data() + kHop * (e - e0);
      // Neighbouring windows share 544 samples and analyzeFrame multiplies its input in place, so
      // each frame needs its own copy.
      std::copy(src, src + kSize, x.begin());
      if (end) {
        for (int64_t i = std::max<int64_t>(0, *end - kHop * e); i < kSize; ++i) x[static_cast<size_t>(i)] = 0.0f;
      }
      analyzeFrame(e, x.data());
    }
    e0 += count;
  }
}

// e must equal the number of frames analysed before, because levels_ is indexed by it.
void PauseSkip::analyzeFrame(int64_t e, float* x) {
  for (int i = 0; i < kSize; ++i) x[i] *= hann_[i];
  fft_.forward(std::span<const float>(x, kSize), re_, im_);

  Levels level;
  std::array<double, kBands> power;
  for (int k = 0; k < kBands; ++k) {
    double p = 0;
    for (int b = kBandBins[k][0]; b < kBandBins[k][1]; ++b) {
      const float binPower = re_[b] * re_[b] + im_[b] * im_[b];
      p += binPower;
    }
    power[k] = p;
    level[k] = static_cast<float>(10.0 * std::log10(p + 1e-14));
  }
  levels_.push_back(level);
  powers_.push_back(power);
  if (powers_.size() > kSmoothing) powers_.pop_front();

  for (int k = 0; k < kBands; ++k) {
    ++histogram_[k][histogramBin(level[k])];
    // Frame 3000 takes out frame 0, so the histogram covers the latest 3000 frames.
    if (e >= kHistoryFrames) --histogram_[k][histogramBin(levels_[static_cast<size_t>(e - kHistoryFrames)][k])];
  }

  if (e % kFloorEvery == 0) {
    // The floor is the centre of the first bin at which the running count reaches a tenth of the
    // history. At frame 25 the target is 2.6, so the third-lowest level decides.
    const double target = 0.1 * static_cast<double>(std::min(e + 1, kHistoryFrames));
    for (int k = 0; k < kBands; ++k) {
      int j = 0;
      int64_t sum = 0;
      for (;; ++j) {
        sum += histogram_[k][j];
        if (!(static_cast<double>(sum) < target) || j == kHistogramBins - 1) break;
      }
      floors_[k] = static_cast<float>((j + 0.5) * 0.5 - 160.0);
    }
  }

  bool quiet = e >= kNeverQuietBefore;
  for (int k = 0; k < kBands && quiet; ++k) {
    double mean = 0;
    // Averages power, not decibels, over this frame and up to two before it.
    for (const auto& p : powers_) mean += p[k];
    mean /= static_cast<double>(powers_.size());
    const double above = 10.0 * std::log10(mean + 1e-14) - floors_[k];
    quiet = above < kQuietWithin;
  }
  quiet_.push_back(quiet);
}

Mask PauseSkip::skipMask(int64_t frames, TakeStatus take, const Mask& gate) {
  return pauseSkipMask(quiet_, frames, take == TakeStatus::complete, gate);
}

Mask pauseSkipMask(Mask& quiet, int64_t frames, bool final, const Mask& gate) {
  constexpr int64_t kLongestClick = 5;
  constexpr int64_t kShortestPause = 110;  // quiet frames
  constexpr int64_t kEdge = 30;
  constexpr int64_t kUntrusted = 6;
  constexpr int64_t kShortestSkip = 150;

  const std::vector<Run> quietRuns = runs(quiet);
  // The first and last runs are not bridged; the last may still grow as the take does.
  for (size_t r = 0; r + 1 < quietRuns.size(); ++r) {
    const Run& run = quietRuns[r];
    if (!run.value && run.start > 0 && run.end - run.start <= kLongestClick) {
      std::fill(quiet.begin() + run.start, quiet.begin() + run.end, true);
    }
  }

  const int64_t c = static_cast<int64_t>(quiet.size());
  const int64_t gateFrames = static_cast<int64_t>(gate.size());
  Mask mask(static_cast<size_t>(std::max<int64_t>(frames, 0)), false);
  for (const Run& run : runs(quiet)) {
    if (!run.value) continue;
    int64_t b = run.end;
    // While the take is growing, the newest 6 frames do not count. With 400 frames and quiet from
    // 100 on, b is 394 and frames 130 to 363 become candidates.
    if (!final && run.end + kUntrusted >= c) b = c - kUntrusted;
    if (b - run.start < kShortestPause) continue;
    for (int64_t t = run.start + kEdge; t < b - kEdge; ++t) {
      // Frames the gate marks, or does not reach, are not skipped.
      if (t < frames && t < gateFrames && !gate[static_cast<size_t>(t)]) mask[static_cast<size_t>(t)] = true;
    }
  }
  // The gate may have split a stretch, so the pieces are measured again. An unsplit pause needs
  // 210 quiet frames to survive: 150 plus both edges.
  for (const Run& run : runs(mask)) {
    if (run.value && run.end - run.start < kShortestSkip) {
      std::fill(mask.begin() + run.start, mask.begin() + run.end, false);
    }
  }
  return mask;
}

}  // namespace nrv::voice
