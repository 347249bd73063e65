// The restoration network: loading checks and messages, and the forward
// pass's band handling, mask tokens, positional cache and precision modes,
// on small random networks from the test-weights generator.
#include "nrv_voice/restore/tf_restormer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/test_weights.h"
#include "tests/nrv_voice/test_networks.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using compute::Array;
using compute::Dtype;
using test::TempDir;
using test::writeFile;

// Starts from the shared small shape and overrides only the block counts and the storage type, so
// all other sizes agree between tests.
WeightMap smallWeights(int encoderBlocks = 1, int decoderBlocks = 1, Dtype dtype = Dtype::float16) {
  TestWeightsShape shape = test::smallShape();
  shape.encoderBlocks = encoderBlocks;
  shape.decoderBlocks = decoderBlocks;
  shape.dtype = dtype;
  return makeTestWeights(shape);
}

// A spectrum [1, 961, frames, 2] of unit-scale noise up to `band` bins, silence above.
Array spectrum(int64_t frames, int64_t band, unsigned seed = 1) {
  // Starting from zeros is what makes the bins from `band` upward silent; the loop below fills
  // only the lower ones.
  std::vector<float> v(static_cast<size_t>(961 * frames * 2), 0.0f);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  // Values are laid out bin by bin, each bin holding frames * 2 floats. With 3 frames, bin 2
  // starts at index 12. The fixed seed makes equal arguments give equal spectra.
  for (int64_t k = 0; k < band; ++k) {
    for (int64_t i = 0; i < frames * 2; ++i) v[k * frames * 2 + i] = normal(rng);
  }
  return compute::fromValues(v, {1, 961, frames, 2});
}

// Builds the model and compares both the error code and the whole message. Only VoiceError is
// caught, so an exception of another type escapes and fails the test by itself.
void expectModelInvalid(const WeightMap& w, const std::string& message) {
  try {
    TFRestormer model(w, Dtype::float16);
    // ADD_FAILURE does not return, so a loop over several keys goes on to the next one.
    ADD_FAILURE() << "loaded; expected: " << message;
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::modelInvalid);
    EXPECT_EQ(e.message(), message);
  }
}

