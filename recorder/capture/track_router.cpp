/*
 * Moves samples from the capture threads onto one queue, where they are filtered, timed, redacted
 * and written. Before posting, the deliver calls touch only atomic counters; the session state is
 * used inside queue tasks and has no lock. The order in route() matters: gate and admission, then
 * the clock, then redaction, then the late making of the screen writer, then the append. The voice
 * tap and the matte come after the append, so they see only samples that the writer took, already
 * redacted.
 */
#include "recorder/capture/track_router.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "recorder/capture/geometry.h"
#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

namespace {

double wallClockMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An invalid timestamp becomes NAN, which admits() later refuses as not finite.
double hostOf(const Sample& sample) {
  const MediaTime time = sample.presentationTime();
  return time.valid() ? time.seconds() : NAN;
}

}  // namespace

TrackRouter::TrackRouter(SerialQueue& queue, std::unique_ptr<PhonePreview> preview, Events events)
    : queue_(queue), events_(std::move(events)), preview_(std::move(preview)) {
  // Creates the counters up front, so capture threads later only look entries up and never change
  // the map's structure.
  for (Track track : kTracks) flow_[track];
}

bool TrackRouter::FlowCount::enter() {
  // Adding first and undoing on refusal keeps two threads from both taking the last slot: a thread
  // that finds 5 waiting gets in as the sixth, one that finds 6 steps back and counts a drop.
  const int before = inFlight.fetch_add(1);
  if (before >= kFramesInFlight) {
    inFlight.fetch_sub(1);
    dropped.fetch_add(1);
    return false;
  }
  int seen = maxInFlight.load();
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a
  // maximum at least as high.
  while (before + 1 > seen && !maxInFlight.compare_exchange_weak(seen, before + 1)) {
  }
  return true;
}

std::map<Track, TrackRouter::FlowStats> TrackRouter::flowStats() const {
  std::map<Track, FlowStats> stats;
  for (const auto& [track, flow] : flow_) stats[track] = FlowStats{flow.maxInFlight.load(), flow.dropped.load()};
  return stats;
}

void TrackRouter::deliver(Track track, MediaKind kind, Sample sample, double host) {
  const bool counted = kind == MediaKind::video;
  // Sound is not counted and so is never dropped here, however long the queue is.
  if (counted && !flow_.at(track).enter()) return;
  queue_.post([this, track, kind, counted, sample = std::move(sample), host] {
    // The slot is freed when the task starts, so the limit covers waiting pictures and not the one
    // being written.
    if (counted) flow_.at(track).inFlight.fetch_sub(1);
    route(sample, track, kind, host);
    // The preview gets the picture as captured and whatever route() did with it, so it also runs
    // while the gate is holding or after halt().
    if (track == Track::screen && kind == MediaKind::video && settings_.screenIsPhone) offerPreview(sample, host);
  });
}

void TrackRouter::deliverScreen(Sample frame, const ScreenFrameInfo& info) {
  if (!flow_.at(Track::screen).enter()) return;
  queue_.post([this, frame = std::move(frame), info] {
    flow_.at(Track::screen).inFlight.fetch_sub(1);
    if (!frame.dataReady || !info.complete) return;
    if (events_.screenInfo) events_.screenInfo(info);
    route(frame, Track::screen, MediaKind::video, hostOf(frame));
  });
}

void TrackRouter::addWriter(Track track, std::optional<int> width, std::optional<int> height, int fps, bool audio,
                            const AssetWriterFactory& open) {
  // The qualified name is needed because the member function hides the free one.
  nrv::recorder::addWriter(files_, track, width, height, fps, audio, open);
}

void TrackRouter::addScreenWriterAtFirstFrame(int fps, bool audio, AssetWriterFactory open) {
  pendingScreen_ = PendingScreen{fps, audio, std::move(open)};
}

void TrackRouter::setGate(Gate gate) {
  gate_ = gate;
  // Leaving `holding` discards the held picture, so takeHeldScreen() has to be called before the
  // gate opens.
  if (gate != Gate::holding) heldScreen_.reset();
}

std::optional<Sample> TrackRouter::takeHeldScreen() {
  std::optional<Sample> frame = std::move(heldScreen_);
  // A moved-from optional still counts as holding a value; the reset really empties it.
  heldScreen_.reset();
  return frame;
}

void TrackRouter::startClock(double host, double startedAtUnixMs) {
  clock_.start(host);
  startedAtUnixMs_ = startedAtUnixMs;
  if (events_.started) events_.started(host);
}

void TrackRouter::closeAt(double host) {
  closingAt_ = host;
  micCaughtUp_ = false;
}

void TrackRouter::mute(bool on, double host) {
  micMuted_.set(on, host);
  if (on) micLevel_ = 0;
}

double TrackRouter::takeMicLevel() {
  const double level = micLevel_;
  micLevel_ = 0;
  return level;
}

void TrackRouter::route(const Sample& sample, Track track, MediaKind kind, double host) {
  const bool screenPicture = track == Track::screen && kind == MediaKind::video;
  if (gate_ == Gate::holding) {
    if (screenPicture) heldScreen_ = sample;
    return;
  }
  if (!admits(track, kind, host)) return;
  // This comes after admits(), so a picture without a finite stamp cannot become the origin of the
  // timeline.
  if (!clock_.origin() && screenPicture) startClockAtFirstScreen(host);
  const std::optional<double> t = clock_.time(host);
  if (!t) return;

  std::optional<Sample> replaced;
  try {
    // If the replacement cannot be made, the sample is dropped and the failure reported; the
    // original must not reach the writer.
    replaced = redacted(sample, track, host);
  } catch (...) {
    events_.failed(std::current_exception());
    return;
  }
  const Sample& routed = replaced ? *replaced : sample;
  if (screenPicture && pendingScreen_ && routed.image && !makePendingScreenWriter(routed)) return;
  // A failed append also skips the level below.
  if (!write(routed, track, kind, *t, host)) return;
  // Keeps the peak until takeMicLevel() resets it. The test is the switch's present state, not the
  // stamp: a late block from before the mute is written with its sound but shows no level.
  if (track == Track::mic) micLevel_ = micMuted_.active() ? 0 : std::max(micLevel_, rms(routed));
}

