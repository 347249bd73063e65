/*
 * Runs the segmentation network on the CPU, one picture at a time. The constructor loads the model
 * and allocates working buffers that later calls overwrite: a picture is scaled to the square
 * input, split into colour planes and passed through the network, and the result becomes bytes
 * scaled to the picture's size. Since calls share these buffers, one object must not run two at
 * once. OpenCV's exceptions leave as SegmentationError.
 */
#include "common/segmentation/selfie_segmenter.h"

#include <opencv2/imgproc.hpp>

#include <cerrno>

#include "common/paths.h"

namespace nrv {

namespace {

SegmentationError networkError(const std::string& what, const cv::Exception& e) {
  return {"OpenCV", e.code, what + ": " + e.msg};
}

}  // namespace

std::filesystem::path selfieModelPath() { return dataDirectory() / "selfie_segmentation.onnx"; }

SelfieSegmenter::SelfieSegmenter(ChannelOrder order, int threads, const std::filesystem::path& model)
    : order_(order) {
  // With an error_code, a path that cannot be examined counts as missing instead of throwing
  // filesystem_error.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec))
    throw SegmentationError("POSIX", ENOENT,
                            "The segmentation model " + model.string() + " is missing (scripts/setup.sh makes it)");
  cv::setNumThreads(threads);
  try {
    net_ = cv::dnn::readNetFromONNX(model.string());
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  } catch (const cv::Exception& e) {
    throw networkError("The segmentation model " + model.string() + " cannot be loaded", e);
  }
  small_.create(kSelfieModelSide, kSelfieModelSide, CV_8UC4);
  const int shape[] = {1, 3, kSelfieModelSide, kSelfieModelSide};
  input_.create(4, shape, CV_32F);
  smallMask_.create(kSelfieModelSide, kSelfieModelSide, CV_8U);
}

void SelfieSegmenter::segment(const uint8_t* picture, int width, int height, size_t bytesPerRow, uint8_t* mask) {
  try {
    const cv::Mat image(height, width, CV_8UC4, const_cast<uint8_t*>(picture), bytesPerRow);
    cv::resize(image, small_, small_.size(), 0, 0, cv::INTER_LINEAR);

    // Interleaved four-channel bytes to planar RGB in 0..1; alpha is not part
    // of the image.
    constexpr int kPlane = kSelfieModelSide * kSelfieModelSide;
    const int red = order_ == ChannelOrder::rgba ? 0 : 2;
    // Red and blue swap places between the two orders while green stays at 1: for bgra, red is 2
    // and blue is 0.
    const int blue = 2 - red;
    const uint8_t* px = small_.ptr<uint8_t>();
    float* r = input_.ptr<float>();
    float* g = r + kPlane;
    float* b = g + kPlane;
    constexpr float kScale = 1.0f / 255.0f;
    for (int i = 0; i < kPlane; ++i) {
      r[i] = px[4 * i + red] * kScale;
      g[i] = px[4 * i + 1] * kScale;
      b[i] = px[4 * i + blue] * kScale;
    }

    net_.setInput(input_, "input");
    net_.forward(output_, "mask");
    // The shape is checked before the output is wrapped as a square float matrix. This error is
    // not a cv::Exception, so it passes the catch below with noMask set.
    if (output_.empty() || output_.type() != CV_32F || output_.total() != static_cast<size_t>(kPlane))
      throw SegmentationError("OpenCV", 0, "The segmentation network gave no mask", true);

    const cv::Mat probability(kSelfieModelSide, kSelfieModelSide, CV_32F, output_.ptr<float>());
    probability.convertTo(smallMask_, CV_8U, 255.0);  // rounds and saturates
    cv::Mat out(height, width, CV_8U, mask);
    cv::resize(smallMask_, out, out.size(), 0, 0, cv::INTER_LINEAR);
    // Had resize allocated a new buffer for out, the result would be there and the caller's mask
    // would stay unwritten.
    if (out.data != mask)  // resize must render in place
      throw SegmentationError("OpenCV", 0, "The segmentation network gave no mask", true);
  } catch (const cv::Exception& e) {
    throw networkError("Person segmentation failed", e);
  }
}

}  // namespace nrv
