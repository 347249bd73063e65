/*
 * Checks the generator of random network weights from its arithmetic up to the command line tool.
 * The Winograd matrices are tested first, by their own error measure and against a directly
 * computed correlation. Then the generated arrays are checked for keys, shapes, types and count,
 * and for depending on the seed alone when the shape stays the same. Last, the tool is run as a
 * separate process and its file is read back through the safetensors loader.
 */
#include "nrv_voice/restore/test_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "nrv_voice/compute/safetensors.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using compute::Dtype;
using compute::Shape;

TEST(TestWeights, WinogradMatricesComputeTheCorrelation) {
  const WinogradMatrices m = winogradF67();
  // Six outputs of a 7-tap filter need 6 + 7 - 1 = 12 points, so the row-major matrices hold 6 ·
  // 12, 12 · 12 and 12 · 7 values. Asserted, because the loops below index them without checks.
  ASSERT_EQ(m.at.size(), 72u);
  ASSERT_EQ(m.bt.size(), 144u);
  ASSERT_EQ(m.g.size(), 84u);
  EXPECT_LT(winogradError(m, 1000, 7), 1e-4);
  // Matrices that are not a transform fail the same check.
  WinogradMatrices wrong = m;
  // One entry of row 0 moved by 0.01 must already show, which proves that the error measure can
  // fail at all.
  wrong.bt[5] += 0.01f;
  EXPECT_GT(winogradError(wrong), 1e-3);

  // A whole sequence in float32 tiles (6 outputs from 12 inputs, 3 zeros of
  // padding each side) against the direct padded correlation.
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  // Not a multiple of 6, so the last of the four tiles is partial: it yields only positions 18 and
  // 19.
  const int length = 20;
  std::vector<float> x(length), w(7);
  for (float& v : x) v = normal(rng);
  for (float& v : w) v = normal(rng);
  for (int t = 0; t * 6 < length; ++t) {
    float d[12], u[12], prod[12];
    for (int l = 0; l < 12; ++l) {
      // Tile t reads inputs 6t - 3 to 6t + 8, so neighbouring tiles overlap by 6 inputs. Tile 0
      // starts at -3 and tile 3 runs to 26; positions outside the sequence read as zero, which is
      // the padding.
      const int i = 6 * t - 3 + l;
      d[l] = i >= 0 && i < length ? x[i] : 0.0f;
    }
    for (int j = 0; j < 12; ++j) {
      float bd = 0, gw = 0;
      for (int l = 0; l < 12; ++l) bd += m.bt[j * 12 + l] * d[l];
      for (int k = 0; k < 7; ++k) gw += m.g[j * 7 + k] * w[k];
      u[j] = bd;
      // Input and filter meet only in this elementwise product: 12 multiplications for 6 outputs,
      // where the direct sum takes 42.
      prod[j] = gw * u[j];
    }
    for (int j = 0; j < 6 && 6 * t + j < length; ++j) {
      float y = 0, direct = 0;
      for (int p = 0; p < 12; ++p) y += m.at[j * 12 + p] * prod[p];
      for (int k = 0; k < 7; ++k) {
        // The filter is not flipped, as this is a correlation, and tap 3 sits on the output
        // position itself.
        const int i = 6 * t + j - 3 + k;
        if (i >= 0 && i < length) direct += w[k] * x[i];
      }
      EXPECT_NEAR(y, direct, 1e-4f * 7) << "position " << 6 * t + j;
    }
  }
}

