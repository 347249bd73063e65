#include "nrv_voice/chain/source_blocks.h"

#include <algorithm>

#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {
constexpr int64_t kFrame = 480;
constexpr int64_t kHalfWindow = 240;
constexpr double kInverseFrame = 0.0020833333333333333;  // 1/480
}  // namespace

FrameSmoother::FrameSmoother(std::vector<double> values, int64_t length)
    : values_(std::move(values)), length_(length), prefix_(values_.size() + 1, 0.0) {
  for (size_t k = 0; k < values_.size(); ++k) prefix_[k + 1] = prefix_[k] + values_[k];
}

double FrameSmoother::integral(int64_t p) const {
  const int64_t c = static_cast<int64_t>(values_.size());
  if (c == 0) return 0.0;
  const int64_t k = p / kFrame;
  if (k < c) return prefix_[k] * 480.0 + values_[k] * static_cast<double>(p - kFrame * k);
  return prefix_[c] * 480.0 + values_[c - 1] * static_cast<double>(p - kFrame * c);
}

double FrameSmoother::mean(int64_t n) const {
  return (integral(std::min(n + kHalfWindow, length_)) - integral(std::max<int64_t>(n - kHalfWindow, 0))) *
         kInverseFrame;
}

bool FrameSmoother::zeroOver(int64_t from, int64_t to) const {
  const int64_t c = static_cast<int64_t>(values_.size());
  if (c == 0 || to <= from) return true;
  // Beyond the last frame the curve keeps the last value.
  const int64_t first = std::min(std::max<int64_t>(from - kHalfWindow, 0) / kFrame, c - 1);
  const int64_t last = std::min(std::max<int64_t>(to - 1 + kHalfWindow, 0) / kFrame, c - 1);
  for (int64_t k = first; k <= last; ++k) {
    if (values_[k] != 0.0) return false;
  }
  return true;
}

SourceBlocks::SourceBlocks(const SourceInputs& inputs) : inputs_(inputs) {
  NRV_REQUIRE(inputs.restored && inputs.plan && inputs.dip, "source blocks need a take and two smoothers");
  if (inputs.roomToneFilter) roomTone_.emplace(*inputs.roomToneFilter, NormalNoise(kRoomToneSeed));
}

std::vector<float> SourceBlocks::next(int64_t start, int64_t count) {
  std::vector<float> block = inputs_.restored->read(start, count);
  form(start, block);
  return block;
}

void SourceBlocks::form(int64_t start, std::span<float> restored) {
  const int64_t count = static_cast<int64_t>(restored.size());
  const float gain = inputs_.gain;
  for (int64_t i = 0; i < count; ++i) {
    const float scaled = gain * restored[i];
    restored[i] = static_cast<float>(inputs_.plan->mean(start + i) * static_cast<double>(scaled));
  }
  if (!roomTone_) return;
  // The noise stays aligned with the sample positions in every pass. Where
  // the dip is 0 over the block and as far as the room-tone filter carries
  // it, nothing of the block's noise is ever added: it is skipped, not made.
  if (inputs_.dip->zeroOver(start, start + count + roomTone_->taps() - 1)) {
    roomTone_->skip(count);
    return;
  }
  const std::vector<float> noise = roomTone_->next(count);
  for (int64_t i = 0; i < count; ++i) {
    const double d = inputs_.dip->mean(start + i);
    if (d > 0.0) restored[i] = restored[i] + static_cast<float>(d * static_cast<double>(noise[i]));
  }
}

}  // namespace nrv::voice::clear_chain
