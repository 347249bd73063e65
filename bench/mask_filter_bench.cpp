// mask-filter on 1280 x 720 frames, one thread: the whole per-frame cost (read
// from a pipe, scale, run the network, scale the mask back, write) against the
// bare network inference on an input prepared once.
//
//   build/bench/mask_filter_bench --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
//
// Compare the medians of one run: at least 40 frames a second (items_per_second)
// and the whole frame at most 1.3 times the bare network; peakGrowthMB shows
// that memory stays flat after the first frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mask_filter/mask_filter.h"
#include "mask_filter/segmenter.h"

namespace {

using nrv::mask::FrameSize;
using nrv::mask::kModelSide;

constexpr FrameSize kSize{1280, 720};

std::vector<uint8_t> cameraFrame() {
  std::vector<uint8_t> frame(kSize.frameBytes());
  for (int y = 0; y < kSize.height; ++y)
    for (int x = 0; x < kSize.width; ++x) {
      uint8_t* p = &frame[(static_cast<size_t>(y) * kSize.width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / kSize.width);
      p[1] = static_cast<uint8_t>(y * 255 / kSize.height);
      p[2] = static_cast<uint8_t>((x + y) & 0xff);
      p[3] = 255;
    }
  return frame;
}

double peakResidentMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0 / (1 << 20);
}

void BM_BareNetwork(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(nrv::mask::defaultModelPath().string());
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int shape[] = {1, 3, kModelSide, kModelSide};
  cv::Mat input(4, shape, CV_32F);
  cv::randu(input, 0.0f, 1.0f);
  cv::Mat output;
  for (auto _ : state) {
    net.setInput(input, "input");
    net.forward(output, "mask");
    benchmark::DoNotOptimize(output.data);
  }
  state.SetItemsProcessed(state.iterations());
}

// Frames come through a pipe that another thread keeps full, as from the
// camera; masks go to /dev/null.
void BM_WholeFrame(benchmark::State& state) {
  signal(SIGPIPE, SIG_IGN);
  nrv::mask::Segmenter segmenter(kSize);
  const std::vector<uint8_t> frame = cameraFrame();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread camera([&] {
    while (!stop) {
      size_t done = 0;
      while (done < frame.size()) {
        ssize_t n = write(fds[1], frame.data() + done, frame.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  });
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<uint8_t> in(kSize.frameBytes()), mask(kSize.maskBytes());
  double firstPeakMB = -1;
  for (auto _ : state) {
    nrv::mask::readFrame(fds[0], in);
    segmenter.segment(in, mask);
    nrv::mask::writeMask(sink, mask);
    if (firstPeakMB < 0) firstPeakMB = peakResidentMB();
  }
  state.SetItemsProcessed(state.iterations());
  // Everything is made before or during the first frame: the peak must not
  // grow after it, however many frames follow.
  state.counters["peakGrowthMB"] = peakResidentMB() - firstPeakMB;
  stop = true;
  close(fds[0]);  // the camera thread's next write fails
  camera.join();
  close(fds[1]);
  close(sink);
}

BENCHMARK(BM_BareNetwork)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_WholeFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
