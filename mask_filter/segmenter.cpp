#include "mask_filter/segmenter.h"

#include <opencv2/imgproc.hpp>

#include <cerrno>

#include "common/paths.h"

namespace nrv::mask {

namespace {

FilterError networkError(const std::string& what, const cv::Exception& e) {
  return {"OpenCV", e.code, what + ": " + e.msg};
}

}  // namespace

std::filesystem::path defaultModelPath() { return dataDirectory() / "selfie_segmentation.onnx"; }

Segmenter::Segmenter(FrameSize size, const std::filesystem::path& model) : size_(size) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model, ec))
    throw FilterError("POSIX", ENOENT,
                      "The segmentation model " + model.string() + " is missing (scripts/setup.sh makes it)");
  // One thread: reading, segmenting and writing run strictly one after another,
  // and the camera pipeline shares the machine with the recording.
  cv::setNumThreads(1);
  try {
    net_ = cv::dnn::readNetFromONNX(model.string());
    net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  } catch (const cv::Exception& e) {
    throw networkError("The segmentation model " + model.string() + " cannot be loaded", e);
  }
  small_.create(kModelSide, kModelSide, CV_8UC4);
  const int shape[] = {1, 3, kModelSide, kModelSide};
  input_.create(4, shape, CV_32F);
  smallMask_.create(kModelSide, kModelSide, CV_8U);
}

void Segmenter::segment(std::span<const uint8_t> frame, std::span<uint8_t> mask) {
  try {
    const cv::Mat image(size_.height, size_.width, CV_8UC4, const_cast<uint8_t*>(frame.data()));
    cv::resize(image, small_, small_.size(), 0, 0, cv::INTER_LINEAR);

    // Interleaved RGBA bytes to planar RGB in 0..1; alpha is not part of the image.
    constexpr int kPlane = kModelSide * kModelSide;
    const uint8_t* px = small_.ptr<uint8_t>();
    float* r = input_.ptr<float>();
    float* g = r + kPlane;
    float* b = g + kPlane;
    constexpr float kScale = 1.0f / 255.0f;
    for (int i = 0; i < kPlane; ++i) {
      r[i] = px[4 * i] * kScale;
      g[i] = px[4 * i + 1] * kScale;
      b[i] = px[4 * i + 2] * kScale;
    }

    net_.setInput(input_, "input");
    net_.forward(output_, "mask");
    if (output_.empty() || output_.type() != CV_32F || output_.total() != static_cast<size_t>(kPlane))
      throw FilterError::noMask();

    const cv::Mat probability(kModelSide, kModelSide, CV_32F, output_.ptr<float>());
    probability.convertTo(smallMask_, CV_8U, 255.0);  // rounds and saturates
    cv::Mat out(size_.height, size_.width, CV_8U, mask.data());
    cv::resize(smallMask_, out, out.size(), 0, 0, cv::INTER_LINEAR);
    if (out.data != mask.data()) throw FilterError::noMask();  // resize must render in place
  } catch (const cv::Exception& e) {
    throw networkError("Person segmentation failed", e);
  }
}

}  // namespace nrv::mask
