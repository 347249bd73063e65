// The converted segmentation model against an independent numpy evaluation of
// the original graph, on a photograph with a person and on noise.
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/paths.h"
#include "tests/test_support.h"

namespace nrv::mask {
namespace {

using test::runProcess;

constexpr int kSide = 256;
const std::string kPython = "/usr/bin/python3";

// A wrong file size is recorded as a failure but does not stop the test. Copying the smaller of
// the two sizes keeps the copy in bounds: a short file leaves zeros at the end, and a long one is
// cut.
std::vector<float> readFloats(const std::filesystem::path& path, size_t count) {
  std::string bytes = test::readFile(path);
  EXPECT_EQ(bytes.size(), count * sizeof(float)) << path;
  std::vector<float> v(count);
  std::memcpy(v.data(), bytes.data(), std::min(bytes.size(), count * sizeof(float)));
  return v;
}

TEST(SelfieModel, ConvertedModelMatchesTheOriginalGraph) {
  const auto tflite = dataDirectory() / "selfie_segmentation.tflite";
  const auto onnx = dataDirectory() / "selfie_segmentation.onnx";
  ASSERT_TRUE(std::filesystem::exists(tflite) && std::filesystem::exists(onnx)) << "run scripts/setup.sh";
  cv::dnn::Net net = cv::dnn::readNetFromONNX(onnx.string());

  struct Fixture {
    const char* name;
    const char* python;  // writes the 1 x 256 x 256 x 3 input (RGB, 0..1) to argv[1]
  };
  // Both inputs are the same on every run: taking every second row and column of the 512 x 512
  // picture gives 256 x 256, and the noise comes from a fixed seed.
  const Fixture fixtures[] = {
      {"photograph",
       "import sys, numpy as np\n"
       "from skimage import data\n"
       "x = data.astronaut()[::2, ::2] / 255\n"
       "x.astype('<f4').tofile(sys.argv[1])\n"},
      {"noise",
       "import sys, numpy as np\n"
       "np.random.default_rng(7).random((256, 256, 3)).astype('<f4').tofile(sys.argv[1])\n"},
  };
  for (const auto& f : fixtures) {
    // A fresh directory for each fixture keeps one from reading the other's files.
    test::TempDir dir;
    const auto input = dir / "input.f32", expected = dir / "expected.f32";
    auto made = runProcess({kPython, "-c", f.python, input.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto evaluated = runProcess({kPython, std::string(NRV_SOURCE_DIR) + "/tools/tflite_numpy_eval.py",
                                 tflite.string(), input.string(), expected.string()});
    ASSERT_EQ(evaluated.status, 0) << evaluated.err;

    std::vector<float> nhwc = readFloats(input, kSide * kSide * 3);
    std::vector<float> reference = readFloats(expected, kSide * kSide);
    const int shape[] = {1, 3, kSide, kSide};
    cv::Mat blob(4, shape, CV_32F);
    float* planes = blob.ptr<float>();
    // The file stores the three colours of a pixel side by side, while the network takes one whole
    // plane per colour. Green of pixel 1 moves from index 3·1 + 1 = 4 to 65536 + 1 = 65537.
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < kSide * kSide; ++i) planes[c * kSide * kSide + i] = nhwc[3 * i + c];
    net.setInput(blob, "input");
    cv::Mat out = net.forward("mask");
    ASSERT_EQ(out.total(), static_cast<size_t>(kSide * kSide)) << f.name;

    double worst = 0, sum = 0;
    for (int i = 0; i < kSide * kSide; ++i) {
      // The largest single difference is compared, because an average could hide a few wrong
      // pixels.
      worst = std::max(worst, static_cast<double>(std::abs(out.ptr<float>()[i] - reference[i])));
      sum += reference[i];
    }
    EXPECT_LT(worst, 1e-4) << f.name;
    if (std::string(f.name) == "photograph") {
      // The sum is taken over the reference, so this shows that the photograph yields a
      // substantial mask and that the two sides do not merely agree on an almost empty one.
      EXPECT_GT(sum / (kSide * kSide), 0.3);  // a person is found
    }
  }
}

}  // namespace
}  // namespace nrv::mask
