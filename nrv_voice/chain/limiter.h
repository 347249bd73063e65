// The look-ahead peak limiter at the end of the clean-up chain: keeps every
// output sample at or below the ceiling without clipping. It looks `span`
// samples ahead for the smallest gain any coming sample needs, averages those
// minima over `attack` + 1 positions (a fade of 2 ms into the gain) and
// recovers with a 100 ms time constant.
//
// Gain law, for positions i = 0, 1, 2, ...:
//   need(j) = ceiling / |x_j| (32-bit, widened) when |x_j| > ceiling, else 1
//   m(i)    = min need(j) over j = i ... i + span, cut at the end of the input
//   a(i)    = mean of m over i - attack ... i (fewer at the start)
//   gain(i) = a(i) when below gain(i - 1), else gain(i - 1) + (a(i) - gain(i - 1)) * releaseStep
//   y_i     = gain(i) * x_i in 64-bit, rounded to float.
// So gain(i) <= need(i) and |y_i| <= ceiling up to rounding.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nrv::voice::clear_chain {

// The streamed form, with the chain's fixed settings: ceiling 0.977, attack 96
// samples (2 ms), span 192, release step 1 - exp(-1/4800) (100 ms). Made for
// one signal of known length; releases min(length, samples pushed) samples in
// all, aligned with the input.
class StreamingLimiter {
 public:
  explicit StreamingLimiter(int64_t length);

  // Releases every sample whose full look-ahead has arrived.
  std::vector<float> push(std::span<const float> samples);
  // Releases the rest, with the look-ahead cut at the end of the input.
  std::vector<float> finish();

  static constexpr float kCeiling = 0.977f;
  static constexpr int kAttack = 96;
  static constexpr int kSpan = 2 * kAttack;
  static constexpr double kReleaseStep = 0.0002083116334513635;

 private:
  struct Need {
    int64_t index;
    double need;
  };

  std::vector<float> release(bool finishing);
  // Releases from position i on while the window holds only minima of 1 and
  // no sample in reach exceeds the ceiling: the same steps as release's,
  // without the queue. Returns the next position to release.
  int64_t releaseQuiet(int64_t i, int64_t limit, int64_t end, bool finishing, std::vector<float>& out);

  std::vector<float> x_;  // buffered input; x_[head_] is signal position start_
  size_t head_ = 0;
  int64_t start_ = 0;
  std::vector<Need> queue_;  // look-ahead minimum: needs increase from front to back
  size_t queueHead_ = 0;
  int64_t pushed_ = 0;  // positions whose need has entered the queue
  double window_[kAttack + 1] = {};
  int windowCount_ = 0;
  int belowOne_ = 0;  // window entries below 1
  double windowSum_ = 0;
  double gain_ = 1;
  int64_t emitted_ = 0;
  int64_t length_;
};

// The whole-array form (the reference chain calls it with 0.977, 2, 100). The
// input comes back unchanged when no sample exceeds the ceiling. For the same
// input it agrees with the streamed form up to the rounding of the streamed
// running sum against this form's prefix sums.
std::vector<float> limit(std::span<const float> samples, float ceiling, double attackMs,
                         double releaseMs);

}  // namespace nrv::voice::clear_chain
