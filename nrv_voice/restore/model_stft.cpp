#include "nrv_voice/restore/model_stft.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "nrv_voice/precondition.h"

namespace nrv::voice {

using namespace compute;

ModelSTFT::ModelSTFT() {
  constexpr double kRootHop = 30.983866769659333;  // sqrt(960)
  std::vector<float> re(static_cast<size_t>(kBins) * kFrame), im(re.size());
  std::vector<double> window(kFrame);
  for (int a = 0; a < kFrame; ++a) {
    window[a] = std::sqrt(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * a / kFrame));
  }
  for (int k = 0; k < kBins; ++k) {
    for (int a = 0; a < kFrame; ++a) {
      // Reducing k * a first keeps the angle exact for every bin.
      double theta = 2.0 * std::numbers::pi * static_cast<double>((k * a) % kFrame) / kFrame;
      size_t at = static_cast<size_t>(k) * kFrame + static_cast<size_t>(a);
      re[at] = static_cast<float>(window[a] * std::cos(theta) / kRootHop);
      im[at] = static_cast<float>(window[a] * (std::sin(theta) / -kRootHop));
    }
  }
  kr_ = fromValues(re, {kBins, kFrame});
  ki_ = fromValues(im, {kBins, kFrame});
  eval(kr_, ki_);
}

Array ModelSTFT::forward(std::span<const float> samples) const {
  const int64_t hops = static_cast<int64_t>(samples.size()) / kHop;
  if (hops < 2) return zeros({1, kBins, 0, 2});
  Array rows = fromValues(samples.first(static_cast<size_t>(hops * kHop)), {hops, kHop});
  // Frame t is hop t followed by hop t + 1.
  Array frames = concatenate({slice(rows, 0, 0, hops - 1), slice(rows, 0, 1, hops)}, 1);
  // kr · framesᵀ gives the [961, T] layout the network reads directly; the
  // sums are those of frames · krᵀ.
  Array framesT = transpose(frames);
  Array re = matmul(kr_, framesT);
  Array im = matmul(ki_, framesT);
  return expandDims(stack({re, im}, 2), 0);
}

std::pair<Array, Array> ModelSTFT::inverse(const Array& spectrogram) const {
  NRV_REQUIRE(spectrogram.ndim() == 3 && spectrogram.dim(0) == kBins && spectrogram.dim(2) == 2,
              "a model spectrogram is [961, T, 2]");
  Array re = transpose(take(spectrogram, 0, 2));  // [T, 961]
  Array im = transpose(take(spectrogram, 1, 2));
  Array frames = matmul(re, kr_) + matmul(im, ki_);  // [T, 1920]
  return {slice(frames, 1, 0, kHop), slice(frames, 1, kHop, kFrame)};
}

}  // namespace nrv::voice
