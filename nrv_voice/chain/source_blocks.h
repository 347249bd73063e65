// Per-frame decisions applied per sample. FrameSmoother turns a curve of one
// value per 480-sample frame into the mean of that step curve over a window of
// 480 samples centred on each sample, so cuts and gains ramp over 10 ms
// instead of stepping. SourceBlocks forms the first stage of every pass after
// the first: the restored take at the chain's gain times the plan smoother,
// plus room-tone noise shaped by the dip smoother. Every pass forms the same
// samples from the same inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "nrv_voice/audio/take.h"
#include "nrv_voice/chain/room_tone_stream.h"

namespace nrv::voice::clear_chain {

class FrameSmoother {
 public:
  // values: one per frame, frame k holding for samples [480 k, 480 k + 480);
  // length: the signal length in samples the smoother serves.
  FrameSmoother(std::vector<double> values, int64_t length);

  // The integral of the step curve from sample 0 to p (p >= 0); beyond the
  // last frame the curve keeps its last value.
  double integral(int64_t p) const;
  // The smoothed value at sample n. The window is divided by 480 even where
  // the signal's start or end cuts it, so the first and last 240 samples fall
  // towards half the frame value.
  double mean(int64_t n) const;
  // mean(start + i) into out[i] for every i, the same values computed frame
  // by frame rather than sample by sample. start >= 0.
  void means(int64_t start, std::span<double> out) const;
  // True when every frame value the means at samples [from, to) read is 0,
  // so each of those means is exactly 0.
  bool zeroOver(int64_t from, int64_t to) const;

  const std::vector<double>& values() const { return values_; }
  int64_t length() const { return length_; }

 private:
  std::vector<double> values_;
  int64_t length_;
  std::vector<double> prefix_;  // prefix_[k] = values_[0] + ... + values_[k - 1], in order

  // means() the general way, sample by sample through each end's integral.
  void meansAtEdges(int64_t start, std::span<double> out) const;
  // body(i, integral(min(max(first + i, 0), upper))) for i in [0, count).
  template <typename Body>
  void eachIntegral(int64_t first, int64_t count, int64_t upper, Body&& body) const;
};

// What source blocks are made of; fixed for a call once the plan is made.
struct SourceInputs {
  const TakeSource* restored = nullptr;
  float gain = 1.0f;
  const FrameSmoother* plan = nullptr;
  const FrameSmoother* dip = nullptr;
  // The measured room tone's filter; none when no room tone is added.
  std::optional<std::vector<float>> roomToneFilter;
};

inline constexpr uint64_t kRoomToneSeed = 13;

// The passes read the takes in blocks of at most this many samples.
inline constexpr int64_t kBlockSamples = 65536;

// A pass's progress reporter, given the chain's overall fraction; may be empty.
using Progress = std::function<void(double)>;

// The source blocks of one pass. Each pass makes its own, which draws its
// room tone from a new stream seeded with kRoomToneSeed, and asks for its
// blocks in increasing order, once each, without gaps. The inputs must
// outlive the blocks.
class SourceBlocks {
 public:
  explicit SourceBlocks(const SourceInputs& inputs);

  // Reads the restored take at [start, start + count) and forms the block.
  std::vector<float> next(int64_t start, int64_t count);
  // The same from restored samples the caller has read itself, in place.
  void form(int64_t start, std::span<float> restored);

 private:
  const SourceInputs& inputs_;
  std::optional<room_tone::Stream> roomTone_;
  std::vector<double> means_;  // one block's smoother values
};

}  // namespace nrv::voice::clear_chain
