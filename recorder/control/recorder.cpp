#include "recorder/control/recorder.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

#include "common/io.h"
#include "recorder/capture/geometry.h"
#include "recorder/capture/media_writer.h"
#include "recorder/control/command_loop.h"
#include "recorder/control/preview_descriptor.h"
#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

std::shared_ptr<Recorder> Recorder::create(const Platform& platform) {
  return std::shared_ptr<Recorder>(new Recorder(platform));
}

Recorder::Recorder(const Platform& platform)
    : platform_(platform),
      preview_(std::make_unique<PhonePreview>(kPreviewDescriptor)),
      queue_(std::make_unique<SerialQueue>("recorder.samples")) {
  for (const char* track : {"screen", "camera", "mic"}) flow_[track];
}

Recorder::~Recorder() {
  stopLevelTimer();
  // Tasks still posted find the recording stopping; the queue runs them and
  // ends before any field goes.
  queue_->sync([this] {
    stopping_ = true;
    preview_.reset();
  });
  queue_.reset();
}

void Recorder::post(std::function<void(Recorder&)> step) {
  // The queue ends before the recorder does, so a task may hold it plainly.
  queue_->post([this, step = std::move(step)] { step(*this); });
}

void Recorder::failFromAnyThread(std::exception_ptr error) {
  post([error](Recorder& self) { self.fail(error); });
}

SampleSink Recorder::sinkFor(const std::string& track, bool audio) {
  std::weak_ptr<Recorder> weak = weak_from_this();
  return [weak, track, audio](Sample sample, double host) {
    if (std::shared_ptr<Recorder> self = weak.lock()) self->deliver(track, audio, std::move(sample), host);
  };
}

bool Recorder::FlowCount::enter() {
  const int before = inFlight.fetch_add(1);
  if (before >= kFramesInFlight) {
    inFlight.fetch_sub(1);
    dropped.fetch_add(1);
    return false;
  }
  int seen = maxInFlight.load();
  while (before + 1 > seen && !maxInFlight.compare_exchange_weak(seen, before + 1)) {
  }
  return true;
}

std::map<std::string, Recorder::FlowStats> Recorder::flowStats() const {
  std::map<std::string, FlowStats> stats;
  for (const auto& [track, flow] : flow_) stats[track] = FlowStats{flow.maxInFlight.load(), flow.dropped.load()};
  return stats;
}

void Recorder::deliver(const std::string& track, bool audio, Sample sample, double host) {
  if (!audio && !flow_.at(track).enter()) return;
  post([track, audio, sample = std::move(sample), host](Recorder& self) {
    if (!audio) self.flow_.at(track).inFlight.fetch_sub(1);
    self.consume(sample, track, audio, host);
    // A phone's screen also feeds the preview.
    if (track == "screen" && !audio && self.kind_ == "device") self.offerPreview(sample, host);
  });
}

