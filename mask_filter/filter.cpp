#include <signal.h>
#include <unistd.h>

#include <opencv2/core/utils/logger.hpp>

#include <string>
#include <vector>

#include "common/io.h"
#include "mask_filter/mask_filter.h"
#include "mask_filter/segmenter.h"

namespace nrv::mask {

void run(std::span<const std::string_view> args, int in, int out) {
  const FrameSize size = parseArguments(args);
  Segmenter segmenter(size);
  filterFrames(size, in, out,
               [&](std::span<const uint8_t> frame, std::span<uint8_t> mask) { segmenter.segment(frame, mask); });
}

int runMaskFilter(int argc, char** argv) {
  // A reader that goes away becomes a failed write, reported like any error.
  signal(SIGPIPE, SIG_IGN);
  // Standard error carries the failure line and nothing else.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    run(args, STDIN_FILENO, STDOUT_FILENO);
    return 0;
  } catch (const std::exception& e) {
    writeFully(STDERR_FILENO, "Camera segmentation failed: " + std::string(e.what()) + "\n");
    return 1;
  }
}

}  // namespace nrv::mask
