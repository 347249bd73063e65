/*
 * Turns a 48 kHz mono take into speech probabilities per time window. SileroAnalyzer resamples
 * each fed buffer to 16 kHz, queues the result, hands whole 512-sample steps to SileroVad::process
 * and averages the returned probabilities over overlapping windows for the observer. The network's
 * matrix products go through one kernel, project, so the weights read by TensorFile are transposed
 * once at load into the layout it wants. LSTM state, sample context and resampler history carry
 * over between calls, so one object serves one take, fed in order and finished by
 * completeAnalysis.
 */
#include "nrv_voice/dsp/silero_vad.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace nrv::voice {
namespace {

// The model's layer sizes.
constexpr int kWindow = 256;          // STFT window, hop 128, 4 frames a step
constexpr int kFrames = 4;
// A real 256-sample window has 256 / 2 + 1 = 129 distinct frequency bins.
constexpr int kBins = 129;
constexpr int kStftRows = 2 * kBins;  // real parts, then imaginary parts
constexpr int kStftLanes = 272;       // kStftRows rounded up to whole blocks
constexpr int kHidden = 128;
constexpr int kGates = 4 * kHidden;   // input, forget, cell, output
// 64 + 512 + 64 = 640 samples, exactly where the fourth STFT frame ends: 3 * 128 + 256.
constexpr int kPadded = SileroVad::kContext + SileroVad::kStep + SileroVad::kContext;
// Steps whose convolutions are computed together.
constexpr size_t kBatch = 32;

// Eight floats at any address (the weights' rows are not 32-byte aligned).
typedef float v8 __attribute__((vector_size(32), aligned(4), may_alias));
constexpr int kBlock = 16;  // output lanes per kernel pass: two v8

#define NRV_LOAD(p) (*reinterpret_cast<const v8*>(p))
#define NRV_STORE(p, v) (*reinterpret_cast<v8*>(p) = (v))

// out[n][m] = sum over k of w[k][m] * cols[n][k], for n < count and m < lanes
// (a multiple of 16). Every output sums its products in the order of k, the
// same whether its column comes in a group of four or alone, so a step's
// numbers never depend on the batch it was computed in.
__attribute__((target_clones("avx2", "default"))) void project(const float* w, int depth, int lanes,
                                                               const float* cols, size_t colStride,
                                                               size_t count, float* out) {
  size_t n = 0;
  // Four columns share each load of a weight row, which saves most of the memory traffic of doing
  // them one by one.
  for (; n + 4 <= count; n += 4) {
    const float* c0 = cols + n * colStride;
    const float* c1 = c0 + colStride;
    const float* c2 = c1 + colStride;
    const float* c3 = c2 + colStride;
    for (int m = 0; m < lanes; m += kBlock) {
      v8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
      for (int k = 0; k < depth; ++k) {
        const v8 lo = NRV_LOAD(w + static_cast<size_t>(k) * lanes + m);
        const v8 hi = NRV_LOAD(w + static_cast<size_t>(k) * lanes + m + 8);
        a0 += lo * c0[k];
        b0 += hi * c0[k];
        a1 += lo * c1[k];
        b1 += hi * c1[k];
        a2 += lo * c2[k];
        b2 += hi * c2[k];
        a3 += lo * c3[k];
        b3 += hi * c3[k];
      }
      // Outputs are packed `lanes` apart whatever colStride is. They are written while later
      // blocks still have to read the same columns, so `out` must not overlap `w` or `cols`.
      float* o = out + n * lanes + m;
      NRV_STORE(o, a0);
      NRV_STORE(o + 8, b0);
      NRV_STORE(o + lanes, a1);
      NRV_STORE(o + lanes + 8, b1);
      NRV_STORE(o + 2 * lanes, a2);
      NRV_STORE(o + 2 * lanes + 8, b2);
      NRV_STORE(o + 3 * lanes, a3);
      NRV_STORE(o + 3 * lanes + 8, b3);
    }
  }
  // The last one to three columns, and the whole job when count is 1, as for the LSTM's hidden
  // state.
  for (; n < count; ++n) {
    const float* c0 = cols + n * colStride;
    for (int m = 0; m < lanes; m += kBlock) {
      v8 a0 = {}, b0 = {};
      for (int k = 0; k < depth; ++k) {
        a0 += NRV_LOAD(w + static_cast<size_t>(k) * lanes + m) * c0[k];
        b0 += NRV_LOAD(w + static_cast<size_t>(k) * lanes + m + 8) * c0[k];
      }
      NRV_STORE(out + n * lanes + m, a0);
      NRV_STORE(out + n * lanes + m + 8, b0);
    }
  }
}

// For very negative x the exponential overflows to infinity and the quotient becomes 0, not NaN.
inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Worded to fit both the message for a missing file and, followed by "again", the one for a
// damaged file.
std::string installHint() { return "run scripts/setup.sh to install it"; }

[[noreturn]] void damaged(const std::filesystem::path& file, const std::string& why) {
  throw std::runtime_error("The speech model file " + file.string() + " is damaged (" + why +
                           "); delete it and " + installHint() + " again.");
}

// The float32 tensors of a safetensors file, by name.
class TensorFile {
 public:
  // Reads the whole file into memory and checks its frame: an 8-byte header length, the JSON
  // header, then the raw tensor data. The tensors themselves are checked in get.
  explicit TensorFile(const std::filesystem::path& file) : file_(file) {
    std::error_code ec;
    // With the error code overload a failed status query counts as a missing file instead of
    // throwing a different exception.
    if (!std::filesystem::is_regular_file(file, ec)) {
      throw std::runtime_error("The speech model file " + file.string() + " is missing; " + installHint() +
                               ".");
    }
    std::ifstream in(file, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) damaged(file, "unreadable");
    uint64_t headerSize = 0;
    if (bytes_.size() < 8) damaged(file, "too short");
    // The length is little-endian, so the bytes are taken from the last to the first: 10 01 00 ...
    // (hex) gives 0x0110 = 272. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended.
    for (int i = 7; i >= 0; --i) headerSize = headerSize << 8 | static_cast<unsigned char>(bytes_[i]);
    // Subtracting from the size, known to be at least 8 here, cannot wrap, while adding 8 to a
    // huge headerSize could.
    if (headerSize > bytes_.size() - 8) damaged(file, "header past the end");
    // The last argument turns exceptions off: malformed text yields a discarded value, which the
    // object check below rejects.
    header_ = nlohmann::json::parse(bytes_.begin() + 8, bytes_.begin() + 8 + static_cast<long>(headerSize),
                                    nullptr, false);
    if (!header_.is_object()) damaged(file, "header is not JSON");
    // The header's data_offsets count from this position, not from the start of the file.
    data_ = 8 + headerSize;
  }

