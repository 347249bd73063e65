#include "nrv_voice/chain/source_blocks.h"

#include <algorithm>
#include <array>
#include <limits>

#include "nrv_voice/precondition.h"

namespace nrv::voice::clear_chain {

namespace {
constexpr int64_t kFrame = 480;
constexpr int64_t kHalfWindow = 240;
constexpr double kInverseFrame = 0.0020833333333333333;  // 1/480

// The offsets within a frame as doubles, so a frame's run of integrals is a
// plain multiply-add over a table.
const std::array<double, kFrame>& frameOffsets() {
  static const std::array<double, kFrame> offsets = [] {
    std::array<double, kFrame> o{};
    for (int64_t j = 0; j < kFrame; ++j) o[j] = static_cast<double>(j);
    return o;
  }();
  return offsets;
}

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

template <typename Body>
void FrameSmoother::eachIntegral(int64_t first, int64_t count, int64_t upper, Body&& body) const {
  const int64_t c = static_cast<int64_t>(values_.size());
  const std::array<double, kFrame>& offsets = frameOffsets();
  int64_t i = 0;
  while (i < count) {
    const int64_t p = first + i;
    if (p < 0 || p >= upper || c == 0) {
      // Clamped positions: one value until the position comes into range.
      const int64_t end = p < 0 ? std::min(count, -first) : count;
      const double value = integral(std::min(std::max<int64_t>(p, 0), upper));
      for (; i < end; ++i) body(i, value);
      continue;
    }
    // The terms of integral(p), fixed over a frame (and past the last one).
    const int64_t k = std::min(p / kFrame, c);
    const double base = prefix_[k] * 480.0;
    const double value = values_[k < c ? k : c - 1];
    const int64_t frameEnd = k < c ? kFrame * (k + 1) : std::numeric_limits<int64_t>::max();
    const int64_t end = std::min(first + count, std::min(frameEnd, upper));
    if (k < c) {
      for (int64_t j = p - kFrame * k; i < end - first; ++i, ++j) body(i, base + value * offsets[j]);
    } else {
      for (int64_t q = p; q < end; ++q, ++i) body(i, base + value * static_cast<double>(q - kFrame * c));
    }
  }
}

void FrameSmoother::means(int64_t start, std::span<double> out) const {
  NRV_REQUIRE(start >= 0, "smoother means from a negative sample");
  // Away from the signal's edges and the last frame, the window's two ends
  // n + 240 and n - 240 sit at the same offset in neighbouring frames: one
  // pass over the frames makes both integrals, term for term as below.
  const int64_t end = start + static_cast<int64_t>(out.size());
  const int64_t c = static_cast<int64_t>(values_.size());
  const int64_t inner = std::max(start, kHalfWindow);
  const int64_t innerEnd = std::min({end, length_ - kHalfWindow, kFrame * c - kHalfWindow});
  if (inner >= innerEnd) {
    meansAtEdges(start, out);
    return;
  }
  meansAtEdges(start, out.first(static_cast<size_t>(inner - start)));
  const std::array<double, kFrame>& offsets = frameOffsets();
  for (int64_t n = inner; n < innerEnd;) {
    const int64_t k = (n + kHalfWindow) / kFrame;
    const int64_t j = n + kHalfWindow - kFrame * k;
    const int64_t run = std::min(innerEnd - n, kFrame - j);
    const double upperBase = prefix_[k] * 480.0, upperValue = values_[k];
    const double lowerBase = prefix_[k - 1] * 480.0, lowerValue = values_[k - 1];
    double* values = out.data() + (n - start);
    const double* offset = offsets.data() + j;
    for (int64_t i = 0; i < run; ++i) {
      values[i] = ((upperBase + upperValue * offset[i]) - (lowerBase + lowerValue * offset[i])) * kInverseFrame;
    }
    n += run;
  }
  meansAtEdges(innerEnd, out.subspan(static_cast<size_t>(innerEnd - start)));
}

void FrameSmoother::meansAtEdges(int64_t start, std::span<double> out) const {
  const int64_t count = static_cast<int64_t>(out.size());
  double* values = out.data();
  eachIntegral(start + kHalfWindow, count, length_, [values](int64_t i, double v) { values[i] = v; });
  eachIntegral(start - kHalfWindow, count, std::numeric_limits<int64_t>::max(),
               [values](int64_t i, double v) { values[i] = (values[i] - v) * kInverseFrame; });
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
  means_.resize(restored.size());
  inputs_.plan->means(start, means_);
  for (int64_t i = 0; i < count; ++i) {
    const float scaled = gain * restored[i];
    restored[i] = static_cast<float>(means_[i] * static_cast<double>(scaled));
  }
  if (!roomTone_) return;
  // The noise stays aligned with the sample positions in every pass. It is
  // made a segment of the stream at a time, and only where the dip lets some
  // of it through, there or as far as the room-tone filter carries it: the
  // rest is skipped, not made.
  const int64_t segment = roomTone_->segment();
  const int64_t carried = roomTone_->taps() - 1;
  const int64_t end = start + count;
  for (int64_t at = start; at < end;) {
    const int64_t to = std::min(end, (at / segment + 1) * segment);
    if (inputs_.dip->zeroOver(at, to + carried)) {
      roomTone_->skip(to - at);
      at = to;
      continue;
    }
    const std::vector<float> noise = roomTone_->next(to - at);
    const std::span<double> dip(means_.data(), noise.size());
    inputs_.dip->means(at, dip);
    float* out = restored.data() + (at - start);
    for (size_t i = 0; i < noise.size(); ++i) {
      const double d = dip[i];
      if (d > 0.0) out[i] = out[i] + static_cast<float>(d * static_cast<double>(noise[i]));
    }
    at = to;
  }
}

}  // namespace nrv::voice::clear_chain
