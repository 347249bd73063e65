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

// Milliseconds since the Unix epoch with their fraction, the same scale as "startedAtUnixMs". The
// system clock can be adjusted, so durations are not measured with it.
double wallClockMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

json::Object Recorder::begin() {
  json::Object result;
  sync([&] {
    // A second "begin" fails here, since the first one clears prepared_ and sets running_.
    if (!prepared_ || running_ || stopping_ || fatal_) {
      throw RecorderError(RecorderErrorCode::invalidState, "The recording is not ready to start.");
    }
    if (kind_ == SourceKind::external) {
      throw RecorderError(RecorderErrorCode::invalidState, "This recording starts with its first phone frame.");
    }
    prepared_ = false;
    running_ = true;
    // Taking the held frame, opening the gate and routing the frame happen in one queue step, so
    // no other task on the queue can slip in between.
    std::optional<Sample> frame = router_->takeHeldScreen();
    router_->setGate(TrackRouter::Gate::open);
    // The recording now runs, but its clock has no origin yet; the reply tells the caller that the
    // start time is still to come.
    if (!frame) {
      result = {{"waitingForFrame", true}};
      return;
    }
    // The held frame becomes the recording's first, at session time 0.
    const double host = hostSeconds();
    // One reading of the host clock serves both calls. A second reading would place the frame
    // slightly after time 0.
    router_->startClock(host, wallClockMs());
    router_->route(*frame, Track::screen, MediaKind::video, host);
    result = {{"hostStartMs", host * 1000}};
  });
  return result;
}

json::Object Recorder::externalStarted(const nlohmann::json& command) {
  json::Object result;
  sync([&] {
    // Only an external recording starts here; any other waits for "begin".
    if (prepared_ && kind_ == SourceKind::external) {
      prepared_ = false;
      running_ = true;
      router_->setGate(TrackRouter::Gate::open);
    }
    auto it = command.find("startedAtUnixMs");
    const bool number = it != command.end() && it->is_number() && std::isfinite(it->get<double>());
    // An existing clock origin means that the phone recording has already been synchronized, so a
    // second call is refused. A missing, non-numeric or infinite time fails the same way.
    if (!running_ || stopping_ || kind_ != SourceKind::external || router_->clock().origin() || !number) {
      throw RecorderError(RecorderErrorCode::invalidState, "The phone recording is not ready.");
    }
    const double now = wallClockMs();
    const double t = it->get<double>();
    // Accepts a start up to 100 ms ahead of this clock and less than 20 s behind it. With now at
    // 1000000, 1000100 and 980001 pass, while 1000101 and 980000 do not.
    if (!(t <= now + 100 && now - t < 20000)) {
      throw RecorderError(RecorderErrorCode::invalidCommand,
                          "The phone recording could not be synchronized. Try again.");
    }
    // Carries the wall-clock start over to the host clock by its age: a start 1500 ms ago, with
    // the host clock at 50.0 s, gives 48.5 s and a reply of 48500.
    const double host = hostSeconds() - (now - t) / 1000;
    router_->startClock(host, t);
    result = {{"hostStartMs", host * 1000}, {"startedAtUnixMs", t}};
  });
  return result;
}

json::Object Recorder::pause() { return pauseOrResume(/*pause=*/true); }

json::Object Recorder::resume() { return pauseOrResume(/*pause=*/false); }

json::Object Recorder::pauseOrResume(bool pause) {
  json::Object result;
  sync([&] {
    SessionClock& clock = router_->clock();
    // The clock changes before anything is emitted, so if it throws, neither the event nor the
    // reply is produced.
    if (pause) clock.pause(hostSeconds());
    else clock.resume(hostSeconds());
    // Computed once, so the event and the reply carry the same position.
    const double atMs = clock.position(hostSeconds()) * 1000;
    emit({{"event", pause ? "paused" : "resumed"}, {"atMs", atMs}});
    result = {{"atMs", atMs}};
  });
  return result;
}

json::Object Recorder::mute(bool on) {
  sync([&] {
    if (!running_ || stopping_ || !router_->records(Track::mic)) {
      throw RecorderError(RecorderErrorCode::invalidState, "No microphone is being recorded.");
    }
    // The host time goes along, so the router knows the moment from which the change applies.
    router_->mute(on, hostSeconds());
  });
  return {{"muted", on}};
}

json::Object Recorder::camera(bool on) {
  sync([&] {
    if (!running_ || stopping_ || !router_->records(Track::camera)) {
      throw RecorderError(RecorderErrorCode::invalidState, "No camera is being recorded.");
    }
    // The router's switch has the opposite sense: "on" true means hiding is false.
    router_->hideCamera(!on, hostSeconds());
  });
  return {{"on", on}};
}

// Unlike mute and camera this checks no state, so the preview can be switched before the recording
// runs.
json::Object Recorder::showPreview(bool on) {
  sync([&] { router_->setPreviewOn(on); });
  return {{"on", on}};
}

}  // namespace nrv::recorder
