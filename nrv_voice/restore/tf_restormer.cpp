/*
 * Runs the restoration network on a spectrum and prepares its weights for that. The constructor
 * converts the arrays to one precision, counts the blocks and builds a WinogradFFN for each
 * feed-forward prefix, all sharing one set of kernels. forward then trims the spectrum to the
 * voice band, normalises its level, encodes it, extends it with mask tokens to the output bins,
 * decodes it and restores the level. Inside each block the data is regrouped twice, first as one
 * sequence per frame and then as one per bin. Positional tables are cached between calls, which is
 * why forward changes the object.
 */
#include "nrv_voice/restore/tf_restormer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nrv_voice/compute/safetensors.h"

namespace nrv::voice {

using compute::Array;
using compute::Dtype;

namespace {

constexpr int kMaxBlocks = 64;

// These names complete the keys of ffns_. forward builds the same strings from framePrefix or
// freqPrefix and a suffix, so a name changed here must change there too.
const char* const kEncoderFeedForwards[] = {"frame_wise_block.block.ffn_1", "frame_wise_block.block.ffn_2",
                                            "freq_wise_block.block.ffn_1", "freq_wise_block.block.ffn_2"};
const char* const kDecoderFeedForwards[] = {"frame_wise_block.block.ffn", "freq_wise_block.block.ffn_1",
                                            "freq_wise_block.block.ffn_2"};

// Arrays whose values must not be rounded to float16: the transform matrices
// and the rotation rates.
bool keepsPrecision(const std::string& key) {
  // rfind with position 0 can only match at the start of the key, which makes it a prefix test.
  return key.rfind("winograd6.", 0) == 0 || key == "encoder.rope.freqs" || key == "decoder.rope.freqs";
}

// Blocks 0, 1, ... up to the first one missing; 64 in a row count as none.
int countBlocks(const WeightMap& w, const std::string& stack, const std::string& probe) {
  // A gap ends the count: with blocks 0, 1 and 3 present the result is 2, and block 3 is left
  // unused.
  for (int i = 0; i < kMaxBlocks; ++i) {
    if (w.find(stack + ".tf_block." + std::to_string(i) + "." + probe) == w.end()) return i;
  }
  return 0;
}

std::string framePrefix(const std::string& stack, int block) {
  return stack + ".tf_block." + std::to_string(block) + ".frame_wise_block.block";
}
std::string freqPrefix(const std::string& stack, int block) {
  return stack + ".tf_block." + std::to_string(block) + ".freq_wise_block.block";
}

// [B, F, T, C] ⇄ one sequence per frame [B·T, F, C] or per bin [B·F, T, C].
Array perFrame(const Array& h) {
  // The transpose to [B, T, F, C] must come first, because reshape merges neighbouring axes only.
  // [2, 161, 100, 64] becomes [200, 161, 64].
  return compute::reshape(compute::transpose(h, {0, 2, 1, 3}), {h.dim(0) * h.dim(2), h.dim(1), h.dim(3)});
}
// The bin count is read from x, so the same helper serves the encoder's band and the decoder's
// wider output.
Array fromPerFrame(const Array& x, int64_t batch, int64_t frames) {
  return compute::transpose(compute::reshape(x, {batch, frames, x.dim(1), x.dim(2)}), {0, 2, 1, 3});
}

// Magnitude of a spectrum [..., 2] → [...], float32.
Array magnitude(const Array& x) {
  const Array re = compute::take(x, 0, -1), im = compute::take(x, 1, -1);
  return compute::sqrt(re * re + im * im);
}

}  // namespace

TFRestormer::TFRestormer(const std::filesystem::path& file, Dtype precision)
    : TFRestormer(compute::loadSafetensors(file), precision) {}

TFRestormer::TFRestormer(WeightMap weights, Dtype precision) : w_(std::move(weights)) {
  if (precision != Dtype::float16 && precision != Dtype::float32) {
    throw std::invalid_argument("the network runs in float16 or float32");
  }
  // Both modes store every network array in one type; see the header.
  const bool float32 = precision == Dtype::float32;
  dtype_ = precision;
  // The conversion comes before the lookups below, so the members copied from the map and the
  // feed-forwards built from it already have the final type.
  for (auto& [key, array] : w_) {
    if (float32 && array.dtype() == Dtype::float16) array = compute::astype(array, Dtype::float32);
    if (!float32 && array.dtype() == Dtype::float32 && !keepsPrecision(key)) {
      array = compute::astype(array, Dtype::float16);
    }
  }
  ekv_ = weight("shared.Ekv1");
  ropeEncoder_ = weight("encoder.rope.freqs");
  ropeDecoder_ = weight("decoder.rope.freqs");
  // Only the check matters here: a missing array throws now instead of in the first forward pass.
  weight("input_embed.embed.weight");

  encoderBlocks_ = countBlocks(w_, "encoder", "frame_wise_block.block.ffn_1.net1.weight");
  decoderBlocks_ = countBlocks(w_, "decoder", "frame_wise_block.block.ffn.net1.weight");
  if (encoderBlocks_ == 0 || decoderBlocks_ == 0) throw VoiceError::modelNoBlocks();

  const Array& at = weight("winograd6.AT");
  const Array& bt = weight("winograd6.BT");
  const Array& g = weight("winograd6.G");
  kernels_ = std::make_shared<const WinogradKernels>(at, bt, g, dtype_);

  // The frame attention is handed reciprocals, computed in float32 whatever the network's type: a
  // rate of 0.1 becomes 10.
  ropeEncoderInverse_ = 1.0f / compute::astype(ropeEncoder_, Dtype::float32);
  ropeDecoderInverse_ = 1.0f / compute::astype(ropeDecoder_, Dtype::float32);

  for (int i = 0; i < encoderBlocks_; ++i) {
    for (const char* name : kEncoderFeedForwards) {
      const std::string prefix = "encoder.tf_block." + std::to_string(i) + "." + name;
      ffns_.emplace(prefix, WinogradFFN(w_, prefix, kernels_, dtype_));
    }
  }
  for (int j = 0; j < decoderBlocks_; ++j) {
    for (const char* name : kDecoderFeedForwards) {
      const std::string prefix = "decoder.tf_block." + std::to_string(j) + "." + name;
      ffns_.emplace(prefix, WinogradFFN(w_, prefix, kernels_, dtype_));
    }
  }
}

Array TFRestormer::layerNorm(const Array& x, const std::string& prefix) const {
  const Array& w = weight(prefix + ".weight");
  const Array& b = weight(prefix + ".bias");
  // A mismatch is reported as a model error before the kernel sees arrays of unequal width.
  if (w.size() != x.dim(-1) || b.size() != x.dim(-1)) throw VoiceError::modelUnexpectedBlockSizes();
  return kernels_->layerNorm(x, w, b);
}

// at() throws std::out_of_range for a prefix the constructor did not build.
const WinogradFFN& TFRestormer::ffn(const std::string& prefix) const { return ffns_.at(prefix); }

Array TFRestormer::binAttention(const Array& x, const std::string& prefix, const Array* memory,
                                const Array* residual, const std::string& normPrefix) const {
  // The voice:: qualifier selects the free function; the bare name would find this member instead.
  return voice::binAttention(w_, ekv_, x, prefix, memory, residual, normPrefix);
}

Array TFRestormer::frameAttention(const Array& x, const std::string& prefix, const Array& rope) const {
  return voice::frameAttention(w_, x, prefix, rope);
}

// The returned reference points into the cache and dies when the cache is emptied, so use it
// before asking for another table.
const Array& TFRestormer::positionalTable(int64_t bins, int64_t channels) {
  const std::string key = std::to_string(bins) + "." + std::to_string(channels);
  if (const auto it = waves_.find(key); it != waves_.end()) return it->second;
  const int64_t half = channels / 2;
  std::vector<float> values(static_cast<size_t>(bins * channels), 0.0f);
  for (int64_t i = 0; i < half; ++i) {
    // omega falls from 1 at i = 0 to 0.0001 at i = half - 1. Since half - 1 is a divisor, at least
    // 4 channels are needed. Sines fill the first half of a row and cosines the second; with an
    // odd channel count the last column stays 0.
    const double omega = std::exp(-9.210340371976184 / static_cast<double>(half - 1) * static_cast<double>(i));
    for (int64_t f = 0; f < bins; ++f) {
      values[f * channels + i] = static_cast<float>(std::sin(omega * static_cast<double>(f)));
      values[f * channels + half + i] = static_cast<float>(std::cos(omega * static_cast<double>(f)));
    }
  }
  Array table = compute::fromValues(values, {1, bins, 1, channels}, dtype_);
  if (waves_.size() >= kPositionalCache) waves_.clear();
  return waves_.emplace(key, std::move(table)).first->second;
}

int64_t TFRestormer::estimateBand(const Array& spectrum) {
  if (spectrum.ndim() != 4 || spectrum.dim(3) != 2) throw std::invalid_argument("estimateBand: spectrum must be [B, F, T, 2]");
  const int64_t bins = spectrum.dim(1);
  if (bins == 0 || spectrum.dim(0) == 0) return minF;
  // Averaging over the frames and then taking the largest over the batch leaves one value per bin,
  // so one band fits every spectrum in the batch.
  const std::vector<float> profile =
      compute::toFloats(compute::max(compute::mean(magnitude(spectrum), {2}), {0}));
  float peak = 0.0f, total = 0.0f;
  for (float v : profile) {
    if (v > peak) peak = v;
    total += v;
  }
  if (total / static_cast<float>(bins) == 0.0f) return minF;
  // A factor of 0.001 in magnitude is the 60 dB of bandDb.
  const float threshold = peak * 0.001f;
  for (int64_t k = bins - 1; k >= 0; --k) {
    // The scan runs from the top, so quiet gaps below the edge do not matter. If bin 299 is the
    // highest above the threshold the band is 300; if it is bin 99, the band is 161.
    if (profile[k] > threshold) return std::max(minF, std::min(bins, k + 1));
  }
  return minF;
}

Array TFRestormer::forward(const Array& spectrumIn, int64_t band, bool estimate, int64_t maxBins) {
  if (spectrumIn.ndim() != 4 || spectrumIn.dim(3) != 2) throw std::invalid_argument("forward: spectrum must be [B, F, T, 2]");
  Array x = compute::astype(spectrumIn, Dtype::float32);
  if (maxBins < x.dim(1)) x = compute::slice(x, 1, 0, maxBins);
  if (estimate) band = estimateBand(x);
  // A band of 50 on 481 bins is raised to 161, and one of 700 is cut to 481.
  const int64_t bins = std::min(std::max(band, minF), x.dim(1));
  if (bins < x.dim(1)) x = compute::slice(x, 1, 0, bins);
  const int64_t batch = x.dim(0), frames = x.dim(2);

  // Level normaliser: the mean magnitude of each spectrum.
  const Array scale = compute::reshape(compute::mean(magnitude(x), {1, 2}, true), {batch, 1, 1, 1}) + 1e-8f;
  // The division happens in float32 and only its result is narrowed, so very quiet or loud input
  // does not lose its range in float16. The 1e-8 in scale keeps silence from dividing by 0.
  const Array xn = compute::astype(x / scale, dtype_);

  Array h = compute::conv2d(xn, weight("input_embed.embed.weight")) + weight("input_embed.embed.bias");
  h = layerNorm(h, "input_embed.layernorm");
  const int64_t channels = h.dim(3);
  h = h + positionalTable(bins, channels);

  for (int i = 0; i < encoderBlocks_; ++i) {
    const std::string a = framePrefix("encoder", i), q = freqPrefix("encoder", i);
    Array s = perFrame(h);
    s = ffn(a + ".ffn_1")(s);
    s = binAttention(s, a + ".sa.block", nullptr, &s, a + ".sa.layer_norm");
    s = ffn(a + ".ffn_2")(s);
    h = fromPerFrame(s, batch, frames);
    // Bins already come before frames in h, so one sequence per bin needs no transpose.
    Array y = compute::reshape(h, {batch * bins, frames, channels});
    y = ffn(q + ".ffn_1")(y);
    y = frameAttention(y, q + ".sa", ropeEncoderInverse_);
    y = ffn(q + ".ffn_2")(y);
    h = compute::reshape(y, {batch, bins, frames, channels});
  }

  // Kept for the whole decoder: it is projected into the known bins and is also the memory of each
  // block's cross-attention.
  const Array m = layerNorm(h, "encoder.layer_norm");
  const Array& upWeight = weight("up.proj.weight");
  if (upWeight.ndim() != 2 || upWeight.dim(1) != channels) throw VoiceError::modelUnexpectedBlockSizes();
  Array u = compute::matmulAdd(weight("up.proj.bias"), m, compute::transpose(upWeight));
  const int64_t outBins = std::min(maxBins, maxF);
  const int64_t width = u.dim(3);
  if (outBins > bins) {
    const Array& tokens = weight("up.mask_token");
    if (tokens.ndim() != 4 || tokens.dim(0) != 1 || tokens.dim(1) < outBins - minF || tokens.dim(2) != 1 ||
        tokens.dim(3) != width) {
      throw VoiceError::modelUnexpectedBlockSizes();
    }
    // Token row 0 stands for bin 161. With 300 encoded bins and 961 output bins, rows 139 up to
    // 800 fill the remaining 661.
    const Array rows = compute::slice(tokens, 1, bins - minF, outBins - minF);
    u = compute::concatenate({u, compute::broadcastTo(rows, {batch, outBins - bins, frames, width})}, 1);
  }
  u = layerNorm(u, "up.layernorm");

  for (int j = 0; j < decoderBlocks_; ++j) {
    const std::string a = framePrefix("decoder", j), q = freqPrefix("decoder", j);
    Array s = perFrame(u);
    if (bins < outBins) {
      // The generated bins attend to the encoder's output; the known bins stay.
      const Array memory = perFrame(m);
      // Memory and queries are both grouped by frame, so a generated bin attends only to the
      // encoded bins of its own frame. Known bins go back in front to keep the bin order.
      const Array known = compute::slice(s, 1, 0, bins);
      Array generated = compute::slice(s, 1, bins, outBins);
      generated = binAttention(generated, a + ".ca.block", &memory, &generated, a + ".ca.layer_norm_q");
      s = compute::concatenate({known, generated}, 1);
    }
    s = binAttention(s, a + ".sa.block", nullptr, &s, a + ".sa.layer_norm");
    s = ffn(a + ".ffn")(s);
    u = fromPerFrame(s, batch, frames);
    Array y = compute::reshape(u, {batch * outBins, frames, width});
    y = ffn(q + ".ffn_1")(y);
    y = frameAttention(y, q + ".sa", ropeDecoderInverse_);
    y = ffn(q + ".ffn_2")(y);
    u = compute::reshape(y, {batch, outBins, frames, width});
  }

  const Array o = layerNorm(u, "decoder.layer_norm");
  // A magnitude head with one output broadcasts over the real and imaginary parts; with two, each
  // part gets its own.
  const Array a = compute::conv2d(o, weight("estimator.mag.out.0.weight")) + weight("estimator.mag.out.0.bias");
  const Array b = compute::conv2d(o, weight("estimator.phase.out.0.weight")) + weight("estimator.phase.out.0.bias");
  // Softplus of the magnitude head times the direction of the phase head.
  const Array y = compute::logaddexp(compute::zeros(a.shape(), a.dtype()), a) * compute::tanh(b);
  // The level returns in float32, after the cast, because the product may not fit float16.
  return compute::astype(y, Dtype::float32) * scale;
}

}  // namespace nrv::voice