bool TrackRouter::admits(Track track, MediaKind kind, double host) const {
  if (gate_ != Gate::open || halted_ || !std::isfinite(host)) return false;
  // While stop waits for the microphone, only its sound from before stop.
  if (closingAt_) return track == Track::mic && kind == MediaKind::audio && host < *closingAt_;
  return true;
}

void TrackRouter::startClockAtFirstScreen(double host) {
  // Takes the picture's age off the wall clock: a picture 0.05 s old, handled at 1,000,000 ms,
  // gives a start of 999,950 ms.
  startClock(host, wallClockMs() - (hostSeconds() - host) * 1000);
}

std::optional<Sample> TrackRouter::redacted(const Sample& sample, Track track, double host) {
  if (track == Track::mic && micMuted_.contains(host)) return redactor_.silentAudio(sample);
  if (track == Track::camera && cameraOff_.contains(host)) return redactor_.blackVideo(sample);
  return std::nullopt;
}

bool TrackRouter::makePendingScreenWriter(const Sample& frame) {
  const int w = frame.image->width;
  const int h = frame.image->height;
  // On this return and after a failed open, pendingScreen_ stays set, so the next picture that
  // gets this far tries again.
  if (w < 2 || h < 2) return false;
  const auto [cw, ch] = cappedSize(w, h, 3840);
  try {
    addWriter(Track::screen, cw, ch, pendingScreen_->fps, pendingScreen_->audio, pendingScreen_->open);
  } catch (...) {
    events_.failed(std::current_exception());
    return false;
  }
  if (events_.screenSized) {
    // The scale is written width over captured width: 4000 pixels written as 2000 give 0.5.
    events_.screenSized(Rect{0, 0, static_cast<double>(w), static_cast<double>(h)}, static_cast<double>(cw) / w);
  }
  // Cleared only now, since addWriter() was using the factory stored in it by reference.
  pendingScreen_.reset();
  return true;
}

bool TrackRouter::write(const Sample& sample, Track track, MediaKind kind, double t, double host) {
  auto it = files_.writers.find(track);
  // A track without a writer is no failure: true lets route() still measure the microphone's
  // level.
  if (it == files_.writers.end()) return true;
  bool taken = false;
  try {
    taken = it->second->append(sample, kind == MediaKind::audio, t);
  } catch (...) {
    events_.failed(std::current_exception());
    return false;
  }
  if (!taken) return true;
  handOn(sample, track, kind, t);
  // Tracks arrive interleaved, so the end may only grow: at 2.0 s, a block ending at 1.9 s changes
  // nothing.
  clock_.setDuration(std::max(clock_.duration(), endOf(sample, track, kind, t)));
  const double d = sample.durationSeconds();
  // With the close at 10.00, a block stamped 9.98 that lasts 0.03 s reaches it; a negative
  // duration counts as zero.
  if (closingAt_ && track == Track::mic && host + std::max(d, 0.0) >= *closingAt_) micCaughtUp_ = true;
  return true;
}

void TrackRouter::handOn(const Sample& sample, Track track, MediaKind kind, double t) {
  if (track == Track::mic && voiceTap_) voiceTap_->offer(sample, t);
  if (track == Track::camera && kind == MediaKind::video && liveMatte_) liveMatte_->offer(sample, t);
}

// Where a taken sample ends on the session timeline: a picture without a
// duration lasts one picture at its track's rate.
double TrackRouter::endOf(const Sample& sample, Track track, MediaKind kind, double t) const {
  const double d = sample.durationSeconds();
  if (d > 0 && std::isfinite(d)) return t + d;
  if (kind == MediaKind::audio) return t;
  if (track == Track::camera) return t + 1.0 / 30;
  return t + 1.0 / settings_.screenFps;
}

void TrackRouter::offerPreview(const Sample& frame, double host) {
  if (!preview_ || gate_ == Gate::shut) return;
  preview_->offer(frame, host, [this] {
    // The callback goes through the queue and checks again, because endPreview() may have removed
    // the preview in the meantime.
    queue_.post([this] {
      if (preview_) preview_->clearBusy();
    });
  });
}

double TrackRouter::rms(const Sample& sample) {
  if (!sample.audioFormat || !sample.audioFormat->isLinearPCM() || !sample.data) return 0;
  const AudioFormat& format = *sample.audioFormat;
  const std::vector<uint8_t>& bytes = *sample.data;
  double sum = 0;
  size_t n = 0;
  if (format.bitsPerChannel == 16) {
    n = bytes.size() / 2;
    for (size_t i = 0; i < n; ++i) {
      int16_t v;
      // Copied out because the byte buffer promises no alignment for wider types; an odd byte at
      // the end is left out by the division above.
      std::memcpy(&v, bytes.data() + 2 * i, 2);
      // Maps the 16-bit range to -1 up to just under 1: samples of 16384 and -16384 become 0.5 and
      // -0.5, a level of 0.5.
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
  // Covers empty blocks and unsupported sample sizes, and avoids dividing by zero.
  if (n == 0) return 0;
  // Float samples may exceed 1, hence the cap.
  return std::min(std::sqrt(sum / static_cast<double>(n)), 1.0);
}

}  // namespace nrv::recorder
