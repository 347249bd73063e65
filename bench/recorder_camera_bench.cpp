// The camera's cost at 720p30: capture, conversion and H.264 encoding of a
// V4L2 camera, and the live matte (selfie segmentation, mask clean-up,
// stacking) with and without its encoding.
//
//   build/bench/recorder_camera_bench [--seconds 10] [--runs 3]
//
// The camera is the fake V4L2 device serving 1280 x 720 YUYV or Motion-JPEG
// at 30 fps to the real backend. The fake's own cost (drawing and encoding
// its frames) is measured alone first and taken off, as are the matte
// frames' drawing. Costs are CPU seconds of the whole process per second of
// recording, so 1.0 is one core busy. Run it under `taskset -c 0,1` to
// measure on two cores.
#include <linux/videodev2.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/null_writer.h"
#include "recorder/capture/live_matte.h"
#include "recorder/capture/media_writer.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/host_clock.h"
#include "recorder/platform/selfie/selfie_person_segmenter.h"
#include "recorder/platform/synthetic/synthetic_pattern.h"
#include "recorder/platform/synthetic/synthetic_v4l2.h"
#include "recorder/platform/v4l2/v4l2_cameras.h"

namespace {

using namespace nrv::recorder;
namespace fs = std::filesystem;

// User plus system time of all threads, so the difference of two readings also covers work done on
// backend and encoder threads. Two threads busy for one second add 2.0, which is why a result can
// exceed one core.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Sorts its own copy, so the caller's list keeps its run order. It needs at least one value; with
// an even count it takes the upper of the middle two, so four runs give the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Offers a single format, size and rate. fakeAlone and cameraRecorded both build their device from
// it, so the cost taken off belongs to the same load.
SyntheticV4l2Layer::Settings camera720(uint32_t format) {
  SyntheticV4l2Layer::Settings settings;
  settings.formats = {format};
  settings.sizes = {{1280, 720, {30}}};
  return settings;
}

// The fake camera's own cost: its frames dequeued and handed back untouched.
double fakeAlone(uint32_t format, double seconds) {
  SyntheticV4l2Layer layer(camera720(format));
  const double before = cpuSeconds();
  const int fd = layer.open(SyntheticV4l2Layer::kPath);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The members not listed here are zeroed by the aggregate assignment.
  f.fmt.pix = {1280, 720, format};
  layer.ioctl(fd, VIDIOC_S_FMT, &f);
  // A V4L2 driver may grant another number of buffers than the four asked for and writes it back
  // into count, so the loop below goes by request.count.
  v4l2_requestbuffers request{4, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP};
  layer.ioctl(fd, VIDIOC_REQBUFS, &request);
  // Hands over every buffer before streaming starts, since a V4L2 device can only fill buffers
  // that are queued.
  for (uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.index = i;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    layer.ioctl(fd, VIDIOC_QBUF, &buffer);
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  layer.ioctl(fd, VIDIOC_STREAMON, &type);
  const double end = hostSeconds() + seconds;
  while (hostSeconds() < end) {
    // The 100 ms limit lets the loop look at the end time again even when no frame comes; a
    // timeout and an error are both just tried again.
    if (layer.poll(fd, 100) <= 0) continue;
    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    // DQBUF fills in the index of the finished buffer, and the same struct queues it again.
    // Without that the few buffers would run out and frames would stop.
    if (layer.ioctl(fd, VIDIOC_DQBUF, &buffer) == 0) layer.ioctl(fd, VIDIOC_QBUF, &buffer);
  }
  layer.ioctl(fd, VIDIOC_STREAMOFF, &type);
  layer.close(fd);
  return cpuSeconds() - before;
}

// cpu still includes the fake device's share, which main takes off; written counts only the frames
// the writer accepted.
struct CameraRun {
  double cpu = 0;
  int64_t written = 0;
};

// The real backend on the fake camera, every frame written into a file:
// encoded, or taken by a writer that writes nothing.
CameraRun cameraRecorded(uint32_t format, double seconds, const fs::path& file, bool encode) {
  V4l2Cameras cameras(std::make_shared<SyntheticV4l2Layer>(camera720(format)));
  CameraRun run;
  // Read after the fake device is built, as in fakeAlone, so neither figure includes its
  // construction.
  const double before = cpuSeconds();
  AssetWriterFactory open = openFFmpegWriter;
  if (!encode) open = [](const fs::path&, FileType) { return std::make_unique<NullWriter>(); };
  MediaWriter writer(file, 1280, 720, 30, false, open);
  std::unique_ptr<CaptureSession> session = cameras.open(SyntheticV4l2Layer::kCameraId, [](std::exception_ptr) {});
  // Negative until the first frame arrives, whose host time then becomes zero in the file: frames
  // at 10.20 s and 10.25 s are appended at 0 and 0.05. The callback holds origin, writer and run
  // by reference, so they have to outlive its last call.
  double origin = -1;
  session->addVideoOutput(30, [&](Sample sample, double host) {
    if (origin < 0) origin = host;
    if (writer.append(sample, false, host - origin)) ++run.written;
  });
  session->start();
  sleepFor(seconds);
  session->stop();
  // Finishing comes before the last CPU reading, so the work of closing the file counts towards
  // the recording.
  writer.finish(seconds);
  run.cpu = cpuSeconds() - before;
  return run;
}

// CPU of one segmentation of a 720p picture, in ms, over `count` pictures
// (the first run, which loads the model, left out).
double segmentationAlone(int count) {
  const TestPattern pattern(1280, 720, PatternTint::camera);
  SelfiePersonSegmenter segmenter;
  std::vector<uint8_t> mask;
  segmenter.segment(*pattern.draw(0), 1280, 720, mask);
  // All pictures are drawn before the clock is read, so the loop below times segmentation only.
  // 1.2 CPU seconds over 60 pictures gives 20 ms.
  std::vector<std::shared_ptr<const PixelBuffer>> pictures;
  for (int i = 0; i < count; ++i) pictures.push_back(pattern.draw(i));
  const double before = cpuSeconds();
  for (const auto& picture : pictures) segmenter.segment(*picture, 1280, 720, mask);
  return (cpuSeconds() - before) / count * 1000;
}

// Unlike CameraRun, cpu here already has the drawing taken off.
struct MatteRun {
  double cpu = 0;
  int64_t frames = 0;
  int64_t reused = 0;
};

// 720p camera pictures offered to the matte at 30 a second.
MatteRun matteRecorded(double seconds, const fs::path& file, bool encode, double& drawing) {
  const TestPattern pattern(1280, 720, PatternTint::camera);
  MatteRun run;
  const double before = cpuSeconds();
  AssetWriterFactory open = openFFmpegWriter;
  if (!encode) open = [](const fs::path&, FileType) { return std::make_unique<NullWriter>(); };
  {
    // The enclosing block destroys the matte before the last CPU reading, so its teardown is
    // counted. Each run gets a new segmenter, so the cost of its first picture is in the total
    // too.
    LiveMatte matte(file, 1280, 720, 30, open, std::make_unique<SelfiePersonSegmenter>());
    const int64_t count = static_cast<int64_t>(seconds * 30);
    const double start = hostSeconds();
    drawing = 0;
    for (int64_t i = 0; i < count; ++i) {
      // Counted from the start rather than from the previous frame, so delays do not add up: frame
      // 45 is due 1.5 s after the start, and a late frame is offered without waiting.
      const double due = start + i / 30.0;
      while (hostSeconds() < due) std::this_thread::sleep_for(std::chrono::microseconds(500));
      const double drawStart = cpuSeconds();
      // The sample is stamped with its due time on the host clock, while offer below gets the time
      // within the recording, i / 30.
      Sample frame = videoSample(pattern.draw(i), MediaTime::fromSeconds(due, 1'000'000'000), MediaTime{1, 30});
      drawing += cpuSeconds() - drawStart;
      matte.offer(frame, i / 30.0);
    }
    matte.finish(seconds);
    run.frames = matte.frames();
    run.reused = matte.reusedMasks();
  }
  run.cpu = cpuSeconds() - before - drawing;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last without its value fails this test and ends in the usage message.
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: recorder_camera_bench [--seconds S] [--runs N]\n");
      return 2;
    }
  }
  // The process id keeps benches running at the same time out of each other's files.
  const fs::path folder = fs::temp_directory_path() / ("recorder-camera-bench-" + std::to_string(getpid()));
  fs::create_directories(folder);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Reads the CPUs this process may run on, so the line printed below shows a taskset limit.
  sched_getaffinity(0, sizeof allowed, &allowed);
  printf("%g s per run, %d runs, %d CPUs allowed\n", seconds, runs, CPU_COUNT(&allowed));

  for (const uint32_t format : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG}) {
    const char* name = format == V4L2_PIX_FMT_YUYV ? "YUYV" : "MJPEG";
    std::vector<double> cores, converted;
    for (int r = 0; r < runs; ++r) {
      const double fake = fakeAlone(format, seconds);
      const fs::path file = folder / ("camera-" + std::to_string(r) + ".mp4");
      const CameraRun run = cameraRecorded(format, seconds, file, true);
      fs::remove(file);
      const CameraRun unencoded = cameraRecorded(format, seconds, file, false);
      // The null writer's factory creates no file; removing a path that does not exist returns
      // false and does not throw.
      fs::remove(file);
      // With 6 CPU seconds for the run and 1 for the fake over 10 seconds, this is 0.5 cores.
      cores.push_back((run.cpu - fake) / seconds);
      converted.push_back((unencoded.cpu - fake) / seconds);
      printf("camera %s run %d: fake device %.3f cores, capture + conversion %.3f cores, with encoding %.3f cores, "
             "%lld frames\n",
             name, r + 1, fake / seconds, converted.back(), cores.back(), static_cast<long long>(run.written));
      fflush(stdout);
    }
    printf("camera %s 1280x720 at 30 fps: median %.3f cores for capture and conversion, %.3f with encoding\n", name,
           median(converted), median(cores));
  }

  std::vector<double> alone;
  for (int r = 0; r < runs; ++r) alone.push_back(segmentationAlone(60));
  printf("segmentation alone (%d OpenCV threads): median %.2f ms of CPU a 1280x720 picture\n",
         SelfiePersonSegmenter::kThreads, median(alone));

  for (const bool encode : {false, true}) {
    std::vector<double> cores, perFrame, reusedShare;
    for (int r = 0; r < runs; ++r) {
      const fs::path file = folder / ("matte-" + std::to_string(r) + ".mp4");
      double drawing = 0;
      const MatteRun run = matteRecorded(seconds, file, encode, drawing);
      fs::remove(file);
      cores.push_back(run.cpu / seconds);
      // The floor of 1 avoids dividing by zero when the matte reports no frames. 3 CPU seconds
      // over 300 frames make 10 ms a frame, and 15 reused masks among them 5 %.
      perFrame.push_back(run.cpu / std::max<int64_t>(run.frames, 1) * 1000);
      reusedShare.push_back(100.0 * run.reused / std::max<int64_t>(run.frames, 1));
      printf("matte%s run %d: %lld frames, %lld with the newest mask (%.1f%%), %.2f ms of CPU a frame, %.3f cores\n",
             encode ? " + encoding" : "", r + 1, static_cast<long long>(run.frames),
             static_cast<long long>(run.reused), reusedShare.back(), perFrame.back(), cores.back());
      fflush(stdout);
    }
    printf("matte%s 1280x720 at 30 fps: median %.1f%% reused masks, %.2f ms of CPU a frame, %.3f cores\n",
           encode ? " + encoding" : "", median(reusedShare), median(perFrame), median(cores));
  }
  fs::remove_all(folder);
  return 0;
}
