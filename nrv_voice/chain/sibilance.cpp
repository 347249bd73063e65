/*
 * Finds short bursts of high-band sound that the original has and the processed signal lost, and
 * replaces them with noise shaped like the original. Three lists of frame levels become a weight
 * curve, the curve becomes sample runs, and each run receives twelve bands of noise that follow
 * the original's envelope. Filler does this block by block and can reuse fills held in a
 * FillCache. All runs draw from one noise generator, so they must be visited in order, and a
 * reused fill must use up as much noise as a new one.
 */
#include "nrv_voice/chain/sibilance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>

#include "nrv_voice/chain/filters.h"
#include "nrv_voice/chain/streaming_stft.h"
#include "nrv_voice/dsp/real_fft.h"
#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {

// The envelope window is 5 ms at 48 kHz.
constexpr int kEnvelopeWidth = 240;

// Ascending with NaN after every number, the order of sortNaNLast.
bool nanLastLess(float a, float b) {
  // A plain less-than is not a consistent order once NaN appears, and the binary searches that
  // keep the window sorted depend on one.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The 20th percentile of the sorted window, interpolated.
float floorOf(const std::vector<float>& s) {
  const int64_t count = static_cast<int64_t>(s.size());
  // Eight values give position 1.4, so the result lies 0.4 of the way from s[1] to s[2]. The
  // window must hold at least one value.
  const double x = static_cast<double>(count - 1) * 0.2;
  const int64_t i = static_cast<int64_t>(std::floor(x));
  const int64_t j = std::min(i + 1, count - 1);
  return s[i] + (s[j] - s[i]) * static_cast<float>(x - static_cast<double>(i));
}

// The running 20th percentile of high over [t - h, t + h], cut to the list.
std::vector<float> runningFloor(std::span<const float> high, int64_t h) {
  const int64_t n = static_cast<int64_t>(high.size());
  std::vector<float> floor(high.size());
  std::vector<float> window;
  auto insert = [&](float v) { window.insert(std::upper_bound(window.begin(), window.end(), v, nanLastLess), v); };
  // The search finds the first entry equal to v, or the first NaN when v is NaN. Which of several
  // equal entries goes makes no difference.
  auto remove = [&](float v) { window.erase(std::lower_bound(window.begin(), window.end(), v, nanLastLess)); };
  for (int64_t i = 0; i < std::min(h, n); ++i) insert(high[i]);
  for (int64_t t = 0; t < n; ++t) {
    // The new value enters before the old one leaves, so the window is never empty, even for h =
    // 0. At t = 0 it holds frames 0 to h.
    if (t + h < n) insert(high[t + h]);
    if (t - h - 1 >= 0) remove(high[t - h - 1]);
    floor[t] = floorOf(window);
  }
  return floor;
}

// The curve at sample m: linear between values hop samples apart.
double curveAt(std::span<const double> curve, int64_t m, int hop) {
  // With a hop of 4, sample 6 lies at 1.5, halfway between curve[1] and curve[2]. Past the last
  // value the curve holds it, so the curve must not be empty.
  const double p = static_cast<double>(m) / hop;
  const int64_t j = static_cast<int64_t>(p);
  if (j + 1 < static_cast<int64_t>(curve.size())) {
    return curve[j] + (p - static_cast<double>(j)) * (curve[j + 1] - curve[j]);
  }
  return curve.back();
}

int powerOfTwoAtLeast(int64_t n) {
  int64_t p = 1;
  while (p < n) p *= 2;
  NRV_REQUIRE(p <= (int64_t{1} << 30), "a sibilance segment too long for one transform");
  return static_cast<int>(p);
}

// Squared magnitude of the Butterworth band-pass [f1, f1 + 1000] (sixth-order
// prototype, bilinear prewarping) at the bins of a transform of size g.
std::vector<float> bandWeightsOf(int g, double f1) {
  // The factors of 4 cancel in u, which is 0 at the band's geometric centre s and -1 or 1 at its
  // edges. The weight is therefore 1 at the centre and one half at both edges.
  const double t1 = 4.0 * std::tan(std::numbers::pi * f1 / 48000.0);
  const double t2 = 4.0 * std::tan(std::numbers::pi * (f1 + 1000.0) / 48000.0);
  const double s = std::sqrt(t1 * t2);
  std::vector<float> w(static_cast<size_t>(g / 2 + 1), 0.0f);
  for (int k = 0; k <= g / 2; ++k) {
    const double f = static_cast<double>(k) * 48000.0 / g;
    // At 0 Hz the division by t would fail, and at 24 kHz the tangent has its pole; both bins keep
    // weight 0.
    if (!(f > 0.0 && f < 24000.0)) continue;
    const double t = 4.0 * std::tan(std::numbers::pi * f / 48000.0);
    const double u = (t * t - s * s) / ((t2 - t1) * t);
    w[k] = static_cast<float>(1.0 / (1.0 + std::pow(u * u, 6.0)));
  }
  return w;
}

// The twelve bands' weights for a transform of size g, made once per size
// for the process: a tangent and a power per bin and band cost more than the
// transforms of a fill.
const std::vector<std::vector<float>>& bandWeights(int g) {
  static std::mutex mutex;
  static std::map<int, std::vector<std::vector<float>>> sizes;
  // The lock covers the making of the weights, so two callers with a new size do not both compute
  // them. Map entries stay in place when others are added and none is erased, so the returned
  // reference remains valid after unlocking.
  const std::lock_guard<std::mutex> lock(mutex);
  auto at = sizes.find(g);
  if (at == sizes.end()) {
    std::vector<std::vector<float>> bands;
    for (int band = 0; band < kFillBands; ++band) bands.push_back(bandWeightsOf(g, 4000.0 + 1000.0 * band));
    at = sizes.emplace(g, std::move(bands)).first;
  }
  return at->second;
}

}  // namespace

