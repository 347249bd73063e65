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
  sync([&] {
    clock_.setDuration(std::max(clock_.duration(), clock_.position(t)));
    if (clock_.pausedAt()) {
      try {
        clock_.resume(t);
      } catch (...) {
      }
    }
    stopping_ = true;
    running_ = false;
    prepared_ = false;
    lastScreen_.reset();
    if (events_) events_->setAccepting(false);
  });
  stopLevelTimer();
  stopCapture();
  // The frame in hand is sent; its completion finds the preview gone.
  sync([&] { preview_.reset(); });

  std::exception_ptr pending;
  if (events_) {
    sync([&] {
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
    });
  }
  return cancel ? cancelFiles(pending) : save(pending);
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
    waiting = running_ && !stopping_ && !fatal_ && files_.writers.count("mic") > 0 && clock_.origin() &&
              !clock_.pausedAt();
    if (waiting) {
      closingAt_ = t;
      micCaughtUp_ = false;
    }
  });
  if (!waiting) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kMicCatchUpSeconds);
  bool caughtUp = false;
  while (!caughtUp && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    sync([&] { caughtUp = micCaughtUp_; });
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
  for (const auto& [track, flow] : flow_) {
    if (const int64_t n = flow.dropped.load(); n > 0) {
      dropped += (dropped.empty() ? "" : ", ") + std::to_string(n) + " " + track + " frames";
    }
  }
  if (!dropped.empty()) standardError("frames dropped while the writers were behind: " + dropped);
}

json::Object Recorder::cancelFiles(std::exception_ptr pending) {
  if (liveMatte_) {
    liveMatte_->cancel();
    liveMatte_.reset();
  }
  if (voiceTap_) {
    voiceTap_->cancel();
    voiceTap_.reset();
  }
  for (auto& [track, writer] : files_.writers) writer->writer().cancelWriting();
  for (const std::filesystem::path& file : files_.ownedFiles) {
    try {
      folder_->remove(file.filename().string());
    } catch (...) {
      if (!pending) pending = std::current_exception();
    }
  }
  if (pending) std::rethrow_exception(pending);
  files_.writers.clear();
  return {{"cancelled", true}};
}

json::Object Recorder::save(std::exception_ptr pending) {
  const double end = clock_.duration();
  if (liveMatte_) {
    if (liveMatte_->finish(end, LiveMatte::kFinishTimeout)) {
      files_.files["vareveVided"] = json::Object{{"path", LiveMatte::kFileName},
                                                 {"width", liveMatte_->width()},
                                                 {"height", liveMatte_->height()},
                                                 {"fps", liveMatte_->fps()},
                                                 {"method", liveMatte_->method()},
                                                 {"layout", LiveMatte::kLayout}};
    }
    standardError("live camera background: " + std::to_string(liveMatte_->frames()) + " frames, " +
                  std::to_string(liveMatte_->reusedMasks()) + " with the newest mask, on the " +
                  liveMatte_->device());
    liveMatte_.reset();
  }
  for (auto& [track, writer] : files_.writers) {
    try {
      writer->finish(end);
    } catch (...) {
      // A camera or microphone file that broke does not cost the user the
      // rest of the recording: it stays on the disk, left out of the
      // manifest. Without its screen there is no recording to save.
      if (track == "screen" || kind_ == "external") {
        if (!pending) pending = std::current_exception();
      } else {
        standardError("the " + track + " file could not be finished: " +
                      mappedError(std::current_exception()).message());
        files_.files.erase(track);
      }
    }
  }
  if (voiceTap_) {
    if (voiceTap_->finish(VoiceTap::kDrainSeconds)) {
      files_.files["micVoice"] = json::Object{{"path", VoiceTap::kFileName}, {"sampleRate", 48000}};
    }
    voiceTap_.reset();
  }
  if (pending) std::rethrow_exception(pending);

  auto screen = files_.writers.find("screen");
  const bool screenFrames = screen != files_.writers.end() && screen->second->hasVideo();
  if (!clock_.origin() || (kind_ != "external" && !screenFrames)) {
    throw RecorderError(codes::kWriterFailed, "No screen frames were recorded.");
  }
  if (const json::Object* entry = files_.files.count("screen") ? files_.files["screen"].asObject() : nullptr) {
    json::Object updated = *entry;
    updated["hasAudio"] = screen != files_.writers.end() && screen->second->hasAudio();
    files_.files["screen"] = std::move(updated);
  }

  const json::Value cleaned = finiteJSON(manifest(), "manifest");
  std::optional<std::string> text = json::serializePretty(cleaned);
  if (!text) throw RecorderError(codes::kWriterFailed, "Cannot write the recording's manifest.");
  folder_->writeAtomically("manifest.json", *text + "\n");
  files_.ownedFiles.push_back(folder_->pathOf("manifest.json"));
  emit({{"event", "stopped"}, {"manifest", cleaned}});
  return *cleaned.asObject();
}

json::Object Recorder::manifest() const {
  const double duration = clock_.duration();
  json::Array pauses;
  for (const SessionClock::Pause& pause : clock_.pauses()) {
    pauses.push_back(json::Object{{"startMs", pause.startMs}, {"endMs", pause.endMs}});
  }
  const std::optional<double> origin = clock_.origin();
  const double end = origin.value_or(0) + duration + clock_.removed();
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
      {"startedAtUnixMs", startedAtUnixMs_},
      {"durationMs", duration * 1000},
      {"pauses", std::move(pauses)},
      {"micMuted", spans(micMuted_)},
      {"cameraOff", spans(cameraOff_)},
      {"files", files_.files},
      {"events", eventsEnabled_ ? json::Value(EventRecorder::kFileName) : json::Value(nullptr)},
  };
}

}  // namespace nrv::recorder
