// The commands that act on a running recording: begin, externalStarted,
// pause, resume, mute, camera, preview. Each makes its change in one step on
// the samples queue, so an event it causes precedes its reply.
#include <chrono>
#include <cmath>

#include "recorder/control/command_loop.h"
#include "recorder/control/recorder.h"
#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

namespace {

double wallClockMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

json::Object Recorder::begin() {
  json::Object result;
  sync([&] {
    if (!prepared_ || running_ || stopping_ || fatal_) {
      throw RecorderError(codes::kInvalidState, "The recording is not ready to start.");
    }
    if (kind_ == "external") {
      throw RecorderError(codes::kInvalidState, "This recording starts with its first phone frame.");
    }
    prepared_ = false;
    running_ = true;
    if (!lastScreen_) {
      result = {{"waitingForFrame", true}};
      return;
    }
    // The cached frame becomes the recording's first, at session time 0.
    Sample frame = std::move(*lastScreen_);
    lastScreen_.reset();
    const double host = hostSeconds();
    clock_.start(host);
    startedAtUnixMs_ = wallClockMs();
    emit({{"event", "started"}, {"hostStartMs", host * 1000}});
    consume(frame, "screen", false, host);
    result = {{"hostStartMs", host * 1000}};
  });
  return result;
}

json::Object Recorder::externalStarted(const nlohmann::json& command) {
  json::Object result;
  sync([&] {
    // Only an external recording starts here; any other waits for "begin".
    if (prepared_ && kind_ == "external") {
      prepared_ = false;
      running_ = true;
    }
    auto it = command.find("startedAtUnixMs");
    const bool number = it != command.end() && it->is_number() && std::isfinite(it->get<double>());
    if (!running_ || stopping_ || kind_ != "external" || clock_.origin() || !number) {
      throw RecorderError(codes::kInvalidState, "The phone recording is not ready.");
    }
    const double now = wallClockMs();
    const double t = it->get<double>();
    if (!(t <= now + 100 && now - t < 20000)) {
      throw RecorderError(codes::kInvalidCommand, "The phone recording could not be synchronized. Try again.");
    }
    const double host = hostSeconds() - (now - t) / 1000;
    clock_.start(host);
    startedAtUnixMs_ = t;
    emit({{"event", "started"}, {"hostStartMs", host * 1000}});
    result = {{"hostStartMs", host * 1000}, {"startedAtUnixMs", t}};
  });
  return result;
}

json::Object Recorder::pause() { return pauseOrResume(/*pause=*/true); }

json::Object Recorder::resume() { return pauseOrResume(/*pause=*/false); }

json::Object Recorder::pauseOrResume(bool pause) {
  json::Object result;
  sync([&] {
    if (pause) clock_.pause(hostSeconds());
    else clock_.resume(hostSeconds());
    const double atMs = clock_.position(hostSeconds()) * 1000;
    emit({{"event", pause ? "paused" : "resumed"}, {"atMs", atMs}});
    result = {{"atMs", atMs}};
  });
  return result;
}

json::Object Recorder::mute(bool on) {
  sync([&] {
    if (!running_ || stopping_ || !files_.writers.count("mic")) {
      throw RecorderError(codes::kInvalidState, "No microphone is being recorded.");
    }
    micMuted_.set(on, hostSeconds());
    if (on) micLevel_ = 0;
  });
  return {{"muted", on}};
}

json::Object Recorder::camera(bool on) {
  sync([&] {
    if (!running_ || stopping_ || !files_.writers.count("camera")) {
      throw RecorderError(codes::kInvalidState, "No camera is being recorded.");
    }
    cameraOff_.set(!on, hostSeconds());
  });
  return {{"on", on}};
}

json::Object Recorder::showPreview(bool on) {
  sync([&] { preview_->setOn(on); });
  return {{"on", on}};
}

}  // namespace nrv::recorder