bool allFinite(const Array& a) {
  for (float v : compute::toFloats(a)) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

TEST(TFRestormerLoading, EachRequiredArrayIsNamedWhenMissing) {
  const WeightMap full = smallWeights();
  for (const char* key : {"shared.Ekv1", "encoder.rope.freqs", "decoder.rope.freqs", "input_embed.embed.weight",
                          "winograd6.AT", "winograd6.BT", "winograd6.G",
                          "encoder.tf_block.0.freq_wise_block.block.ffn_2.net2.bias"}) {
    // A fresh copy for each key keeps the erased array the only one missing, so the message has to
    // name exactly that key.
    WeightMap w = full;
    w.erase(key);
    expectModelInvalid(w, std::string("The voice model file is incomplete (") + key + ").");
  }
}

TEST(TFRestormerLoading, BlocksAreCountedUpToTheFirstGap) {
  WeightMap w = smallWeights(2, 3);
  EXPECT_EQ(TFRestormer(w, Dtype::float16).encoderBlocks(), 2);
  // Decoder blocks 0 and 2 without block 1: one block.
  for (auto it = w.begin(); it != w.end();) {
    // rfind with position 0 tests for a prefix. Erasing invalidates the iterator, so the loop
    // continues from the one erase returns.
    it = it->first.rfind("decoder.tf_block.1.", 0) == 0 ? w.erase(it) : std::next(it);
  }
  EXPECT_EQ(TFRestormer(w, Dtype::float16).decoderBlocks(), 1);

  WeightMap noEncoder = smallWeights();
  // One array of block 0 is enough to make the count zero, although the block's other arrays are
  // still there.
  noEncoder.erase("encoder.tf_block.0.frame_wise_block.block.ffn_1.net1.weight");
  expectModelInvalid(noEncoder, "The voice model file has no blocks.");
  WeightMap noDecoder = smallWeights();
  noDecoder.erase("decoder.tf_block.0.frame_wise_block.block.ffn.net1.weight");
  expectModelInvalid(noDecoder, "The voice model file has no blocks.");
  // Blocks 0 ... 63 all present.
  WeightMap all = smallWeights();
  for (int i = 1; i < 64; ++i) {
    // One array per block is enough for the block to be counted, and its shape does not matter
    // here. With block 0 from the small weights, indices 0 to 63 have no gap, which gives the same
    // message as having no blocks.
    all["encoder.tf_block." + std::to_string(i) + ".frame_wise_block.block.ffn_1.net1.weight"] = compute::zeros({8});
  }
  expectModelInvalid(all, "The voice model file has no blocks.");
}

TEST(TFRestormerLoading, WrongMatricesAndBlockSizes) {
  WeightMap w = smallWeights();
  // The key stays present, so this must fail on the matrix itself and not as an incomplete file.
  w["winograd6.G"] = compute::zeros({12, 6});
  expectModelInvalid(w, "The voice model file has the wrong Winograd matrices.");
  w = smallWeights();
  // Only this one length changes while the block's other arrays keep their sizes.
  w["decoder.tf_block.0.frame_wise_block.block.ffn.layernorm.weight"] = compute::zeros({6}, Dtype::float16);
  expectModelInvalid(w, "The voice model file has unexpected block sizes.");
}

TEST(TFRestormerLoading, UnreadableOrMalformedFileGivesTheLoaderError) {
  const TempDir dir;
  EXPECT_THROW(TFRestormer(dir.path() / "missing.safetensors", Dtype::float16), std::runtime_error);
  // A safetensors file opens with its header length as 8 little-endian bytes. Here that is 16,
  // matching the 10 characters and 6 spaces that follow, so the length is right and only the JSON
  // is broken. The explicit count of 8 keeps the zero bytes in the string.
  writeFile(dir.path() / "bad.safetensors", std::string("\x10\0\0\0\0\0\0\0", 8) + "{not json}      ");
  try {
    TFRestormer(dir.path() / "bad.safetensors", Dtype::float16);
    FAIL() << "loaded";
  } catch (const VoiceError&) {
    // This handler stands before the std::runtime_error one, so a VoiceError could not slip
    // through as its base class.
    FAIL() << "a file that cannot be parsed is not a voice error";
  } catch (const std::runtime_error&) {
  }
  // A good file loads.
  compute::saveSafetensors(dir.path() / "good.safetensors", smallWeights());
  EXPECT_EQ(TFRestormer(dir.path() / "good.safetensors", Dtype::float16).encoderBlocks(), 1);
}

TEST(TFRestormerForward, ShapeFinitenessAndPrecisionModes) {
  const WeightMap w = smallWeights(1, 1);
  // Both models share the same weights, so their outputs can differ only through the precision
  // mode.
  TFRestormer half(w, Dtype::float16), full(w, Dtype::float32);
  EXPECT_EQ(half.dtype(), Dtype::float16);
  EXPECT_EQ(full.dtype(), Dtype::float32);
  const Array x = spectrum(3, 300);
  const Array a = half.forward(x, 0, true), b = full.forward(x, 0, true);
  ASSERT_EQ(a.shape(), (compute::Shape{1, 961, 3, 2}));
  // The half-precision model still hands back float32.
  EXPECT_EQ(a.dtype(), Dtype::float32);
  ASSERT_TRUE(allFinite(a));
  const std::vector<float> ha = compute::toFloats(a), fb = compute::toFloats(b);
  double peak = 0, error = 0;
  for (size_t i = 0; i < ha.size(); ++i) {
    peak = std::max(peak, std::fabs(double(fb[i])));
    error = std::max(error, std::fabs(double(ha[i]) - fb[i]));
  }
  // The largest error is measured against the largest full-precision value, not value by value,
  // because a relative error would blow up wherever the output is close to zero.
  EXPECT_LT(error, 0.05 * peak);
  // Fewer output bins asked for.
  EXPECT_EQ(half.forward(x, 0, true, 500).shape(), (compute::Shape{1, 500, 3, 2}));
}

TEST(TFRestormerForward, AllZeroSpectrumIsTheResponseToZerosTimesTheFloor) {
  TFRestormer model(smallWeights(), Dtype::float32);
  const Array zero = compute::zeros({1, 961, 3, 2});
  // Silence has no band edge to find, so the estimate falls to its lower limit.
  EXPECT_EQ(TFRestormer::estimateBand(zero), 161);
  const std::vector<float> y = compute::toFloats(model.forward(zero, 0, true));
  float peak = 0;
  for (float v : y) {
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
  }
  // The lower bound shows that the network's response was not replaced by plain zeros, the upper
  // one that it was scaled down to almost nothing.
  EXPECT_GT(peak, 1e-10f);
  EXPECT_LT(peak, 1e-6f);
}

TEST(TFRestormerForward, BandIsClampedTo161AndToTheInput) {
  TFRestormer model(smallWeights(), Dtype::float32);
  const Array x = spectrum(2, 961, 3);
  // Exact equality is meant: a band of 100 has to run as 161, and 5000 as the 961 bins of the
  // input. The false argument makes the given band count instead of an estimate.
  EXPECT_EQ(compute::toFloats(model.forward(x, 100, false)), compute::toFloats(model.forward(x, 161, false)));
  EXPECT_EQ(compute::toFloats(model.forward(x, 5000, false)), compute::toFloats(model.forward(x, 961, false)));
}

TEST(TFRestormerForward, FullBandNeedsNoMaskTokensNorCrossAttention) {
  WeightMap w = smallWeights();
  for (auto it = w.begin(); it != w.end();) {
    // The constructor accepts weights without these arrays; their absence shows only in a forward
    // pass that needs them.
    const bool cross = it->first.find(".ca.") != std::string::npos || it->first == "up.mask_token";
    it = cross ? w.erase(it) : std::next(it);
  }
  TFRestormer model(w, Dtype::float32);
  EXPECT_TRUE(allFinite(model.forward(spectrum(3, 961), 961, false)));
  try {
    // A band of 400 leaves bins 400 to 960 to be filled, so the same model now looks for the mask
    // tokens.
    model.forward(spectrum(3, 961), 400, false);
    FAIL() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.message(), "The voice model file is incomplete (up.mask_token).");
  }
}

