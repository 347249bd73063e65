/*
 * Holds the frame of a recording session: building and tearing down, the way from capture threads
 * to the samples queue, fatal failures and the level timer. Samples enter through sinks that hold
 * only a weak reference and pass them to the router, whose events come back to the handlers set
 * here. Failures from other threads are posted to the queue, where the first one halts the router
 * and is announced. The timer thread does nothing but post ticks, and it must be joined before the
 * queue ends.
 */
#include "recorder/control/recorder.h"

#include <unistd.h>

#include <chrono>
#include <cmath>

#include "common/io.h"
#include "recorder/capture/geometry.h"
#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"

namespace nrv::recorder {

// The constructor is private, so std::make_shared cannot reach it. A shared owner is required,
// because the sinks call weak_from_this().
std::shared_ptr<Recorder> Recorder::create(const Platform& platform) {
  return std::shared_ptr<Recorder>(new Recorder(platform));
}

Recorder::Recorder(const Platform& platform)
    : platform_(platform), queue_(std::make_unique<SerialQueue>("recorder.samples")) {
  // Built in the body because it needs the queue: router_ is declared before queue_, so in the
  // initializer list it would be made while queue_ is still null.
  router_ = std::make_unique<TrackRouter>(*queue_, std::make_unique<PhonePreview>(kPreviewDescriptor), routerEvents());
}

Recorder::~Recorder() {
  // Comes first, because the timer thread posts to the queue that is destroyed below.
  stopLevelTimer();
  // Tasks still posted find the recording stopping; the queue runs them and
  // ends before any field goes.
  queue_->sync([this] {
    stopping_ = true;
    router_->setGate(TrackRouter::Gate::shut);
    router_->endPreview();
  });
  queue_.reset();
}

TrackRouter::Events Recorder::routerEvents() {
  TrackRouter::Events events;
  // The host time is in seconds and the event in milliseconds: 12.5 becomes 12500.
  events.started = [](double host) { emit({{"event", "started"}, {"hostStartMs", host * 1000}}); };
  events.failed = [this](std::exception_ptr error) { fail(error); };
  events.screenSized = [this](const Rect& frame, double scale) { setSourceFrame(frame, scale); };
  events.screenInfo = [this](const ScreenFrameInfo& info) { followWindow(info); };
  return events;
}

void Recorder::post(std::function<void(Recorder&)> step) {
  // The queue ends before the recorder does, so a task may hold it plainly.
  queue_->post([this, step = std::move(step)] { step(*this); });
}

void Recorder::failFromAnyThread(std::exception_ptr error) {
  post([error](Recorder& self) { self.fail(error); });
}

// A backend may call late: once the recorder is gone the lock fails and the sample is dropped.
// Until then the router is called on the backend's own thread.
SampleSink Recorder::sinkFor(Track track, MediaKind kind) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  return [weak, track, kind](Sample sample, double host) {
    if (std::shared_ptr<Recorder> self = weak.lock()) self->router_->deliver(track, kind, std::move(sample), host);
  };
}

FailureSink Recorder::failureSink(RecorderErrorCode code, std::string otherwise) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  return [weak, code, otherwise = std::move(otherwise)](std::exception_ptr error) {
    if (std::shared_ptr<Recorder> self = weak.lock()) {
      // A null error still ends the recording, with the code and text given when the sink was
      // made.
      self->failFromAnyThread(error ? error : std::make_exception_ptr(RecorderError(code, otherwise)));
    }
  };
}

std::map<std::string, Recorder::FlowStats> Recorder::flowStats() const {
  std::map<std::string, FlowStats> stats;
  for (const auto& [track, flow] : router_->flowStats()) stats[std::string(namesOf(track).key)] = flow;
  return stats;
}

void Recorder::followWindow(const ScreenFrameInfo& info) {
  if (kind_ != SourceKind::window || !events_) return;
  // Points become video pixels: 640 x 360 points at a factor of 2 give 1280 x 720. The video
  // rectangle and the screen frame are updated independently, so a frame that brings only one of
  // them leaves the other as it was.
  if (info.contentRect && info.scaleFactor > 0) {
    Rect video{info.contentRect->x * info.scaleFactor, info.contentRect->y * info.scaleFactor,
               info.contentRect->width * info.scaleFactor, info.contentRect->height * info.scaleFactor};
    if (video.width > 0 && video.height > 0) events_->setVideoRect(video);
  }
  if (info.screenRect && info.screenRect->width > 0 && info.screenRect->height > 0) {
    events_->setFrame(*info.screenRect);
  }
}

void Recorder::setSourceFrame(const Rect& frame, double scale) {
  source_["frame"] = rectJSON(frame);
  source_["scale"] = scale;
}

void Recorder::fail(std::exception_ptr error) {
  // Only the first failure counts, and none is announced once stopping has begun.
  if (stopping_ || fatal_) return;
  fatal_ = mappedError(error);
  router_->halt();
  emit({{"event", "error"},
        {"code", std::string(codeText(fatal_->code()))},
        {"message", fatal_->message()},
        {"fatal", true}});
  // Called last, so the error event has been emitted before the command loop is asked to stop.
  if (onFatal_) onFatal_();
}

void Recorder::arm(bool prepare) {
  // Flags and gate change in one queue step, so no task sees a running recording with a gate that
  // is still holding.
  sync([&] {
    running_ = !prepare;
    prepared_ = prepare;
    router_->setGate(prepare ? TrackRouter::Gate::holding : TrackRouter::Gate::open);
  });
  levelTimer_ = std::thread([this] {
    std::unique_lock lock(levelLock_);
    for (;;) {
      // The first tick comes at once, then one every 100 ms.
      post([](Recorder& self) { self.levelTick(); });
      // The wait releases the lock and tests levelStop_ before sleeping, so a stop requested while
      // a tick was being posted is not missed.
      if (levelWake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return levelStop_; })) return;
    }
  });
}

void Recorder::stopLevelTimer() {
  {
    std::lock_guard lock(levelLock_);
    levelStop_ = true;
  }
  levelWake_.notify_all();
  // A timer that was never armed or is already joined is not joinable, so stopping again does no
  // harm.
  if (levelTimer_.joinable()) levelTimer_.join();
}

void Recorder::levelTick() {
  const SessionClock& clock = router_->clock();
  // No level is reported before the clock has an origin or while it is paused.
  if (!running_ || !clock.origin() || clock.pausedAt()) return;
  emit({{"event", "level"}, {"mic", router_->takeMicLevel()}}, OutputPriority::droppable);
}

// Copies the value recursively and extends the path on the way: from "a", key "b" and index 2 lead
// to "a.b[2]". Integers, strings and other values pass through unchanged.
json::Value Recorder::finiteJSON(const json::Value& value, const std::string& path) {
  if (const json::Object* object = value.asObject()) {
    json::Object out;
    for (const auto& [key, member] : *object) out.emplace(key, finiteJSON(member, path + "." + key));
    return out;
  }
  if (const json::Array* array = value.asArray()) {
    json::Array out;
    out.reserve(array->size());
    for (size_t i = 0; i < array->size(); ++i) out.push_back(finiteJSON((*array)[i], path + "[" + std::to_string(i) + "]"));
    return out;
  }
  if (const double* d = value.asDouble(); d && !std::isfinite(*d)) {
    const char* text = std::isnan(*d) ? "nan" : (*d > 0 ? "inf" : "-inf");
    writeFully(STDERR_FILENO, "not a finite number at " + path + ": " + text + "\n");
    // JSON has no notation for NaN or infinity, so a number takes its place.
    return 0;
  }
  return value;
}

}  // namespace nrv::recorder
