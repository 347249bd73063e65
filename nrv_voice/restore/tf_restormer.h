// The voice tool's restoration network: a time-frequency transformer that
// maps the model-STFT spectrogram of a stretch of the microphone take to the
// spectrogram of the restored voice.
//
// Only the bins up to the voice band (bin 161 at least) are encoded; the bins
// above it, up to bin 960 (24 kHz), start in the decoder from learned mask
// tokens and are filled by cross-attention to the encoded band. Encoder and
// decoder blocks alternate attention and feed-forward across the bins of each
// frame with attention and feed-forward across the frames of each bin.
//
// The weights come from one safetensors file. In float16 (the tool's mode)
// activations and weights are stored as float16 (a file of float32 arrays is
// rounded to float16 at load); float32 mode casts every float16 array to
// float32 and is used to rerun a piece that was not finite. The Winograd matrices and the
// rotation rates keep the precision the file gives them. Not safe for
// concurrent forward passes (the positional cache is unguarded).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/restore/attention.h"
#include "nrv_voice/restore/feed_forward.h"
#include "nrv_voice/restore/restorer.h"
#include "nrv_voice/restore/weights.h"

namespace nrv::voice {

class TFRestormer {
 public:
  static constexpr int heads = kAttentionHeads;
  static constexpr int64_t minF = 161;  // fewest input bins the network is given
  static constexpr int64_t maxF = 961;  // output bins, 0 Hz ... 24 kHz
  // The band edge lies where the level falls this far below the strongest bin.
  static constexpr float bandDb = 60.0f;
  static constexpr size_t kPositionalCache = 8;

  // Loads and checks a weights file. A file that cannot be read or parsed
  // gives the loader's std::runtime_error unchanged; a file without an array
  // the network needs gives VoiceError "model-invalid" (see the other
  // constructor). `precision`: Dtype::float16 or Dtype::float32 (see above).
  TFRestormer(const std::filesystem::path& file, compute::Dtype precision);

  // The same checks on arrays already in memory, in this order: "shared.Ekv1",
  // "encoder.rope.freqs", "decoder.rope.freqs", "input_embed.embed.weight"
  // (missing: "The voice model file is incomplete (<key>)."); the encoder and
  // decoder blocks, counted up to the first missing one ("The voice model
  // file has no blocks." for none, or for 64 in a row); the Winograd
  // matrices ("... incomplete (winograd6.AT)." or "... has the wrong Winograd
  // matrices."); every feed-forward block (incomplete, or "... has unexpected
  // block sizes."). Other arrays are first looked up by the forward pass,
  // which reports a missing one as incomplete too.
  TFRestormer(WeightMap weights, compute::Dtype precision);

  // spectrum: float32 [B, F0, T, 2] (real, imaginary) → the restored spectrum
  // [B, E, T, 2], float32, E = min(maxBins, 961). With `estimate` the band is
  // measured from the spectrum and `band` is ignored. Bins from the band up
  // start from the mask tokens.
  compute::Array forward(const compute::Array& spectrum, int64_t band, bool estimate, int64_t maxBins = maxF);

  // The voice band of a spectrum [B, F, T, 2] in bins: one past the highest bin
  // whose mean magnitude over the frames (largest over the batch) exceeds
  // 0.001 of the strongest bin's, clamped to 161 ... F; 161 for silence.
  static int64_t estimateBand(const compute::Array& spectrum);

  // The sinusoidal positional table for `bins` positions of `channels`
  // channels, [1, bins, 1, channels] in the network's type; built once per
  // pair and cached, the cache emptied before a ninth table is stored.
  const compute::Array& positionalTable(int64_t bins, int64_t channels);
  size_t cachedTables() const { return waves_.size(); }

  // The attention layers over this network's weights and shared projection.
  compute::Array binAttention(const compute::Array& x, const std::string& prefix,
                              const compute::Array* memory = nullptr, const compute::Array* residual = nullptr,
                              const std::string& normPrefix = "") const;
  compute::Array frameAttention(const compute::Array& x, const std::string& prefix,
                                const compute::Array& rope) const;

  int encoderBlocks() const { return encoderBlocks_; }
  int decoderBlocks() const { return decoderBlocks_; }
  compute::Dtype dtype() const { return dtype_; }

 private:
  const compute::Array& weight(const std::string& key) const { return requireWeight(w_, key); }
  compute::Array layerNorm(const compute::Array& x, const std::string& prefix) const;
  const WinogradFFN& ffn(const std::string& prefix) const;

  WeightMap w_;
  int encoderBlocks_ = 0;
  int decoderBlocks_ = 0;
  compute::Array ekv_;
  compute::Array ropeEncoder_;
  compute::Array ropeDecoder_;
  compute::Dtype dtype_ = compute::Dtype::float16;
  std::shared_ptr<const WinogradKernels> kernels_;
  std::map<std::string, WinogradFFN> ffns_;
  std::map<std::string, compute::Array> waves_;
  compute::Array ropeEncoderInverse_;
  compute::Array ropeDecoderInverse_;
};

// The restorer's view of the network: every piece asks for all 961 bins.
class TFRestormerNetwork final : public PieceNetwork {
 public:
  explicit TFRestormerNetwork(TFRestormer& model) : model_(model) {}
  compute::Array forward(const compute::Array& spectrum, int64_t band, bool estimate) override {
    return model_.forward(spectrum, band, estimate, TFRestormer::maxF);
  }
  int64_t estimateBand(const compute::Array& spectrum) override { return TFRestormer::estimateBand(spectrum); }

 private:
  TFRestormer& model_;
};

}  // namespace nrv::voice
