#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"

int main() {
  // Before anything else opens a file and could be given descriptor 3.
  nrv::recorder::claimPreviewDescriptor();
  return nrv::recorder::runRecorder();
}