double bandLevel(std::span<const float> re, std::span<const float> im, BinRange bins) {
  // An empty range gets the level that zero power would give: 10 log10(1e-14) is -140.
  if (bins.empty()) return -140.0;
  double sum = 0.0;
  for (int k = bins.lower; k < bins.upper; ++k) sum += re[k] * re[k] + im[k] * im[k];
  return 10.0 * std::log10(sum + 1e-14);
}

double bandLevel(std::span<const float> power, BinRange bins) {
  if (bins.empty()) return -140.0;
  double sum = 0.0;
  for (int k = bins.lower; k < bins.upper; ++k) sum += power[k];
  return 10.0 * std::log10(sum + 1e-14);
}

std::vector<float> bandLevels(std::span<const double> energies, float gain) {
  // Energies scale with the square of the gain, so levels at any gain can be had from energies
  // measured once on the unscaled signal.
  const double g2 = static_cast<double>(gain) * static_cast<double>(gain);
  std::vector<float> levels(energies.size());
  for (size_t t = 0; t < energies.size(); ++t) {
    levels[t] = static_cast<float>(10.0 * std::log10(1e-14 + g2 * energies[t]));
  }
  return levels;
}

SibilanceDetection sibilance(std::span<const float> high, std::span<const float> mid,
                             std::span<const float> processedHigh, double framesPerSecond) {
  const double r = framesPerSecond;
  const int64_t n = static_cast<int64_t>(high.size());
  NRV_REQUIRE(static_cast<int64_t>(mid.size()) >= n && static_cast<int64_t>(processedHigh.size()) >= n,
              "sibilance detection needs mid and processed levels for every frame");
  // The floor is taken over about 4 seconds around each frame. At 100 frames per second c is 400,
  // so the window reaches 200 frames either way.
  const int64_t c = static_cast<int64_t>(4.0 * r);
  const std::vector<float> floor = runningFloor(high, c >= 2 ? c / 2 : 0);

  // Voicing: within 20 dB of the median of the mid levels near their maximum.
  float largest = -std::numeric_limits<float>::infinity();
  for (int64_t t = 0; t < n; ++t) {
    // A NaN never compares as larger, so it is passed over here; the same holds for the list of
    // loud frames, which can therefore be sorted with the ordinary order.
    if (mid[t] > largest) largest = mid[t];
  }
  if (largest == -std::numeric_limits<float>::infinity()) largest = -160.0f;
  std::vector<float> loud;
  for (int64_t t = 0; t < n; ++t) {
    if (mid[t] > largest - 20.0f) loud.push_back(mid[t]);
  }
  // If no frame counts as loud the median stays NaN, the comparison below is false for every
  // frame, and nothing is flagged.
  float median = std::numeric_limits<float>::quiet_NaN();
  if (!loud.empty()) {
    std::sort(loud.begin(), loud.end());
    median = percentile(loud, 50);
  }
  Mask voiced(high.size());
  for (int64_t t = 0; t < n; ++t) voiced[t] = median - 20.0f < mid[t];
  // Sibilants have little energy in the mid band themselves, so they only need voicing within 0.15
  // s. At 100 frames per second the width is 31, or 15 frames either way.
  const Mask near = dilate(voiced, 2 * static_cast<int>(0.15 * r) + 1);

  Mask flag(high.size());
  for (int64_t t = 0; t < n; ++t) {
    // High at -30 dB, mid at -40, floor at -60 and processed at -45 pass: 10 exceeds 3, 30 exceeds
    // 20, and -45 lies under -42. The floor test rejects steady hiss, which sits close to its own
    // floor.
    flag[t] = high[t] - mid[t] > 3.0f && high[t] - floor[t] > 20.0f && processedHigh[t] < high[t] - 12.0f &&
              near[t];
  }
  int64_t flagged = 0;
  for (const Run& run : runs(flag)) {
    if (!run.value) continue;
    const double length = static_cast<double>(run.end - run.start);
    // Runs must last 40 to 200 ms, both ends included: 4 to 20 frames at 100 per second. Others
    // are cleared so that they do not reach the curve.
    if (0.04 * r <= length && length <= 0.2 * r) {
      flagged += run.end - run.start;
    } else {
      std::fill(flag.begin() + run.start, flag.begin() + run.end, false);
    }
  }
  if (flagged == 0) return {};

  // At 100 frames per second q is 3: flags widen by 3 frames each way and the kernel is 0, 1/3,
  // 2/3, 1, 2/3, 1/3, 0. The kernel sums to q, not 1, so the cap at 1 below forms the plateau.
  // Going outwards from the widened run, the values are 1, 1/3 and 0.
  const int q = std::max(static_cast<int>(0.03 * r), 1);
  const Mask widened = dilate(flag, 2 * q + 1);
  std::vector<double> d(widened.size());
  for (size_t t = 0; t < d.size(); ++t) d[t] = widened[t] ? 1.0 : 0.0;
  std::vector<double> kernel;
  for (int k = 0; k < q; ++k) kernel.push_back(static_cast<double>(k) / q);
  kernel.push_back(1.0);
  for (int v = 1; v <= q; ++v) kernel.push_back(1.0 - static_cast<double>(v) / q);
  std::vector<double> curve = convolveSame(d, kernel);
  for (double& v : curve) v = std::min(v, 1.0);
  return {std::move(curve), flagged};
}