  // The tensor's values in stored (row-major) order; its shape must be `shape`.
  std::vector<float> get(const std::string& name, const std::vector<int64_t>& shape) const {
    const auto entry = header_.find(name);
    if (entry == header_.end() || !entry->is_object()) damaged(file_, "no tensor " + name);
    const auto& e = *entry;
    // The order matters: operator[] on a const JSON object requires the key to exist, so each
    // contains comes before the access. The shapes compare by value although parsed numbers are
    // unsigned and those of `shape` are signed.
    if (e.value("dtype", "") != "F32" || !e.contains("shape") || e["shape"] != nlohmann::json(shape) ||
        !e.contains("data_offsets") || !e["data_offsets"].is_array() || e["data_offsets"].size() != 2 ||
        !e["data_offsets"][0].is_number_unsigned() || !e["data_offsets"][1].is_number_unsigned()) {
      damaged(file_, "unexpected tensor " + name);
    }
    size_t count = 1;
    for (int64_t d : shape) count *= static_cast<size_t>(d);
    const uint64_t begin = e["data_offsets"][0], end = e["data_offsets"][1];
    // Ruling out end < begin first keeps the subtraction from wrapping, and with begin <= end only
    // `end` needs a bounds check. A bias of shape {512} must span 2048 bytes.
    if (end < begin || end - begin != count * 4 || end > bytes_.size() - data_) {
      damaged(file_, "tensor " + name + " out of place");
    }
    std::vector<float> values(count);
    // Copied rather than read in place because the data may start at an address that is not
    // aligned for floats.
    std::memcpy(values.data(), bytes_.data() + data_ + begin, count * 4);
    // A single NaN weight could spread through the LSTM state into every later probability, so it
    // is refused at load.
    for (float v : values) {
      if (!std::isfinite(v)) damaged(file_, "tensor " + name + " is not finite");
    }
    return values;
  }

