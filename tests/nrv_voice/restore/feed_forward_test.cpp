// The Winograd feed-forward block against its plain formula, the widths the
// blocks accept, and the layer norm.
#include "nrv_voice/restore/feed_forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "nrv_voice/compute/internal.h"
#include "nrv_voice/compute/vector_kernels.h"
#include "tests/nrv_voice/restore/model_fixtures.h"

namespace nrv::voice {
namespace {

using namespace nrv::test;

// One set of kernels serves blocks of different widths, because it depends on the matrices and the
// data type alone; a test builds it once and hands it to each block.
std::shared_ptr<const WinogradKernels> kernelsFor(Dtype type) {
  const Matrices m = winogradMatrices();
  return std::make_shared<const WinogradKernels>(m.at, m.bt, m.g, type);
}

// Largest difference from the reference, relative to the largest change the
// block makes to its input.
double relativeError(const Array& x, const Array& got, const std::vector<double>& want) {
  // The block adds a residual to its input, so an error measured against the output would look
  // smaller than it is. With an input near 2, a largest change of 0.1 and an error of 0.004, this
  // returns 0.04 rather than 0.002. The reference has to differ from the input somewhere, or the
  // division is 0 / 0.
  const std::vector<float> xs = compute::toFloats(x), gs = compute::toFloats(got);
  double scale = 0, error = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::fabs(want[i] - xs[i]));
    error = std::max(error, std::fabs(gs[i] - want[i]));
  }
  return error / scale;
}

struct Case {
  int64_t n, length, c, h;
};

using compute::detail::VectorLevel;

// The plain loops and each level of vector kernels the CPU runs.
class FeedForwardTest : public ::testing::TestWithParam<VectorLevel> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the level is not set and the test body does not run. The
    // comparison relies on the enumerators being ordered from the plain loops to the widest
    // vectors.
    if (GetParam() > compute::detail::cpuVectorLevel()) GTEST_SKIP() << "this CPU lacks the instruction set";
    compute::detail::setVectorLevel(GetParam());
  }
  // The level outlives the test object, so it goes back to the best one for this CPU. TearDown
  // also runs after a skip.
  void TearDown() override { compute::detail::setVectorLevel(compute::detail::cpuVectorLevel()); }
};

INSTANTIATE_TEST_SUITE_P(Kernels, FeedForwardTest,
                         ::testing::Values(VectorLevel::plain, VectorLevel::avx2, VectorLevel::avx512),
                         [](const auto& info) {
                           // The returned text ends the test's name, as in
                           // Kernels/FeedForwardTest.LayerNormRoundsOnce/avx2.
                           return info.param == VectorLevel::plain  ? "plain"
                                  : info.param == VectorLevel::avx2 ? "avx2"
                                                                    : "avx512";
                         });

TEST_P(FeedForwardTest, EqualsTheConvolutionFormula) {
  // One F(6, 7) step yields 6 outputs, so the lengths lie below, on and just past multiples of 6:
  // 5, 6, 7, then 12 and 13, and 193 = 32 * 6 + 1. Both widths are multiples of 4 in each row, up
  // to 256 channels.
  const Case cases[] = {
      {3, 1, 4, 4},   {2, 5, 64, 32}, {2, 6, 4, 12},  {30, 7, 64, 16},  {2, 12, 256, 8},
      {20, 13, 4, 8}, {1, 300, 64, 128}, {1, 193, 256, 32}, {3, 150, 4, 4},    {7, 200, 8, 8},
  };
  for (Dtype type : {Dtype::float32, Dtype::float16}) {
    const auto kernels = kernelsFor(type);
    // A block uses seeds seed to seed + 5 and its input seed + 9, so the step of 20 keeps the
    // random streams apart: 10 to 15 and 19, then 30 to 35 and 39. Restarting at 10 gives both
    // types the same draws before rounding.
    unsigned seed = 10;
    for (const Case& k : cases) {
      WeightMap w;
      addFeedForward(w, "block", k.c, k.h, seed, type);
      const WinogradFFN ffn(w, "block", kernels, type);
      const Array x = randomArray({k.n, k.length, k.c}, seed + 9, 2.0f, type);
      const Array got = ffn(x);
      ASSERT_EQ(got.shape(), x.shape());
      ASSERT_EQ(got.dtype(), type);
      // Float32: the F(6, 7) transform amplifies rounding about a hundredfold
      // (measured up to 2e-5). Float16 rounds the normalised input, both
      // transforms, both channel mixes and the gate (measured up to 0.04).
      const double tolerance = type == Dtype::float32 ? 1e-4 : 0.08;
      // The reference reads the weights and x after they were rounded to the type, so the
      // tolerance has to cover the rounding inside the block but not that of its stored inputs.
      EXPECT_LT(relativeError(x, got, referenceFeedForward(w, "block", x)), tolerance)
          << compute::nameOf(type) << " N " << k.n << " L " << k.length << " C " << k.c << " H " << k.h;
      seed += 20;
    }
  }
}