std::vector<Run> sibilanceRuns(std::span<const double> curve, int64_t count, int hop) {
  std::vector<Run> result;
  if (curve.empty()) return result;
  const int64_t values = static_cast<int64_t>(curve.size());
  int64_t start = -1;
  for (int64_t n = 0; n < count; ++n) {
    const int64_t i = n / hop;
    // Where the curve is 0 at both ends of the step, every sample in it is.
    if (i + 1 < values && curve[i] == 0.0 && curve[i + 1] == 0.0) {
      if (start >= 0) {
        result.push_back({start, n, true});
        start = -1;
      }
      // Jumps to the last sample of the step, and the loop's increment then enters the next one.
      // With a hop of 4, n = 8 becomes 11 and continues at 12.
      n = std::min((i + 1) * hop, count) - 1;
      continue;
    }
    // The test is made in float because the fill's weights are floats; a value that rounds to 0
    // there would add nothing.
    const bool above = static_cast<float>(curveAt(curve, n, hop)) > 0.0f;
    if (above && start < 0) start = n;
    if (!above && start >= 0) {
      result.push_back({start, n, true});
      start = -1;
    }
  }
  // A run still open at the end is closed at count, so runs never reach past the signal.
  if (start >= 0) result.push_back({start, count, true});
  return result;
}

std::vector<float> sibilanceFill(std::span<const float> segment, int64_t segmentStart, int64_t start,
                                 int64_t end, NormalNoise& noise, std::span<const double> curve, int hop) {
  // The clamp only keeps the allocation valid; a reversed range is then refused by the
  // preconditions of the call below.
  std::vector<float> out(static_cast<size_t>(std::max<int64_t>(end - start, 0)), 0.0f);
  addSibilanceFill(segment, segmentStart, start, end, noise, curve, hop, out);
  return out;
}