 private:
  std::filesystem::path file_;
  std::string bytes_;
  nlohmann::json header_;
  uint64_t data_ = 0;
};

// A convolution's weights (out, in, 3) laid out as the projection expects:
// row (c * 3 + k), one lane per output channel.
std::vector<float> convRows(const std::vector<float>& w, int outputs, int inputs) {
  std::vector<float> rows(static_cast<size_t>(inputs) * 3 * outputs);
  for (int o = 0; o < outputs; ++o) {
    // With 128 outputs and 129 inputs, the weight of output 2, input 5, tap 1 has r = 16 and moves
    // from w[2 * 387 + 16] to rows[16 * 128 + 2].
    for (int r = 0; r < inputs * 3; ++r) rows[static_cast<size_t>(r) * outputs + o] = w[o * inputs * 3 + r];
  }
  return rows;
}

}  // namespace

// The matrices are stored transposed from the file: one row per input value, one lane per output,
// as project reads them. The biases and `out` keep the file's order.
struct SileroVad::Weights {
  std::vector<float> stft;  // kWindow rows of kStftLanes
  std::vector<float> conv[4];
  std::vector<float> convBias[4];
  std::vector<float> inputGates;   // kHidden rows of kGates
  std::vector<float> hiddenGates;  // kHidden rows of kGates
  std::vector<float> gateBias;     // both LSTM biases, summed
  std::vector<float> out;
  float outBias = 0;
};

namespace {
constexpr int kConvIn[4] = {kBins, 128, 64, 64};
// Each count is the next layer's input count, and the last one feeds the LSTM, so it must equal
// kHidden. All are multiples of 16, as project requires.
constexpr int kConvOut[4] = {128, 64, 64, 128};
}  // namespace

