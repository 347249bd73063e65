// nrv-recorder: the command loop on the Linux backends.
#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"
#include "recorder/linux/linux_platform.h"

int main() {
  // Before anything else opens a file and could be given descriptor 3.
  nrv::recorder::claimPreviewDescriptor();
  return nrv::recorder::runRecorder(nrv::recorder::linuxPlatform(nrv::recorder::systemV4l2Layer()));
}