void addSibilanceFill(std::span<const float> segment, int64_t segmentStart, int64_t start, int64_t end,
                      NormalNoise& noise, std::span<const double> curve, int hop, std::span<float> out) {
  const int64_t n = static_cast<int64_t>(segment.size());
  NRV_REQUIRE(segmentStart <= start && start <= end && end <= segmentStart + n,
              "a sibilance run outside its segment");
  NRV_REQUIRE(static_cast<int64_t>(out.size()) == end - start, "a sibilance fill into a span of another length");
  // At least 9600 zeros follow the segment, so the filters' ringing does not wrap round from one
  // end to the other. A segment of 14400 samples gives a transform of 32768.
  const int g = powerOfTwoAtLeast(n + 9600);
  const size_t half = static_cast<size_t>(g / 2 + 1);
  const std::vector<std::vector<float>>& weights = bandWeights(g);

  RealFFT fft(g);
  std::vector<float> buffer(static_cast<size_t>(g), 0.0f);
  std::copy(segment.begin(), segment.end(), buffer.begin());
  std::vector<float> xr(half), xi(half), zr(half), zi(half), br(half), bi(half);
  // The segment is transformed once, and its spectrum is reused for all the bands.
  fft.forward(buffer, xr, xi);
  std::vector<float> y(static_cast<size_t>(g)), v(static_cast<size_t>(g));

  // The curve at each sample of the run, the same for every band.
  const int64_t first = start - segmentStart;
  const int64_t length = end - start;
  std::vector<float> weight(static_cast<size_t>(length));
  for (int64_t m = start; m < end; ++m) weight[m - start] = static_cast<float>(curveAt(curve, m, hop));
  // The envelope is the 240-sample moving mean of the band's squares (as
  // movingMean forms it, from running sums over the segment), needed only
  // over the run: the sums stop where the run's last window ends.
  const int64_t sums = std::min(first + length + kEnvelopeWidth / 2, n);
  std::vector<double> prefix(static_cast<size_t>(sums + 1));

  for (int band = 0; band < kFillBands; ++band) {
    const std::vector<float>& w = weights[band];

    // Each band draws n fresh values, so a run uses kFillBands * n in total. Filler skips the same
    // amount for a cached fill; the two must change together.
    for (int64_t i = 0; i < n; ++i) buffer[i] = static_cast<float>(noise.next());
    std::fill(buffer.begin() + n, buffer.end(), 0.0f);
    fft.forward(buffer, zr, zi);

    for (size_t k = 0; k < half; ++k) {
      // The weights are real, so they change magnitude without shifting anything in time, and the
      // envelope stays lined up with the original.
      br[k] = xr[k] * w[k];
      bi[k] = xi[k] * w[k];
    }
    fft.inverse(br, bi, y);
    prefix[0] = 0.0;
    for (int64_t i = 0; i < sums; ++i) {
      prefix[i + 1] = prefix[i] + static_cast<double>(y[i]) * static_cast<double>(y[i]);
    }

    for (size_t k = 0; k < half; ++k) {
      br[k] = zr[k] * w[k];
      bi[k] = zi[k] * w[k];
    }
    fft.inverse(br, bi, v);
    double sum = 0.0, sumSquares = 0.0;
    for (int64_t i = 0; i < n; ++i) sum += v[i];
    for (int64_t i = 0; i < n; ++i) sumSquares += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    // The band-limited noise is brought to unit deviation over the whole segment, so its level is
    // set by the envelope alone.
    const double mu = sum / static_cast<double>(n);
    const double sigma = std::sqrt(sumSquares / static_cast<double>(n) - mu * mu);

    for (int64_t j = 0; j < length; ++j) {
      const int64_t i = first + j;
      // The window for sample 1000 is 880 up to but not including 1120. Near a segment's end fewer
      // samples are summed, but the divisor stays 240, as if zeros lay beyond.
      const int64_t hi = std::min<int64_t>(i + (kEnvelopeWidth - 1) / 2 + 1, n);
      const int64_t lo = std::max<int64_t>(i - kEnvelopeWidth / 2, 0);
      const double envelope = (1.0 / kEnvelopeWidth) * (prefix[hi] - prefix[lo]);
      // The envelope is a mean square, so its root is the band's local amplitude. The 1e-12 avoids
      // a division by zero.
      const float shaped = static_cast<float>(static_cast<double>(v[i]) / (sigma + 1e-12) * std::sqrt(envelope));
      // Adding keeps what out already holds, which lets a caller pass the signal itself, and
      // gathers the bands one after another.
      out[j] += shaped * weight[j];
    }
  }
}

std::optional<std::span<const float>> FillCache::find(size_t run) const {
  const auto at = fills_.find(run);
  if (at == fills_.end()) return std::nullopt;
  return at->second;
}

