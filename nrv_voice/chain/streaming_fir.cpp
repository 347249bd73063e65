/*
 * Filters a signal piece by piece with overlap-add. The constructor transforms the taps once; push
 * cuts the input into full blocks for convolve, which adds the carry of the previous block and
 * stores a new one, and finish flushes the remainder and the last carry. Both pass their result
 * through trim, which owns the delay and length bookkeeping, so pieces must be pushed in signal
 * order and finish called once at the end.
 */
#include "nrv_voice/chain/streaming_fir.h"

#include <algorithm>

#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {

// For 4097 taps the bound is 16388, so the size is 32768 and a block holds 28672 samples. A block
// and its m - 1 samples of ringing then fill the transform exactly, so the circular convolution
// does not wrap.
int transformSizeFor(int64_t taps) {
  NRV_REQUIRE(taps >= 1, "a streaming FIR needs at least one tap");
  int size = 1;
  while (size < 4 * taps) size *= 2;
  return size;
}

}  // namespace

StreamingFIR::StreamingFIR(std::span<const float> taps, int64_t length)
    : m_(static_cast<int64_t>(taps.size())),
      size_(transformSizeFor(m_)),
      block_(size_ - m_ + 1),
      fft_(size_),
      hr_(static_cast<size_t>(size_ / 2 + 1)),
      hi_(static_cast<size_t>(size_ / 2 + 1)),
      tail_(static_cast<size_t>(m_ - 1), 0.0f),
      skip_((m_ - 1) / 2),
      length_(length),
      buffer_(static_cast<size_t>(size_), 0.0f),
      xr_(static_cast<size_t>(size_ / 2 + 1)),
      xi_(static_cast<size_t>(size_ / 2 + 1)) {
  // The buffer starts as zeros, so the taps are already padded to the transform size.
  std::copy(taps.begin(), taps.end(), buffer_.begin());
  fft_.forward(buffer_, hr_, hi_);
  pending_.reserve(static_cast<size_t>(block_));
}

void StreamingFIR::convolve(int64_t count, std::vector<float>& out) {
  const int half = size_ / 2 + 1;
  // The buffer still holds the previous inverse transform beyond the new input; without clearing,
  // that would be filtered again.
  std::fill(buffer_.begin() + count, buffer_.end(), 0.0f);
  fft_.forward(buffer_, xr_, xi_);
  for (int k = 0; k < half; ++k) {
    const float re = xr_[k] * hr_[k] - xi_[k] * hi_[k];
    const float im = hr_[k] * xi_[k] + xr_[k] * hi_[k];
    xr_[k] = re;
    xi_[k] = im;
  }
  fft_.inverse(xr_, xi_, buffer_);
  for (int64_t k = 0; k < m_ - 1; ++k) buffer_[k] = tail_[k] + buffer_[k];
  out.insert(out.end(), buffer_.begin(), buffer_.begin() + count);
  // For a piece shorter than m - 1 samples, this range also includes the part of the old carry not
  // yet output, since it was added before the copy.
  std::copy(buffer_.begin() + count, buffer_.begin() + count + (m_ - 1), tail_.begin());
}

std::vector<float> StreamingFIR::push(std::span<const float> samples) {
  std::vector<float> result;
  const int64_t total = static_cast<int64_t>(pending_.size() + samples.size());
  result.reserve(static_cast<size_t>(total / block_ * block_));
  // Whole blocks are gathered in the transform buffer straight from pending_
  // and the caller's samples; only the remainder waits in pending_.
  size_t used = 0;
  while (static_cast<int64_t>(pending_.size() + samples.size() - used) >= block_) {
    // pending_ is shorter than a block on entry, so at least one sample is taken. With a block of
    // 7, 3 pending and 13 new samples, the rounds take 4 and 7, and 2 are left waiting.
    const size_t take = static_cast<size_t>(block_) - pending_.size();
    auto end = std::copy(pending_.begin(), pending_.end(), buffer_.begin());
    std::copy(samples.begin() + used, samples.begin() + used + take, end);
    used += take;
    pending_.clear();
    convolve(block_, result);
  }
  pending_.insert(pending_.end(), samples.begin() + used, samples.end());
  trim(result);
  return result;
}

std::vector<float> StreamingFIR::finish() {
  std::vector<float> result;
  result.reserve(pending_.size() + tail_.size() + static_cast<size_t>(std::max<int64_t>(length_ - emitted_, 0)));
  if (!pending_.empty()) {
    std::copy(pending_.begin(), pending_.end(), buffer_.begin());
    convolve(static_cast<int64_t>(pending_.size()), result);
    pending_.clear();
  }
  // The carry goes out only after the last partial block, because convolve both uses and replaces
  // it.
  result.insert(result.end(), tail_.begin(), tail_.end());
  std::fill(tail_.begin(), tail_.end(), 0.0f);
  trim(result);
  while (emitted_ < length_) {
    result.push_back(0.0f);
    ++emitted_;
  }
  return result;
}

// Drops the first (m - 1) / 2 samples, 2048 for 4097 taps, across as many calls as that takes,
// then cuts at the declared length. Dropped samples do not count in emitted_.
void StreamingFIR::trim(std::vector<float>& result) {
  if (skip_ > 0) {
    const int64_t d = std::min(static_cast<int64_t>(result.size()), skip_);
    result.erase(result.begin(), result.begin() + d);
    skip_ -= d;
  }
  const int64_t room = std::max<int64_t>(length_ - emitted_, 0);
  if (static_cast<int64_t>(result.size()) > room) result.resize(static_cast<size_t>(room));
  emitted_ += static_cast<int64_t>(result.size());
}

}  // namespace nrv::voice::clear_chain