TEST(FeedForward, SameNumbersAtAnyThreadCount) {
  const auto kernels = kernelsFor(Dtype::float16);
  WeightMap w;
  addFeedForward(w, "block", 64, 32, 3);
  const WinogradFFN ffn(w, "block", kernels, Dtype::float16);
  const Array x = randomArray({5, 700, 64}, 4, 2.0f, Dtype::float16);
  const int threads = compute::threadCount();
  const std::vector<float> one = compute::toFloats(ffn(x));
  // The thread count is shared by the whole process; the old value is put back below so that later
  // tests are not affected.
  compute::setThreadCount(4);
  const std::vector<float> four = compute::toFloats(ffn(x));
  compute::setThreadCount(threads);
  // Exact equality holds only if splitting the work leaves the order of the roundings for each
  // output unchanged.
  EXPECT_EQ(one, four);
}

TEST(FeedForward, ZeroConvolutionLeavesTheInput) {
  const auto kernels = kernelsFor(Dtype::float32);
  WeightMap w;
  addFeedForward(w, "block", 8, 4, 5, Dtype::float32);
  // With a zero weight and bias the second convolution gives exactly 0, and x + 0.5 * 0 is x. The
  // results can therefore be compared bit for value, without a tolerance.
  w["block.net2.weight"] = compute::zeros({8, 7, 4});
  w["block.net2.bias"] = compute::zeros({8});
  const Array x = randomArray({2, 9, 8}, 6, 3.0f);
  EXPECT_EQ(compute::toFloats(WinogradFFN(w, "block", kernels, Dtype::float32)(x)), compute::toFloats(x));
}

TEST(FeedForward, RefusesWidthsTheKernelsCannotRun) {
  const auto kernels = kernelsFor(Dtype::float16);
  struct Width {
    int64_t c, h;
  };
  // 260 is a multiple of 4 just above the 256 that the formula test accepts. 6 is no multiple of 4
  // and is tried as each width in turn, and 0 would leave nothing to normalise.
  for (const Width& width : {Width{260, 8}, Width{6, 8}, Width{64, 6}, Width{0, 8}}) {
    WeightMap w;
    addFeedForward(w, "encoder.tf_block.0.x", width.c, width.h, 1);
    try {
      WinogradFFN(w, "encoder.tf_block.0.x", kernels, Dtype::float16);
      ADD_FAILURE() << "C " << width.c << " H " << width.h << " accepted";
    } catch (const VoiceError& e) {
      EXPECT_EQ(e.code(), VoiceErrorCode::modelInvalid);
      EXPECT_EQ(e.message(), "The voice model file has unexpected block sizes.");
    }
  }
  // Widths that pass, with an array that does not fit them.
  WeightMap w;
  addFeedForward(w, "b", 8, 8, 1);
  // The other arrays describe a hidden width of 8, which calls for [8, 7, 8] here; the 4 would be
  // a valid width by itself.
  w["b.net2.weight"] = randomArray({8, 7, 4}, 2, 0.1f, Dtype::float16);
  EXPECT_THROW(WinogradFFN(w, "b", kernels, Dtype::float16), VoiceError);
}