TEST(TestWeights, EveryKeyWithItsShape) {
  // Channels, decoder channels and hidden size all differ, so an array built from the wrong one
  // shows in its shape. The cross-attention's kv weight, for example, is {48, 16}: twice the 24
  // decoder channels out of the 16 encoder channels.
  TestWeightsShape s;
  s.channels = 16;
  s.decoderChannels = 24;
  s.hidden = 32;
  s.projectedRows = 8;
  s.columns = 1000;
  s.encoderBlocks = 2;
  s.decoderBlocks = 1;
  s.magnitudeOutputs = 2;
  const auto w = makeTestWeights(s);
  const std::map<std::string, Shape> expected = {
      {"input_embed.embed.weight", {16, 3, 3, 2}},
      {"input_embed.layernorm.bias", {16}},
      {"encoder.rope.freqs", {2}},
      {"decoder.rope.freqs", {3}},
      {"shared.Ekv1", {8, 1000}},
      {"encoder.layer_norm.weight", {16}},
      {"up.proj.weight", {24, 16}},
      {"up.proj.bias", {24}},
      {"up.mask_token", {1, 800, 1, 24}},
      {"up.layernorm.weight", {24}},
      {"decoder.layer_norm.bias", {24}},
      {"estimator.mag.out.0.weight", {2, 3, 3, 24}},
      {"estimator.mag.out.0.bias", {2}},
      {"estimator.phase.out.0.weight", {2, 3, 3, 24}},
      {"estimator.phase.out.0.bias", {2}},
      {"winograd6.AT", {6, 12}},
      {"winograd6.BT", {12, 12}},
      {"winograd6.G", {12, 7}},
      {"encoder.tf_block.1.frame_wise_block.block.ffn_1.net1.weight", {64, 7, 16}},
      {"encoder.tf_block.1.frame_wise_block.block.ffn_2.net2.weight", {16, 7, 32}},
      {"encoder.tf_block.0.freq_wise_block.block.ffn_2.layernorm.weight", {16}},
      {"encoder.tf_block.0.frame_wise_block.block.sa.block.qkv.weight", {48, 16}},
      {"encoder.tf_block.0.freq_wise_block.block.sa.block.aggregate_heads.0.weight", {16, 16}},
      {"encoder.tf_block.1.freq_wise_block.block.sa.layer_norm.bias", {16}},
      {"decoder.tf_block.0.frame_wise_block.block.ffn.net1.bias", {64}},
      {"decoder.tf_block.0.freq_wise_block.block.ffn_1.net2.bias", {24}},
      {"decoder.tf_block.0.frame_wise_block.block.ca.layer_norm_q.weight", {24}},
      {"decoder.tf_block.0.frame_wise_block.block.ca.block.q.weight", {24, 24}},
      {"decoder.tf_block.0.frame_wise_block.block.ca.block.kv.weight", {48, 16}},
      {"decoder.tf_block.0.frame_wise_block.block.ca.block.aggregate_heads.0.weight", {24, 24}},
      {"decoder.tf_block.0.freq_wise_block.block.sa.block.qkv.weight", {72, 24}},
  };
  for (const auto& [key, shape] : expected) {
    // Asserted, so that a missing key is reported by name before at() is called on it.
    ASSERT_TRUE(w.count(key)) << key;
    EXPECT_EQ(w.at(key).shape(), shape) << key;
  }
  // Per encoder block: 4 feed-forward blocks of 6 arrays, 2 attentions of 4;
  // per decoder block: 3 of 6, 2 of 4 and the cross-attention's 5; 23 others.
  EXPECT_EQ(w.size(), 2 * 32 + 31 + 23u);
  // Blocks are numbered from 0, so two encoder blocks and one decoder block must leave these
  // indices unused.
  EXPECT_FALSE(w.count("encoder.tf_block.2.frame_wise_block.block.ffn_1.net1.weight"));
  EXPECT_FALSE(w.count("decoder.tf_block.1.frame_wise_block.block.ffn.net1.weight"));
  // The dtype was left at its default here: the weights come in float16, while the transform
  // matrices and rotary frequencies stay in float32.
  EXPECT_EQ(w.at("up.proj.weight").dtype(), Dtype::float16);
  EXPECT_EQ(w.at("winograd6.G").dtype(), Dtype::float32);
  EXPECT_EQ(w.at("encoder.rope.freqs").dtype(), Dtype::float32);
  EXPECT_EQ(compute::toFloats(w.at("decoder.rope.freqs"))[0], 1.0f);
}

TEST(TestWeights, SeedDecidesTheValues) {
  TestWeightsShape s;
  s.dtype = Dtype::float32;
  const auto a = makeTestWeights(s), b = makeTestWeights(s);
  s.seed = 2;
  const auto c = makeTestWeights(s);
  const auto& x = a.at("up.proj.weight");
  // Compared as bytes, so the same seed must repeat every value exactly, not just closely.
  EXPECT_EQ(std::memcmp(x.bytes(), b.at("up.proj.weight").bytes(), x.nbytes()), 0);
  EXPECT_NE(std::memcmp(x.bytes(), c.at("up.proj.weight").bytes(), x.nbytes()), 0);
  s.columns = 960;
  // A column count that the generator cannot use is refused with an exception rather than giving
  // arrays of another shape.
  EXPECT_THROW(makeTestWeights(s), std::invalid_argument);
}

TEST(TestWeights, ToolWritesALoadableFile) {
  nrv::test::TempDir dir;
  const std::string out = (dir.path() / "w.safetensors").string();
  const auto r = nrv::test::runProcess({std::string(NRV_TEST_BIN_DIR) + "/../tools/make_test_weights", "--out", out,
                                        "--channels", "32", "--dtype", "float32", "--seed", "3"},
                                       "");
  // Asserted with the tool's error output, since without a written file the load below has nothing
  // to read.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto w = compute::loadSafetensors(out);
  EXPECT_EQ(w.at("input_embed.embed.weight").shape(), (Shape{32, 3, 3, 2}));
  EXPECT_EQ(w.at("input_embed.embed.weight").dtype(), Dtype::float32);
  const auto bad = nrv::test::runProcess(
      {std::string(NRV_TEST_BIN_DIR) + "/../tools/make_test_weights", "--out", out, "--channels", "x"}, "");
  // A value that is not a number must end in status 1 and a message naming the option.
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--channels needs an integer"), std::string::npos);
}

}  // namespace
}  // namespace nrv::voice