void FillCache::keep(size_t run, std::span<const float> fill) {
  // A fill that would exceed the budget, does not fit in one chunk or is already held is silently
  // declined. Callers must be ready to make it again.
  if (kept_ + fill.size() > budget_ || fill.size() > kChunk || fills_.count(run)) return;
  // A fill is never split between chunks, so it can be handed out as one span; the unused end of
  // the previous chunk is left behind. Chunks do not move when the list grows, so earlier spans
  // stay valid.
  if (used_ + fill.size() > kChunk) {
    chunks_.push_back(std::make_unique_for_overwrite<float[]>(kChunk));
    used_ = 0;
  }
  float* at = chunks_.back().get() + used_;
  std::copy(fill.begin(), fill.end(), at);
  used_ += fill.size();
  kept_ += fill.size();
  fills_.emplace(run, std::span<const float>(at, fill.size()));
}

Filler::Filler(const TakeSource& take, float gain, std::span<const Run> runs, std::span<const double> gains,
               int64_t length, int hop)
    : take_(take), gain_(gain), runs_(runs), gains_(gains), hop_(hop), length_(length) {}

// Needs a current fill. A fill over 900 to 1500 and a block over 0 to 1000 add samples 900 to 999
// and return false; the fill is kept for the next block. True means it ended here and was dropped.
bool Filler::add(std::span<float> block, int64_t start) {
  const int64_t end = start + static_cast<int64_t>(block.size());
  const int64_t cs = current_->start;
  const std::span<const float> fill = current_->fill();
  const int64_t ce = cs + static_cast<int64_t>(fill.size());
  for (int64_t i = std::max(start, cs); i < std::min(ce, end); ++i) block[i - start] += fill[i - cs];
  if (ce > end) return false;
  current_.reset();
  return true;
}

std::vector<float> Filler::overlay(std::vector<float> block, int64_t start) {
  addFills(block, start);
  // The observer sees the block with its fills already added.
  if (observer_) observer_(start, block);
  return block;
}

void Filler::addFills(std::vector<float>& block, int64_t start) {
  const int64_t end = start + static_cast<int64_t>(block.size());
  // A fill that runs past this block leaves no room for another, because the runs are ascending
  // and apart. Blocks must come in order and without holes, or the rest of a fill would be lost.
  if (current_ && !add(block, start)) return;
  while (next_ < runs_.size()) {
    const Run& run = runs_[next_];
    if (run.start >= end) return;
    // The same margins and clipping as in the whole-array path, so both draw equal amounts of
    // noise and see the same context.
    const int64_t a = std::max<int64_t>(run.start - 4800, 0);
    const int64_t z = std::min<int64_t>(run.end + 4800, length_);
    current_.emplace();
    current_->start = run.start;
    // The cache is keyed by the run's index. Without the skip below, a hit would shift the noise
    // of all later runs.
    if (const std::optional<std::span<const float>> kept = cache_ ? cache_->find(next_) : std::nullopt) {
      // Where the noise would be had the fill been made here.
      noise_.skip(static_cast<uint64_t>(kFillBands * (z - a)));
      current_->kept = *kept;
    } else {
      std::vector<float> segment = take_.read(a, z - a);
      // The take is read unscaled, so the chain's gain is applied here to match the level of the
      // blocks being filled.
      for (float& x : segment) x = x * gain_;
      current_->made = sibilanceFill(segment, a, run.start, run.end, noise_, gains_, hop_);
      if (cache_) cache_->keep(next_, current_->made);
    }
    // Moves on before adding, because a fill that outlasts the block returns at once and must not
    // be made again next time.
    ++next_;
    if (!add(block, start)) return;
  }
}

std::vector<float> measureProcessedHigh(const SourceInputs& sources, int64_t count, const Progress& progress) {
  SourceBlocks blocks(sources);
  StreamingSTFT stft(1024, count, false);
  const BinRange bins = stft.spectrogram().bins(5000, 10000);
  std::vector<float> levels;
  levels.reserve(static_cast<size_t>(stft.frames()));
  auto body = [&](int64_t, std::span<float> re, std::span<float> im) {
    levels.push_back(static_cast<float>(bandLevel(re, im, bins)));
  };
  for (int64_t b = 0; b < count; b += kBlockSamples) {
    const int64_t n = std::min(kBlockSamples, count - b);
    stft.push(blocks.next(b, n), body);
    // This pass covers progress from 0.2 to 0.35; halfway through it reports 0.275.
    if (progress) progress(0.2 + 0.15 * static_cast<double>(b + n) / static_cast<double>(count));
  }
  // Frames still waiting for samples come out here, so the list is complete only after this call.
  stft.finish(body);
  return levels;
}

}  // namespace nrv::voice::clear_chain
