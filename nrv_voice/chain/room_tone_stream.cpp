/*
 * Turns seeded noise into coloured noise by overlap-add convolution and hands it out on demand.
 * Reading makes segments until the one under the read position is finished and then copies from
 * it; skipping moves the position and drops whole segments that no read has reached. done_ counts
 * segments, whereas position_ and readEnd_ count samples. The table of band centres at the end is
 * independent of the stream.
 */
#include "nrv_voice/chain/room_tone_stream.h"

#include <algorithm>
#include <cmath>

#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace room_tone {

namespace {

// The transform: at least four times the filter, so each segment carries
// three quarters of it in new samples, and never very small.
int transformSizeFor(int64_t taps) {
  // A filter of 1024 taps gives a transform of 4096; 64 taps or fewer give 256.
  int size = 256;
  while (size < 4 * taps) size *= 2;
  return size;
}

}  // namespace

Stream::Stream(std::vector<float> filter, NormalNoise noise) : filter_(std::move(filter)), noise_(noise) {
  NRV_REQUIRE(!filter_.empty(), "a room-tone stream needs a filter");
  const int size = transformSizeFor(taps());
  // A segment and the filter's tail of taps - 1 samples fill the transform exactly, so the
  // circular convolution does not wrap. With 1024 taps in 4096 points a segment is 3073 samples.
  segment_ = size - taps() + 1;
  const size_t half = static_cast<size_t>(size / 2 + 1);
  fft_ = std::make_unique<RealFFT>(size);
  filterRe_.assign(half, 0.0f);
  filterIm_.assign(half, 0.0f);
  re_.assign(half, 0.0f);
  im_.assign(half, 0.0f);
  work_.assign(static_cast<size_t>(size), 0.0f);
  std::copy(filter_.begin(), filter_.end(), work_.begin());
  fft_->forward(work_, filterRe_, filterIm_);
  acc_.assign(static_cast<size_t>(size), 0.0f);
  ready_.assign(static_cast<size_t>(segment_), 0.0f);
  pairs_.assign(static_cast<size_t>(segment_ + 3), 0.0f);
}

void Stream::noiseAt(int64_t from, int64_t count, float* out) {
  // A spare the noise held at the start is position 0; the pairs follow.
  const int64_t offset = noise_.spare ? 1 : 0;
  if (offset && from == 0 && count > 0) {
    *out++ = static_cast<float>(*noise_.spare);
    ++from;
    --count;
  }
  if (count <= 0) return;
  // Values are made in pairs, so a range may begin or end inside one. For u = 5 and count = 4,
  // three pairs covering 4 to 9 are made and copying starts at index 1.
  const int64_t u = from - offset;
  const int64_t firstPair = u / 2;
  const int64_t pairs = (u + count + 1) / 2 - firstPair;
  // The generator state is computed from the position, so no earlier noise has to be produced and
  // noise_ stays as it was.
  detail::normalPairs(noise_.state + static_cast<uint64_t>(2 * firstPair) * NormalNoise::kIncrement,
                      static_cast<size_t>(pairs), pairs_.data(), true);
  std::copy_n(pairs_.begin() + (u - 2 * firstPair), count, out);
}

void Stream::convolveNext() {
  const int64_t size = fft_->size();
  const size_t half = static_cast<size_t>(size / 2 + 1);
  noiseAt(done_ * segment_, segment_, work_.data());
  std::fill(work_.begin() + segment_, work_.end(), 0.0f);
  fft_->forward(work_, re_, im_);
  for (size_t k = 0; k < half; ++k) {
    float re = re_[k] * filterRe_[k] - im_[k] * filterIm_[k];
    float im = filterRe_[k] * im_[k] + re_[k] * filterIm_[k];
    re_[k] = re;
    im_[k] = im;
  }
  fft_->inverse(re_, im_, work_);
  for (int64_t i = 0; i < size; ++i) acc_[i] = acc_[i] + work_[i];
  // Later segments start beyond these samples, so they are final; they must be copied out before
  // the shift discards them.
  std::copy_n(acc_.begin(), segment_, ready_.begin());
  shiftAccumulator();
}

void Stream::shiftAccumulator() {
  const auto tail = acc_.begin() + segment_;
  std::copy(tail, acc_.end(), acc_.begin());
  std::fill(acc_.end() - segment_, acc_.end(), 0.0f);
  ++done_;
}

std::vector<float> Stream::next(int64_t count) {
  NRV_REQUIRE(count >= 0, "a negative room-tone count");
  std::vector<float> out(static_cast<size_t>(count));
  for (int64_t filled = 0; filled < count;) {
    // After the loop below, ready_ holds exactly this segment, and the copy stops at its end.
    const int64_t segment = position_ / segment_;
    while (done_ <= segment) convolveNext();
    const int64_t n = std::min(count - filled, (segment + 1) * segment_ - position_);
    std::copy_n(ready_.begin() + (position_ - segment * segment_), n, out.begin() + filled);
    filled += n;
    position_ += n;
  }
  // An empty read leaves the mark alone, so it does not stop later segments from being skipped.
  if (count > 0) readEnd_ = position_;
  return out;
}

void Stream::skip(int64_t count) {
  NRV_REQUIRE(count >= 0, "a negative room-tone count");
  // Only segments that start at or after the last read's end and finish by the new position are
  // dropped. With 3073-sample segments, skipping 7000 from the start drops two and leaves the
  // third to be made.
  position_ += count;
  while (done_ * segment_ >= readEnd_ && (done_ + 1) * segment_ <= position_) shiftAccumulator();
}

}  // namespace room_tone

const std::vector<double>& bandCentres() {
  static const std::vector<double> centres = [] {
    std::vector<double> c{62.5};
    for (int k = -11; k <= 12; ++k) c.push_back(1000.0 * std::pow(2.0, k / 3.0));
    return c;
  }();
  return centres;
}

}  // namespace nrv::voice::clear_chain
