#include "nrv_voice/chain/room_tone_stream.h"

#include <algorithm>
#include <cmath>

#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace room_tone {

Stream::Stream(std::vector<float> filter, NormalNoise noise)
    : filter_(std::move(filter)), noise_(noise) {
  NRV_REQUIRE(!filter_.empty(), "a room-tone stream needs a filter");
}

std::vector<float> Stream::next(int64_t count) {
  NRV_REQUIRE(count >= 0, "a negative room-tone count");
  // Nothing drawn and nothing convolved: the carry stays exactly as it is.
  if (count == 0) return {};
  const int64_t m = static_cast<int64_t>(filter_.size());
  NRV_REQUIRE(count + m >= 3, "a room-tone piece too short for its transform");
  int64_t size = 1;
  while (size < count + m) size *= 2;
  const size_t half = static_cast<size_t>(size / 2 + 1);

  if (!fft_ || fft_->size() != size) {
    fft_ = std::make_unique<RealFFT>(static_cast<int>(size));
    filterRe_.assign(half, 0.0f);
    filterIm_.assign(half, 0.0f);
    re_.assign(half, 0.0f);
    im_.assign(half, 0.0f);
    work_.assign(static_cast<size_t>(size), 0.0f);
    std::copy(filter_.begin(), filter_.end(), work_.begin());
    fft_->forward(work_, filterRe_, filterIm_);
  }

  std::fill(work_.begin(), work_.end(), 0.0f);
  noise_.fill(std::span<float>(work_.data(), static_cast<size_t>(count)));
  fft_->forward(work_, re_, im_);
  for (size_t k = 0; k < half; ++k) {
    float re = re_[k] * filterRe_[k] - im_[k] * filterIm_[k];
    float im = filterRe_[k] * im_[k] + re_[k] * filterIm_[k];
    re_[k] = re;
    im_[k] = im;
  }
  fft_->inverse(re_, im_, work_);

  const int64_t v = count + m - 1;
  const int64_t carried = static_cast<int64_t>(carry_.size());
  for (int64_t i = 0; i < std::min(v, carried); ++i) work_[i] = carry_[i] + work_[i];
  std::vector<float> carry(work_.begin() + count, work_.begin() + v);
  if (carried > v) carry.insert(carry.end(), carry_.begin() + v, carry_.end());
  carry_ = std::move(carry);
  return std::vector<float>(work_.begin(), work_.begin() + count);
}

void Stream::skip(int64_t count) {
  NRV_REQUIRE(count >= 0, "a negative room-tone count");
  noise_.skip(static_cast<uint64_t>(count));
  // The earlier pieces' tails still reach past the skipped samples.
  carry_.erase(carry_.begin(), carry_.begin() + std::min(count, static_cast<int64_t>(carry_.size())));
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
