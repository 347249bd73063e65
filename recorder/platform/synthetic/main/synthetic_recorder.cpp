// nrv-recorder-synthetic: the recorder's real command loop on the synthetic
// platform, for process tests.
#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/synthetic/synthetic_input_tap.h"

int main() {
  nrv::recorder::claimPreviewDescriptor();
  nrv::recorder::Platform platform;
  platform.inputTap = [] { return std::make_unique<nrv::recorder::SyntheticInputTap>(); };
  platform.openWriter = nrv::recorder::openFFmpegWriter;
  return nrv::recorder::runRecorder(std::move(platform));
}