TEST(TFRestormerForward, Band400TakesMaskTokenRows239To799) {
  WeightMap w = smallWeights();
  std::vector<float> tokens = compute::toFloats(w["up.mask_token"]);
  const int64_t rows = w["up.mask_token"].dim(1), width = w["up.mask_token"].dim(3);
  for (int64_t r = 0; r < rows; ++r) {
    // Row r stands for bin r + 161, the lowest band being 161. Bins 400 to 960 therefore use rows
    // 239 to 799, which is 561 rows.
    if (r >= 239 && r <= 799) continue;
    // NaN spreads through arithmetic, so a finite output shows that none of these rows was used.
    for (int64_t c = 0; c < width; ++c) tokens[r * width + c] = std::numeric_limits<float>::quiet_NaN();
  }
  w["up.mask_token"] = compute::fromValues(tokens, {1, rows, 1, width}, Dtype::float16);
  TFRestormer model(w, Dtype::float16);
  const Array x = spectrum(3, 400);
  const std::vector<float> y = compute::toFloats(model.forward(x, 400, false));
  for (float v : y) ASSERT_TRUE(std::isfinite(v));
  // Row 239 is read: changing it changes the output.
  for (int64_t c = 0; c < width; ++c) tokens[239 * width + c] += 1.0f;
  w["up.mask_token"] = compute::fromValues(tokens, {1, rows, 1, width}, Dtype::float16);
  EXPECT_NE(compute::toFloats(TFRestormer(w, Dtype::float16).forward(x, 400, false)), y);
}

TEST(TFRestormerForward, MissingArrayAtRunTimeIsAnIncompleteModel) {
  WeightMap w = smallWeights();
  // Loading does not look for this array, so the error has to come from the forward pass.
  w.erase("decoder.tf_block.0.freq_wise_block.block.sa.block.qkv.weight");
  TFRestormer model(w, Dtype::float16);
  try {
    model.forward(spectrum(2, 200), 0, true);
    FAIL() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.message(),
              "The voice model file is incomplete (decoder.tf_block.0.freq_wise_block.block.sa.block.qkv.weight).");
  }
}

TEST(TFRestormerForward, Float32FileRunsWithFloat16Storage) {
  TFRestormer model(smallWeights(1, 1, Dtype::float32), Dtype::float16);
  EXPECT_EQ(model.dtype(), Dtype::float16);
  EXPECT_TRUE(allFinite(model.forward(spectrum(3, 500), 0, true)));
}

TEST(TFRestormerForward, NinthPositionalTableEmptiesTheCache) {
  TFRestormer model(smallWeights(), Dtype::float16);
  // Bins 161 to 168 make eight different tables, which fills the cache.
  for (int64_t bins = 161; bins < 169; ++bins) model.positionalTable(bins, 16);
  EXPECT_EQ(model.cachedTables(), 8u);
  model.positionalTable(161, 16);  // cached
  EXPECT_EQ(model.cachedTables(), 8u);
  // The ninth size drops all eight tables before its own is stored, so the count falls to 1.
  const std::vector<float> table = compute::toFloats(model.positionalTable(300, 5));
  EXPECT_EQ(model.cachedTables(), 1u);
  // h = 2 pairs: column 0 sin(f), column 2 cos(f), column 4 stays 0.
  EXPECT_NEAR(table[7 * 5 + 0], std::sin(7.0), 1e-3);
  // Row 7 of a table 5 wide starts at index 35. The first pair has frequency 1, so its angle at
  // row 7 is simply 7.
  EXPECT_NEAR(table[7 * 5 + 2], std::cos(7.0), 1e-3);
  EXPECT_EQ(table[7 * 5 + 4], 0.0f);
}

TEST(TFRestormerBand, EdgeWhereTheLevelFalls60dB) {
  EXPECT_EQ(TFRestormer::estimateBand(spectrum(4, 961)), 961);
  EXPECT_EQ(TFRestormer::estimateBand(spectrum(4, 400)), 400);
  EXPECT_EQ(TFRestormer::estimateBand(spectrum(4, 50)), 161);
  // The slice keeps bins 0 to 199, all of them noise, so the edge is the end of the input.
  EXPECT_EQ(TFRestormer::estimateBand(compute::slice(spectrum(4, 961), 1, 0, 200)), 200);
}

}  // namespace
}  // namespace nrv::voice
