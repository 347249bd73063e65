/*
 * Checks that constructing a segmenter with an unusable model fails at once with an error that
 * names the path, and that segment stays inside the caller's mask buffer for extreme frame shapes.
 * The values in the mask are not judged.
 */
#include "mask_filter/segmenter.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/test_support.h"

namespace nrv::mask {
namespace {

TEST(Segmenter, UnusableModelFailsAtStartUp) {
  test::TempDir dir;
  test::writeFile(dir / "broken.onnx", "not a model");
  struct Case {
    std::filesystem::path model;
    std::string domain;
  };
  // A directory is reported like a missing file, as a system error, while a readable file with the
  // wrong content gets as far as OpenCV.
  const Case cases[] = {{dir / "missing.onnx", "POSIX"}, {dir / "broken.onnx", "OpenCV"}, {dir.path(), "POSIX"}};
  for (const auto& c : cases) {
    try {
      Segmenter segmenter({64, 48}, c.model);
      ADD_FAILURE() << c.model << " loaded";
    } catch (const FilterError& e) {
      EXPECT_EQ(e.domain(), c.domain) << c.model;
      EXPECT_NE(e.description().find(c.model.string()), std::string::npos) << e.description();
    }
  }
}

TEST(Segmenter, MaskCoversTheFrameWhateverItsShape) {
  // The mask is rendered straight into the caller's buffer at the frame's size,
  // however far the frame is from the network's square input.
  for (FrameSize size : {FrameSize{2, 2}, FrameSize{1280, 3}, FrameSize{3, 1280}, FrameSize{257, 255}}) {
    Segmenter segmenter(size);
    std::vector<uint8_t> frame(size.frameBytes());
    // Dividing by 4 turns the byte index into a pixel index, so columns left of width / 2 are
    // bright and the others dark; at width 3 that is column 0.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = (i / 4) % size.width < size.width / 2u ? 230 : 20;
    // The extra last byte is a sentinel outside the span given to segment; any other value
    // afterwards betrays an overrun.
    std::vector<uint8_t> mask(size.maskBytes() + 1, 0xa5);
    segmenter.segment(frame, std::span(mask).first(size.maskBytes()));
    EXPECT_EQ(mask.back(), 0xa5) << "wrote past the mask";
  }
}

}  // namespace
}  // namespace nrv::mask