void Recorder::consume(const Sample& sample, const std::string& track, bool audio, double host) {
  const bool screenVideo = track == "screen" && !audio;
  // Prepared: only the newest screen frame is kept, for "begin".
  if (prepared_ && !running_) {
    if (screenVideo) lastScreen_ = sample;
    return;
  }
  if (!running_ || stopping_ || fatal_ || !std::isfinite(host)) return;
  if (closingAt_ && (track != "mic" || !audio || host >= *closingAt_)) return;

  if (!clock_.origin() && screenVideo) {
    clock_.start(host);
    const double nowMs =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
    startedAtUnixMs_ = nowMs - (hostSeconds() - host) * 1000;
    emit({{"event", "started"}, {"hostStartMs", host * 1000}});
  }
  const std::optional<double> t = clock_.time(host);
  if (!t) return;

  std::optional<Sample> replaced;
  try {
    if (track == "mic" && micMuted_.contains(host)) replaced = redactor_.silentAudio(sample);
    if (track == "camera" && cameraOff_.contains(host)) replaced = redactor_.blackVideo(sample);
  } catch (...) {
    fail(std::current_exception());
    return;
  }
  const Sample& routed = replaced ? *replaced : sample;

  if (screenVideo && pendingScreen_ && routed.image) {
    const int w = routed.image->width;
    const int h = routed.image->height;
    if (w < 2 || h < 2) return;
    const auto [cw, ch] = cappedSize(w, h, 3840);
    try {
      addWriter("screen", cw, ch, pendingScreen_->fps, pendingScreen_->audio);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    source_["frame"] = rectJSON(Rect{0, 0, static_cast<double>(w), static_cast<double>(h)});
    source_["scale"] = static_cast<double>(cw) / w;
    pendingScreen_.reset();
  }

  if (auto it = files_.writers.find(track); it != files_.writers.end()) {
    bool taken = false;
    try {
      taken = it->second->append(routed, audio, *t);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    if (taken) {
      if (track == "mic" && voiceTap_) voiceTap_->offer(routed, *t);
      if (track == "camera" && !audio && liveMatte_) liveMatte_->offer(routed, *t);
      const double d = sample.durationSeconds();
      double end;
      if (d > 0 && std::isfinite(d)) end = *t + d;
      else if (audio) end = *t;
      else if (track == "camera") end = *t + 1.0 / 30;
      else end = *t + 1.0 / screenFPS_;
      clock_.setDuration(std::max(clock_.duration(), end));
      if (closingAt_ && track == "mic" && host + std::max(d, 0.0) >= *closingAt_) micCaughtUp_ = true;
    }
  }

  if (track == "mic") micLevel_ = micMuted_.active() ? 0 : std::max(micLevel_, rms(routed));
}

void Recorder::deliverScreen(Sample frame, const ScreenFrameInfo& info) {
  if (!flow_.at("screen").enter()) return;
  post([frame = std::move(frame), info](Recorder& self) {
    self.flow_.at("screen").inFlight.fetch_sub(1);
    if (!self.onScreenFrame(frame, info)) return;
    const MediaTime time = frame.presentationTime();
    self.consume(frame, "screen", false, time.valid() ? time.seconds() : NAN);
  });
}

bool Recorder::onScreenFrame(const Sample& frame, const ScreenFrameInfo& info) {
  if (!frame.dataReady || !info.complete) return false;
  // A window moves and resizes: the event log follows it.
  if (kind_ == "window" && events_) {
    if (info.contentRect && info.scaleFactor > 0) {
      Rect video{info.contentRect->x * info.scaleFactor, info.contentRect->y * info.scaleFactor,
                 info.contentRect->width * info.scaleFactor, info.contentRect->height * info.scaleFactor};
      if (video.width > 0 && video.height > 0) events_->setVideoRect(video);
    }
    if (info.screenRect && info.screenRect->width > 0 && info.screenRect->height > 0) {
      events_->setFrame(*info.screenRect);
    }
  }
  return true;
}

void Recorder::offerPreview(const Sample& frame, double host) {
  if (!preview_ || !(running_ || prepared_) || stopping_) return;
  preview_->offer(frame, host, [this] {
    post([](Recorder& self) {
      if (self.preview_) self.preview_->clearBusy();
    });
  });
}

void Recorder::fail(std::exception_ptr error) {
  if (stopping_ || fatal_) return;
  fatal_ = mappedError(error);
  emit({{"event", "error"}, {"code", fatal_->code()}, {"message", fatal_->message()}, {"fatal", true}});
  if (onFatal_) onFatal_();
}

void Recorder::arm(bool prepare) {
  sync([&] {
    running_ = !prepare;
    prepared_ = prepare;
  });
  levelTimer_ = std::thread([this] {
    std::unique_lock lock(levelLock_);
    for (;;) {
      // The first tick comes at once, then one every 100 ms.
      post([](Recorder& self) { self.levelTick(); });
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
  if (levelTimer_.joinable()) levelTimer_.join();
}

void Recorder::levelTick() {
  if (!running_ || !clock_.origin() || clock_.pausedAt()) return;
  emit({{"event", "level"}, {"mic", micLevel_}}, OutputPriority::droppable);
  micLevel_ = 0;
}

double Recorder::rms(const Sample& sample) {
  if (!sample.audioFormat || !sample.audioFormat->isLinearPCM() || !sample.data) return 0;
  const AudioFormat& format = *sample.audioFormat;
  const std::vector<uint8_t>& bytes = *sample.data;
  double sum = 0;
  size_t n = 0;
  if (format.bitsPerChannel == 16) {
    n = bytes.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      int16_t v;
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      const double x = v / 32768.0;
      sum += x * x;
    }
  } else if (format.bitsPerChannel == 32 && format.isFloat()) {
    n = bytes.size() / 4;
    for (size_t i = 0; i < n; ++i) {
      float v;
      std::memcpy(&v, bytes.data() + 4 * i, 4);
      sum += static_cast<double>(v) * v;
    }
  }
  if (n == 0) return 0;
  return std::min(std::sqrt(sum / static_cast<double>(n)), 1.0);
}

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
    return 0;
  }
  return value;
}

}  // namespace nrv::recorder
