// Stop and cancel: the session's end fixed, every capture source stopped,
// then either every file finished and the manifest written, or every file
// the recording made deleted.
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/io.h"
#include "recorder/control/command_loop.h"
#include "recorder/control/recorder.h"
#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

namespace {

void standardError(const std::string& line) { writeFully(STDERR_FILENO, line + "\n"); }

const char kManifestFileName[] = "manifest.json";

// Runs `stop` on a thread of its own and waits at most `timeout` seconds for
// it: a source that hangs is abandoned (it keeps `keep` alive) and the stop
// goes on without it.
void stopWithin(double timeout, const std::string& what, std::shared_ptr<void> keep, std::function<void()> stop) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([keep = std::move(keep), stop = std::move(stop), done] {
    try {
      stop();
    } catch (...) {
    }
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::duration<double>(timeout)) != std::future_status::ready) {
    standardError(what + " did not stop in time; the recording is saved without waiting for it");
  }
}

}  // namespace

json::Object Recorder::stop(bool cancel) {
  const double t = hostSeconds();
  if (!cancel) takeMicrophoneInFlight(t);
  sync([&] { endSession(t); });
  stopLevelTimer();
  stopCapture();
  // The frame in hand is sent; its completion finds the preview gone.
  sync([&] { router_->endPreview(); });

  std::exception_ptr pending;
  if (events_) sync([&] { closeEventLog(cancel, pending); });
  return cancel ? cancelFiles(pending) : save(pending);
}

// Fixes the end at `t`, closes an open pause and stops taking samples.
void Recorder::endSession(double t) {
  SessionClock& clock = router_->clock();
  clock.setDuration(std::max(clock.duration(), clock.position(t)));
  if (clock.pausedAt()) {
    try {
      clock.resume(t);
    } catch (...) {
    }
  }
  stopping_ = true;
  running_ = false;
  prepared_ = false;
  router_->setGate(TrackRouter::Gate::shut);
  if (events_) events_->setAccepting(false);
}

void Recorder::closeEventLog(bool cancel, std::exception_ptr& pending) {
  try {
    events_->close();
  } catch (const std::exception& error) {
    if (cancel) {
      pending = std::current_exception();
    } else {
      // The recording itself is fine: it is saved without its event log.
      standardError(std::string("the input event log could not be closed: ") + error.what());
      eventsEnabled_ = false;
    }
  }
}

// The microphone's sound reaches the recording some 10 to 50 ms after it
// was recorded: the block in flight at the stop moment belongs to the
// recording, so the microphone's track and its clear-voice take end with the
// recording rather than that much before. Stop waits for it (at most
// kMicCatchUpSeconds, and only while the microphone is being recorded);
// everything else stops at `t`.
void Recorder::takeMicrophoneInFlight(double t) {
  bool waiting = false;
  sync([&] {
    const SessionClock& clock = router_->clock();
    waiting = running_ && !stopping_ && !fatal_ && router_->records(Track::mic) && clock.origin() &&
              !clock.pausedAt();
    if (waiting) router_->closeAt(t);
  });
  if (!waiting) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kMicCatchUpSeconds);
  bool caughtUp = false;
  while (!caughtUp && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sync([&] { caughtUp = router_->micCaughtUp(); });
  }
}

void Recorder::stopCapture() {
  if (stream_) {
    std::shared_ptr<ScreenStream> stream = std::move(stream_);
    stopWithin(kStopTimeout, "the screen capture", stream, [stream] { stream->stop(); });
  }
  for (DeviceSession& device : sessions_) {
    std::shared_ptr<CaptureSession> session = std::move(device.session);
    stopWithin(kStopTimeout, "the capture of " + device.uniqueId, session, [session] { session->stop(); });
  }
  if (voice_) {
    std::shared_ptr<VoiceInput> voice = std::move(voice_);
    stopWithin(kStopTimeout, "the echo-cancelled microphone", voice, [voice] { voice->stop(); });
  }
  if (events_) events_->stopTap();

  std::string dropped;
  for (const auto& [track, flow] : router_->flowStats()) {
    if (flow.dropped > 0) {
      dropped += (dropped.empty() ? "" : ", ") + std::to_string(flow.dropped) + " " +
                 std::string(namesOf(track).key) + " frames";
    }
  }
  if (!dropped.empty()) standardError("frames dropped while the writers were behind: " + dropped);
}

json::Object Recorder::cancelFiles(std::exception_ptr pending) {
  if (std::unique_ptr<LiveMatte> matte = router_->takeLiveMatte()) matte->cancel();
  if (std::unique_ptr<VoiceTap> tap = router_->takeVoiceTap()) tap->cancel();
  TrackFiles& files = router_->files();
  for (auto& [track, writer] : files.writers) writer->writer().cancelWriting();
  for (const std::filesystem::path& file : files.ownedFiles) {
    try {
      folder_->remove(file.filename().string());
    } catch (...) {
      if (!pending) pending = std::current_exception();
    }
  }
  if (pending) std::rethrow_exception(pending);
  files.writers.clear();
  return {{"cancelled", true}};
}

