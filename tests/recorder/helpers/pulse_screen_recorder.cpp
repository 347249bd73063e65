// pulse_screen_recorder: the recorder's real command loop with the synthetic
// screen and the real PulseAudio microphones and echo-cancelled microphone,
// for process tests of recordings that need both a screen and a real sound
// server. Everything else comes from the synthetic platform.
#include <memory>

#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"
#include "recorder/platform/ffmpeg/ffmpeg_writer.h"
#include "recorder/platform/pulse/pulse_microphones.h"
#include "recorder/platform/pulse/pulse_voice_route.h"
#include "recorder/platform/synthetic/synthetic_platform.h"

int main() {
  using namespace nrv::recorder;
  claimPreviewDescriptor();
  SyntheticParts parts;
  Platform platform = makeSyntheticPlatform(parts, openFFmpegWriter);
  platform.devices = std::make_shared<PulseMicrophones>();
  platform.voice = std::make_shared<PulseVoiceRoute>();
  return runRecorder(std::move(platform));
}
