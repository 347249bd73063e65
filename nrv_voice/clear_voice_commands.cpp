#include "nrv_voice/clear_voice_commands.h"

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/compute/array.h"
#include "nrv_voice/dsp/normal_noise.h"
#include "nrv_voice/events.h"
#include "nrv_voice/restore/model_stft.h"
#include "nrv_voice/restore/restore_state.h"
#include "nrv_voice/restore/tf_restormer.h"
#include "nrv_voice/session.h"
#include "nrv_voice/voice_error.h"
#include "nrv_voice/watchers.h"

namespace nrv::voice {
namespace {

constexpr size_t kCacheLimit = size_t{512} << 20;

// The clear voice runs beside the recording: it yields to it.
void lowerPriority() { ::setpriority(PRIO_PROCESS, 0, 10); }

// One untimed pass on 4 s of quiet noise, so the first piece of the recording
// does not pay for first-touch allocations.
void warmUp(TFRestormer& model) {
  ModelSTFT stft;
  NormalNoise noise(1);
  std::vector<float> samples(192000);
  for (float& x : samples) x = static_cast<float>(noise.next() * 0.01);
  const compute::Array restored = model.forward(stft.forward(samples), 0, true, TFRestormer::maxF);
  compute::eval(restored);
  compute::clearCache();
}

SessionFlags flagsFrom(const Flags& flags) {
  SessionFlags out;
  out.gate = !flags.count("no-skip");
  out.pauseSkip = flags.count("pause-skip") > 0;
  return out;
}

}  // namespace

void runStream(const Options& options, const Flags& flags) {
  lowerPriority();
  const std::filesystem::path input = requiredPath("input", options);
  const std::filesystem::path modelPath = requiredPath("model", options);
  TFRestormer model(modelPath, compute::Dtype::float16);
  compute::setCacheLimit(kCacheLimit);

  for (int check = 0; check < 50; ++check) {
    if (std::filesystem::exists(input)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FileTake take(input);
  warmUp(model);

  auto watcher = std::make_shared<StdinWatcher>();
  std::thread([watcher] { watcher->run(); }).detach();
  // With a parent the end of standard input is the parent watcher's to
  // report (status 3): the session must not race it with "aborted".
  const bool parentWatched = startParentWatch(options, watcher);
  emitEvent({{"event", "ready"}});

  const std::filesystem::path restored = requiredPath("restored", options);
  const std::filesystem::path output = requiredPath("output", options);
  // Refused now rather than once the whole recording is restored.
  checkAudioOutput(output);
  // A restored take it cannot resume is emptied: on the input that would be
  // the recording itself.
  std::error_code notSame;
  if (std::filesystem::equivalent(input, restored, notSame)) throw VoiceError::restoredIsInput(restored.string());
  SessionFlags sessionFlags = flagsFrom(flags);
  sessionFlags.stream = true;
  TFRestormerNetwork network(model);
  RestoreSession session(
      take, [watcher] { return watcher->finished(); },
      [watcher, parentWatched] { return !parentWatched && watcher->aborted(); }, network,
      SessionPaths{.model = modelPath, .restored = restored, .output = output, .classes = std::nullopt}, sessionFlags);
  session.restore();
  emitEvent(session.finish());
}

void runFile(const Options& options, const Flags& flags) { runFile(options, flags, availableCapacity); }

void runFile(const Options& options, const Flags& flags, const DiskGuard::CapacitySource& capacity) {
  lowerPriority();
  startParentWatch(options);
  const std::filesystem::path input = requiredPath("input", options);
  const std::filesystem::path output = requiredPath("output", options);
  const std::filesystem::path modelPath = requiredPath("model", options);
  // Refused now rather than once the whole take is restored.
  checkAudioOutput(output);
  TFRestormer model(modelPath, compute::Dtype::float16);
  compute::setCacheLimit(kCacheLimit);

  const std::optional<std::filesystem::path> given = optionalPath("restored", options);
  std::filesystem::path restored = output;
  restored.replace_extension("restored.f32");
  if (given) restored = *given;
  // The session empties a restored file it cannot resume and the command
  // deletes one it named itself: on the input, either would destroy the
  // recording ("take.restored.f32" with an output "take.wav", say).
  std::error_code notSame;
  if (std::filesystem::equivalent(input, restored, notSame)) throw VoiceError::restoredIsInput(restored.string());

  std::optional<std::filesystem::path> converted;
  auto removeConverted = [&] {
    std::error_code ignored;
    if (converted) std::filesystem::remove(*converted, ignored);
  };
  std::filesystem::path source = input;
  if (input.extension() != ".f32") {
    converted = restored;
    converted->replace_extension("input.f32");
    try {
      DiskGuard disk(2.0, capacity);
      convertToRaw(input, *converted, &disk);
    } catch (...) {
      removeConverted();
      throw;
    }
    source = *converted;
  }

  std::unique_ptr<FileTake> take;
  try {
    take = std::make_unique<FileTake>(source);
  } catch (...) {
    removeConverted();
    throw;
  }
  emitEvent({{"event", "ready"}});

  const std::optional<std::filesystem::path> classes = optionalPath("classes", options);
  SessionFlags sessionFlags = flagsFrom(flags);
  sessionFlags.modelOnly = flags.count("model-only") > 0;
  TFRestormerNetwork network(model);
  json::Object done;
  try {
    SessionEnvironment environment;
    environment.capacity = capacity;
    RestoreSession session(
        *take, [] { return true; }, [] { return false; }, network,
        SessionPaths{.model = modelPath, .restored = restored, .output = output, .classes = classes}, sessionFlags,
        environment);
    session.restore();
    done = session.finish();
  } catch (...) {
    removeConverted();
    throw;
  }
  if (!given) {
    std::error_code ignored;
    std::filesystem::remove(restored, ignored);
    std::filesystem::remove(stateFileOf(restored), ignored);
  }
  emitEvent(done);
  removeConverted();
}

}  // namespace nrv::voice