// The state vectors start as zeros, so the first step sees silence as its context. The tensor file
// is only needed during construction, since get returns copies.
SileroVad::SileroVad(const std::filesystem::path& modelFile)
    : weights_(std::make_unique<Weights>()), h_(kHidden), c_(kHidden), context_(kContext) {
  const TensorFile file(modelFile);
  Weights& w = *weights_;

  const std::vector<float> basis = file.get("stft.forward_basis_buffer", {kStftRows, 1, kWindow});
  // Lanes 258 to 271 stay zero; they only fill up the last block, and the magnitude loop does not
  // read them.
  w.stft.assign(static_cast<size_t>(kWindow) * kStftLanes, 0.0f);
  for (int o = 0; o < kStftRows; ++o) {
    for (int k = 0; k < kWindow; ++k) w.stft[static_cast<size_t>(k) * kStftLanes + o] = basis[o * kWindow + k];
  }
  for (int i = 0; i < 4; ++i) {
    const std::string name = "encoder." + std::to_string(i) + ".reparam_conv.";
    w.conv[i] = convRows(file.get(name + "weight", {kConvOut[i], kConvIn[i], 3}), kConvOut[i], kConvIn[i]);
    w.convBias[i] = file.get(name + "bias", {kConvOut[i]});
  }
  const std::vector<float> ih = file.get("decoder.rnn.weight_ih", {kGates, kHidden});
  const std::vector<float> hh = file.get("decoder.rnn.weight_hh", {kGates, kHidden});
  w.inputGates.resize(ih.size());
  w.hiddenGates.resize(hh.size());
  // The file stores one row per gate output; here each row belongs to one input value and holds
  // its weight for all 512 gate outputs.
  for (int g = 0; g < kGates; ++g) {
    for (int k = 0; k < kHidden; ++k) {
      w.inputGates[static_cast<size_t>(k) * kGates + g] = ih[g * kHidden + k];
      w.hiddenGates[static_cast<size_t>(k) * kGates + g] = hh[g * kHidden + k];
    }
  }
  const std::vector<float> bih = file.get("decoder.rnn.bias_ih", {kGates});
  const std::vector<float> bhh = file.get("decoder.rnn.bias_hh", {kGates});
  w.gateBias.resize(kGates);
  for (int g = 0; g < kGates; ++g) w.gateBias[g] = bih[g] + bhh[g];
  w.out = file.get("decoder.decoder.2.weight", {1, kHidden, 1});
  w.outBias = file.get("decoder.decoder.2.bias", {1})[0];
}

SileroVad::~SileroVad() = default;

