// desktop_recorder: nrv-recorder's own Linux platform (the X server,
// PulseAudio, FFmpeg, the selfie segmentation network) with one fake V4L2
// camera, "usb-fake-1/Fake Camera", 1280 x 720 YUYV at 30 fps, in place of
// the kernel's: for whole sessions with every track on private test servers
// and for bench/recorder_bench.py.
#include <memory>

#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"
#include "recorder/linux/linux_platform.h"
#include "recorder/platform/synthetic/synthetic_v4l2.h"

int main() {
  using namespace nrv::recorder;
  claimPreviewDescriptor();
  return runRecorder(linuxPlatform(std::make_shared<SyntheticV4l2Layer>(SyntheticV4l2Layer::Settings{})));
}