TEST(FeedForward, NamesTheFirstMissingArray) {
  const auto kernels = kernelsFor(Dtype::float16);
  for (const char* name : {"layernorm.weight", "layernorm.bias", "net1.weight", "net1.bias", "net2.weight",
                           "net2.bias"}) {
    WeightMap w;
    addFeedForward(w, "decoder.tf_block.1.frame_wise_block.block.ffn", 8, 4, 1);
    // With one array gone at a time, the name in the message can only come from the lookup that
    // failed, and it must carry the full prefix.
    w.erase(std::string("decoder.tf_block.1.frame_wise_block.block.ffn.") + name);
    try {
      WinogradFFN(w, "decoder.tf_block.1.frame_wise_block.block.ffn", kernels, Dtype::float16);
      ADD_FAILURE() << name;
    } catch (const VoiceError& e) {
      EXPECT_EQ(e.code(), VoiceErrorCode::modelInvalid);
      EXPECT_EQ(e.message(), std::string("The voice model file is incomplete (decoder.tf_block.1.frame_wise_block."
                                         "block.ffn.") + name + ").");
    }
  }
}

TEST(FeedForward, RefusesMatricesOfTheWrongShape) {
  const Matrices m = winogradMatrices();
  // [12, 6] holds 72 values just like the correct [6, 12] of the first matrix, so a check of the
  // element count alone would let it pass.
  const Array wrong = compute::zeros({12, 6});
  for (int which = 0; which < 3; ++which) {
    try {
      WinogradKernels(which == 0 ? wrong : m.at, which == 1 ? wrong : m.bt, which == 2 ? wrong : m.g, Dtype::float16);
      ADD_FAILURE() << which;
    } catch (const VoiceError& e) {
      EXPECT_EQ(e.message(), "The voice model file has the wrong Winograd matrices.");
    }
  }
}

TEST(FeedForward, TinyMatrixValuesCountAsZero) {
  const Matrices m = winogradMatrices();
  std::vector<float> bt = compute::toFloats(m.bt);
  // 5e-10 lies below the threshold of 1e-9 and must become 0, and the negative zero must lose its
  // sign.
  bt[1] = 5e-10f;
  bt[2] = -0.0f;
  const WinogradKernels kernels(m.at, compute::fromValues(bt, {12, 12}), m.g, Dtype::float16);
  for (int i = 0; i < 144; ++i) {
    // Entries at or above the threshold must come back as the same float, although the kernels are
    // float16. The threshold is applied to all 144 expected values because the elimination can
    // leave tiny remainders of its own.
    EXPECT_EQ(kernels.matrices().bt[i], std::fabs(bt[i]) < 1e-9f ? 0.0f : bt[i]) << i;
  }
  // -0.0f == 0.0f holds, so the comparison above cannot see the sign.
  EXPECT_FALSE(std::signbit(kernels.matrices().bt[2]));
}

TEST_P(FeedForwardTest, LayerNormRoundsOnce) {
  for (Dtype type : {Dtype::float32, Dtype::float16}) {
    // A row of 36 values is no multiple of 8 or 16 floats, so the vector kernels also have to deal
    // with a remainder of 4.
    const Array x = randomArray({3, 5, 36}, 1, 4.0f, type);
    const Array weight = randomArray({36}, 2, 1.0f, type), bias = randomArray({36}, 3, 1.0f, type);
    const std::vector<float> got = compute::toFloats(compute::layerNorm(x, weight, bias));
    const std::vector<float> xs = compute::toFloats(x), w = compute::toFloats(weight), b = compute::toFloats(bias);
    for (int64_t r = 0; r < 15; ++r) {
      double mu = 0, var = 0;
      for (int i = 0; i < 36; ++i) mu += xs[r * 36 + i] / 36.0;
      for (int i = 0; i < 36; ++i) var += (xs[r * 36 + i] - mu) * (xs[r * 36 + i] - mu) / 36.0;
      for (int i = 0; i < 36; ++i) {
        const double want = (xs[r * 36 + i] - mu) / std::sqrt(var + 1e-5) * w[i] + b[i];
        // Rounding to float16 once moves a normal value by at most 1/2048 of its size. The bound
        // allows twice that plus a small absolute part: about 0.00205 for a wanted value of 2.
        const double allowed = type == Dtype::float16 ? std::fabs(want) / 1024 + 1e-4 : 1e-5 * (1 + std::fabs(want));
        ASSERT_NEAR(got[r * 36 + i], want, allowed);
      }
    }
  }
  // A row without values has no mean, so width 0 must be refused before the division.
  EXPECT_THROW(compute::layerNorm(compute::zeros({3, 0}), compute::zeros({0}), compute::zeros({0})),
               std::invalid_argument);
}

}  // namespace
}  // namespace nrv::voice