// `samples` must hold steps * 512 values and `probabilities` have room for `steps`. Work that
// depends only on the samples is done for up to 32 steps at once, while the LSTM goes step by
// step. The call changes h_, c_ and context_, so calls on one object must not overlap.
void SileroVad::process(const float* samples, size_t steps, float* probabilities) {
  const Weights& w = *weights_;
  // Scratch for one batch: each buffer holds its rows for every step.
  std::vector<float> padded(kBatch * kPadded);
  std::vector<float> spectrum(kBatch * kFrames * kStftLanes);
  // Sized for the first convolution, 4 rows of 387 values a step. The later ones need 2 rows of
  // 384, then 1 of 192 twice, and overwrite it, so each im2col must be followed by its project
  // before the next.
  std::vector<float> cols(kBatch * kFrames * kBins * 3);
  std::vector<float> mags(kBatch * kFrames * kBins);
  std::vector<float> y0(kBatch * kFrames * 128), y1(kBatch * 2 * 64), y2(kBatch * 64), y3(kBatch * 128);
  std::vector<float> inputGates(kBatch * kGates), gates(kGates);

  // Fills the rows of a kernel-3, pad-1 convolution: output t of step b reads
  // input positions stride * t - 1 ... stride * t + 1 of that step.
  auto im2col = [&](const float* in, int inLength, int channels, int stride, int outLength, size_t batch) {
    const int depth = channels * 3;
    for (size_t b = 0; b < batch; ++b) {
      for (int t = 0; t < outLength; ++t) {
        float* row = cols.data() + (b * outLength + t) * depth;
        for (int k = 0; k < 3; ++k) {
          // With stride 2, t = 0 reads positions -1, 0, 1 and t = 1 reads 1, 2, 3. Positions
          // outside the step's own rows count as zero, so neighbouring steps in the batch never
          // mix.
          const int p = stride * t - 1 + k;
          const float* src = (p >= 0 && p < inLength) ? in + (b * inLength + p) * channels : nullptr;
          // The index c * 3 + k must match the row order that convRows gives the weights.
          for (int c = 0; c < channels; ++c) row[c * 3 + k] = src ? src[c] : 0.0f;
        }
      }
    }
  };
  auto biasRelu = [](float* y, const std::vector<float>& bias, size_t rows) {
    const size_t width = bias.size();
    for (size_t r = 0; r < rows; ++r) {
      for (size_t o = 0; o < width; ++o) y[r * width + o] = std::max(y[r * width + o] + bias[o], 0.0f);
    }
  };

  for (size_t done = 0; done < steps;) {
    const size_t batch = std::min(kBatch, steps - done);
    for (size_t b = 0; b < batch; ++b) {
      float* p = padded.data() + b * kPadded;
      // context_ still holds the tail of the previous step here, so this copy must come before
      // context_ is refilled below.
      std::copy(context_.begin(), context_.end(), p);
      const float* step = samples + (done + b) * kStep;
      std::copy(step, step + kStep, p + kContext);
      // Reflection of the last samples (without repeating the edge) completes
      // the last STFT frame.
      constexpr int n = kContext + kStep;
      // n is 576, so p[576] takes p[574] and p[639] takes p[511]; the edge sample p[575] is not
      // repeated.
      for (int i = 0; i < kContext; ++i) p[n + i] = p[n - 2 - i];
      // The next step gets the real last 64 samples, not the reflected ones.
      std::copy(step + kStep - kContext, step + kStep, context_.begin());
      // The frames of one step overlap: hop 128 within its padded buffer.
      project(w.stft.data(), kWindow, kStftLanes, p, 128, kFrames,
              spectrum.data() + b * kFrames * kStftLanes);
    }
    for (size_t f = 0; f < batch * kFrames; ++f) {
      const float* s = spectrum.data() + f * kStftLanes;
      // The real part of bin k is in lane k and the imaginary part in lane 129 + k.
      for (int k = 0; k < kBins; ++k) mags[f * kBins + k] = std::sqrt(s[k] * s[k] + s[kBins + k] * s[kBins + k]);
    }
    // Through the four convolutions the time length goes 4, 4, 2, 1, 1 and the channels 129, 128,
    // 64, 64, 128, leaving one vector of 128 values per step for the LSTM.
    im2col(mags.data(), kFrames, kBins, 1, kFrames, batch);
    project(w.conv[0].data(), kBins * 3, 128, cols.data(), kBins * 3, batch * kFrames, y0.data());
    biasRelu(y0.data(), w.convBias[0], batch * kFrames);
    im2col(y0.data(), kFrames, 128, 2, 2, batch);
    project(w.conv[1].data(), 128 * 3, 64, cols.data(), 128 * 3, batch * 2, y1.data());
    biasRelu(y1.data(), w.convBias[1], batch * 2);
    im2col(y1.data(), 2, 64, 2, 1, batch);
    project(w.conv[2].data(), 64 * 3, 64, cols.data(), 64 * 3, batch, y2.data());
    biasRelu(y2.data(), w.convBias[2], batch);
    im2col(y2.data(), 1, 64, 1, 1, batch);
    project(w.conv[3].data(), 64 * 3, 128, cols.data(), 64 * 3, batch, y3.data());
    biasRelu(y3.data(), w.convBias[3], batch);
    // The input's share of the gates does not depend on the LSTM state, so it can be computed for
    // the whole batch ahead of the sequential loop.
    project(w.inputGates.data(), kHidden, kGates, y3.data(), kHidden, batch, inputGates.data());

    // The LSTM cell runs step after step.
    for (size_t b = 0; b < batch; ++b) {
      // Computed from the previous step's h_ before the loop below overwrites it; `gates` then
      // holds all that is needed of the old state, so h_ can be updated in place.
      project(w.hiddenGates.data(), kHidden, kGates, h_.data(), kHidden, 1, gates.data());
      const float* in = inputGates.data() + b * kGates;
      float out = 0.0f;
      for (int j = 0; j < kHidden; ++j) {
        const float i = sigmoid(in[j] + gates[j] + w.gateBias[j]);
        const float f = sigmoid(in[kHidden + j] + gates[kHidden + j] + w.gateBias[kHidden + j]);
        const float g = std::tanh(in[2 * kHidden + j] + gates[2 * kHidden + j] + w.gateBias[2 * kHidden + j]);
        const float o = sigmoid(in[3 * kHidden + j] + gates[3 * kHidden + j] + w.gateBias[3 * kHidden + j]);
        // The right side uses the old cell value, and h_ on the next line needs the new one, so
        // these two lines must stay in this order.
        c_[j] = f * c_[j] + i * g;
        h_[j] = o * std::tanh(c_[j]);
      }
      // The output layer sees the hidden state through a ReLU, and being a 1x1 convolution over a
      // single position it is a plain dot product.
      for (int j = 0; j < kHidden; ++j) out += w.out[j] * std::max(h_[j], 0.0f);
      probabilities[done + b] = sigmoid(out + w.outBias);
    }
    done += batch;
  }
}