json::Object Recorder::save(std::exception_ptr pending) {
  const double end = router_->clock().duration();
  finishLiveMatte(end);
  finishWriters(end, pending);
  finishVoiceTap();
  if (pending) std::rethrow_exception(pending);

  TrackFiles& files = router_->files();
  auto screen = files.writers.find(Track::screen);
  const bool screenFrames = screen != files.writers.end() && screen->second->hasVideo();
  if (!router_->clock().origin() || (kind_ != SourceKind::external && !screenFrames)) {
    throw RecorderError(RecorderErrorCode::writerFailed, "No screen frames were recorded.");
  }
  files.setEntryField(Track::screen, "hasAudio", screen != files.writers.end() && screen->second->hasAudio());
  return writeManifest();
}

void Recorder::finishLiveMatte(double end) {
  std::unique_ptr<LiveMatte> matte = router_->takeLiveMatte();
  if (!matte) return;
  if (matte->finish(end, LiveMatte::kFinishTimeout)) {
    router_->files().files[LiveMatte::kManifestKey] = json::Object{{"path", LiveMatte::kFileName},
                                                                   {"width", matte->width()},
                                                                   {"height", matte->height()},
                                                                   {"fps", matte->fps()},
                                                                   {"method", matte->method()},
                                                                   {"layout", LiveMatte::kLayout}};
  }
  standardError("live camera background: " + std::to_string(matte->frames()) + " frames, " +
                std::to_string(matte->reusedMasks()) + " with the newest mask, on the " + matte->device());
}

// A camera or microphone file that broke does not cost the user the rest of
// the recording: it stays on the disk, left out of the manifest. Without its
// screen there is no recording to save.
void Recorder::finishWriters(double end, std::exception_ptr& pending) {
  TrackFiles& files = router_->files();
  for (auto& [track, writer] : files.writers) {
    try {
      writer->finish(end);
    } catch (...) {
      if (track == Track::screen || kind_ == SourceKind::external) {
        if (!pending) pending = std::current_exception();
      } else {
        standardError("the " + std::string(namesOf(track).key) + " file could not be finished: " +
                      mappedError(std::current_exception()).message());
        files.dropEntry(track);
      }
    }
  }
}

void Recorder::finishVoiceTap() {
  std::unique_ptr<VoiceTap> tap = router_->takeVoiceTap();
  if (tap && tap->finish(VoiceTap::kDrainSeconds)) {
    router_->files().files[VoiceTap::kManifestKey] =
        json::Object{{"path", VoiceTap::kFileName}, {"sampleRate", 48000}};
  }
}

json::Object Recorder::writeManifest() {
  const json::Value cleaned = finiteJSON(manifest(), "manifest");
  std::optional<std::string> text = json::serializePretty(cleaned);
  if (!text) throw RecorderError(RecorderErrorCode::writerFailed, "Cannot write the recording's manifest.");
  folder_->writeAtomically(kManifestFileName, *text + "\n");
  router_->files().ownedFiles.push_back(folder_->pathOf(kManifestFileName));
  emit({{"event", "stopped"}, {"manifest", cleaned}});
  return *cleaned.asObject();
}

json::Object Recorder::manifest() const {
  const SessionClock& clock = router_->clock();
  const double duration = clock.duration();
  json::Array pauses;
  for (const SessionClock::Pause& pause : clock.pauses()) {
    pauses.push_back(json::Object{{"startMs", pause.startMs}, {"endMs", pause.endMs}});
  }
  const std::optional<double> origin = clock.origin();
  const double end = origin.value_or(0) + duration + clock.removed();
  auto spans = [&](const TrackIntervals& intervals) {
    json::Array out;
    for (const TrackIntervals::Span& span : intervals.spans(origin, end)) {
      out.push_back(json::Object{{"startMs", span.startMs}, {"endMs", span.endMs}});
    }
    return out;
  };
  return {
      {"version", 1},
      {"helperVersion", helperVersion},
      {"source", source_},
      {"startedAtUnixMs", router_->startedAtUnixMs()},
      {"durationMs", duration * 1000},
      {"pauses", std::move(pauses)},
      {"micMuted", spans(router_->micMuted())},
      {"cameraOff", spans(router_->cameraOff())},
      {"files", router_->files().files},
      {"events", eventsEnabled_ ? json::Value(EventRecorder::kFileName) : json::Value(nullptr)},
  };
}

}  // namespace nrv::recorder