namespace {

// The analyzer: resampling, model steps and result windows.
class SileroAnalyzer final : public StreamAnalyzer {
 public:
  // vad_ is built first, so a missing or damaged model throws before the resampler is allocated.
  SileroAnalyzer(const std::filesystem::path& modelFile, ResultsObserver& observer)
      : vad_(modelFile), observer_(observer) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLT, SileroVad::kSampleRate, &mono, AV_SAMPLE_FMT_FLT,
                            48000, 0, nullptr) < 0 ||
        swr_init(swr_) < 0) {
      // The destructor does not run when the constructor throws, so the context has to be freed
      // here.
      swr_free(&swr_);
      throw std::runtime_error("The audio resampler for the speech model could not be set up.");
    }
  }
  ~SileroAnalyzer() override { swr_free(&swr_); }

  void analyze(std::span<const float> buffer, int64_t framePosition) override {
    if (failed_ || buffer.empty()) return;
    // A sample that is not finite would poison the model's state for the rest
    // of the take; it counts as silence.
    input_.assign(buffer.begin(), buffer.end());
    for (float& s : input_) {
      if (!std::isfinite(s)) s = 0.0f;
    }
    // Taken from the caller's position, and used at the end to decide which windows start inside
    // the take. The resampler sees no positions, so buffers must follow each other without gaps.
    fed_ = framePosition + static_cast<int64_t>(buffer.size());
    resample(input_.data(), static_cast<int>(input_.size()));
    runSteps();
    reportWindows(false);
  }

  void completeAnalysis() override {
    if (failed_) return;
    // A null input flushes the samples the resampler still holds back for its filter.
    resample(nullptr, 0);
    if (failed_) return;
    if (pending_.size() % SileroVad::kStep != 0) {
      // 300 leftover samples grow to 512; a whole number of steps is left alone, so no step of
      // pure padding is added.
      pending_.resize((pending_.size() / SileroVad::kStep + 1) * SileroVad::kStep, 0.0f);
    }
    runSteps();
    reportWindows(true);
  }

 private:
  void resample(const float* in, int count) {
    for (;;) {
      // An upper bound that includes samples buffered inside the resampler; pending_ grows by it
      // and is cut back to what was really written.
      const int room = swr_get_out_samples(swr_, count);
      if (room < 0) return fail();
      const size_t old = pending_.size();
      pending_.resize(old + static_cast<size_t>(room));
      uint8_t* out = reinterpret_cast<uint8_t*>(pending_.data() + old);
      const uint8_t* src = reinterpret_cast<const uint8_t*>(in);
      const int got = swr_convert(swr_, &out, room, in ? &src : nullptr, count);
      if (got < 0) {
        pending_.resize(old);
        return fail();
      }
      pending_.resize(old + static_cast<size_t>(got));
      // A flush may need more than one call; fed input is taken whole at once.
      if (in != nullptr || got == 0) return;
    }
  }

  // Both public methods return early once failed_ is set, so the observer hears of a failure only
  // once.
  void fail() {
    failed_ = true;
    observer_.didFail("The audio could not be resampled for the speech model.");
  }

  // Leaves fewer than 512 samples in pending_ for the next call. Afterwards probabilities_ again
  // holds exactly steps_ - base_ values.
  void runSteps() {
    const size_t steps = pending_.size() / SileroVad::kStep;
    if (steps == 0) return;
    const size_t old = probabilities_.size();
    probabilities_.resize(old + steps);
    vad_.process(pending_.data(), steps, probabilities_.data() + old);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(steps * SileroVad::kStep));
    steps_ += static_cast<int64_t>(steps);
  }

  // Window w covers 16 kHz samples 3900 w ... 3900 w + 15600; its steps are
  // the ones lying wholly inside it.
  static int64_t firstStep(int64_t w) {
    // Rounded up, so that the step starts inside the window: for w = 1, 3900 / 512 gives step 8,
    // which starts at sample 4096.
    return (kClassifierHopFrames / 3 * w + SileroVad::kStep - 1) / SileroVad::kStep;
  }
  static int64_t endStep(int64_t w) {
    // Exclusive and rounded down: for w = 1, 19500 / 512 gives 38, so the last step is 37, ending
    // at sample 19456. Window 1 thus averages 30 steps, 8 to 37.
    return (kClassifierHopFrames / 3 * w + kClassifierWindowFrames / 3) / SileroVad::kStep;
  }

  // Reports windows in order from window_, which persists between calls, so none is reported
  // twice. Before the end it stops at the first window whose last step has not run.
  void reportWindows(bool final) {
    for (;; ++window_) {
      int64_t lo = firstStep(window_), hi = endStep(window_);
      if (!final && hi > steps_) break;
      if (final) {
        if (window_ * kClassifierHopFrames >= fed_) break;
        hi = std::min(hi, steps_);
        // A window may start so late that no whole step lies in it; it then takes the last step
        // run. A take of 12000 samples gives about 4000 at 16 kHz, so 8 steps; window 1 starts at
        // 11700 with lo = hi = 8 and uses step 7.
        if (lo >= hi) lo = std::max<int64_t>(hi - 1, 0);
      }
      double sum = 0;
      for (int64_t j = lo; j < hi; ++j) sum += probabilities_[static_cast<size_t>(j - base_)];
      // The range is empty only if no step has run at all; the window then reports 0.
      const double mean = hi > lo ? sum / static_cast<double>(hi - lo) : 0.0;
      observer_.didProduceResult(
          {static_cast<double>(window_ * kClassifierHopFrames) / 48000.0,
           static_cast<double>(kClassifierWindowFrames) / 48000.0, {{"speech", mean}}});
    }
    // Steps before the next window are never needed again.
    const int64_t keepFrom = firstStep(window_);
    // Erasing from the front moves the remaining values, so it waits until more than 4096 steps,
    // about 131 s at 32 ms each, can go.
    if (keepFrom - base_ > 4096) {
      probabilities_.erase(probabilities_.begin(), probabilities_.begin() + (keepFrom - base_));
      // base_ must move together with the erase, or the index j - base_ would point at the wrong
      // steps.
      base_ = keepFrom;
    }
  }

  SileroVad vad_;
  // Held by reference, so the observer must outlive the analyzer.
  ResultsObserver& observer_;
  SwrContext* swr_ = nullptr;
  std::vector<float> input_;
  std::vector<float> pending_;        // resampled, not yet stepped
  std::vector<float> probabilities_;  // of steps base_ onward
  int64_t base_ = 0;
  int64_t steps_ = 0;
  int64_t window_ = 0;  // the next window to report
  int64_t fed_ = 0;     // 48 kHz samples fed
  bool failed_ = false;
};

}  // namespace

// Exceptions from loading the model or setting up the resampler reach the caller; later resampling
// failures go to the observer's didFail instead.
std::unique_ptr<StreamAnalyzer> makeSileroAnalyzer(const std::filesystem::path& modelFile,
                                                   ResultsObserver& observer) {
  return std::make_unique<SileroAnalyzer>(modelFile, observer);
}

}  // namespace nrv::voice
