#include "recorder/platform/pulse/pulse_record_stream.h"

#include <algorithm>
#include <cmath>

#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

double BlockStamps::next(double measured, size_t frames) {
  // A stream loses no frames (the server marks what it lost as a hole, which
  // is read as silence), so the count of frames is the steadier clock; the
  // measured time only corrects its offset and rate. Measurements far off
  // for a while (a stale latency after the machine stalled, until libpulse's
  // timing catches up) are ignored; a difference that lasts three seconds
  // starts the stamps over from the measured time.
  constexpr double kFar = 0.020;
  constexpr int kFarBlocksToRestart = 300;
  // Blocks over which the offset is averaged: a plain mean up to there, a
  // running average after. A device 100 ppm off the host clock then lags
  // by 2 ms.
  constexpr int64_t kAveragedBlocks = 2000;
  double stamp = measured;
  if (expected_) {
    const double difference = measured - *expected_;
    if (std::fabs(difference) <= kFar) {
      farBlocks_ = 0;
      averaged_ = std::min(averaged_ + 1, kAveragedBlocks);
      stamp = *expected_ + difference / static_cast<double>(averaged_ + 1);
    } else if (++farBlocks_ < kFarBlocksToRestart) {
      stamp = *expected_;
    } else {
      farBlocks_ = 0;
      averaged_ = 0;
    }
  }
  expected_ = stamp + static_cast<double>(frames) / rate_;
  return stamp;
}

PulseRecordStream::PulseRecordStream(PulseConnection& connection, RecordSettings settings, Blocks blocks,
                                     std::function<void()> ended)
    : connection_(connection), settings_(std::move(settings)), blocks_(std::move(blocks)), ended_(std::move(ended)) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

bool PulseRecordStream::start(Deadline deadline) { return connect() && waitReady(deadline); }

bool PulseRecordStream::waitReady(Deadline deadline) {
  // A stream that fails is stopped by its owner through `ended`, even here.
  const bool settled = connection_.waitUntil(
      [&] { return !stream_ || pa_stream_get_state(stream_) != PA_STREAM_CREATING; }, deadline);
  return settled && stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY;
}

bool PulseRecordStream::connect() {
  if (stream_ || stopped_) return false;
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, RecordSettings::kRate, settings_.channels};
  pa_channel_map map;
  if (settings_.map && settings_.map->channels == settings_.channels) {
    map = *settings_.map;
  } else {
    pa_channel_map_init_auto(&map, settings_.channels, PA_CHANNEL_MAP_DEFAULT);
  }
  stream_ = pa_stream_new(connection_.context(), "recording", &format, &map);
  if (!stream_) return false;
  pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* data) { static_cast<PulseRecordStream*>(data)->changed(); }, this);
  pa_stream_set_read_callback(
      stream_, [](pa_stream*, size_t, void* data) { static_cast<PulseRecordStream*>(data)->read(); }, this);
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.fragsize = static_cast<uint32_t>(RecordSettings::kBlockFrames * pa_frame_size(&format));
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                    PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
  return pa_stream_connect_record(stream_, settings_.source.c_str(), &attributes, flags) >= 0;
}

void PulseRecordStream::stop() {
  stopped_ = true;
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseRecordStream::changed() {
  if (stopped_ || !stream_) return;
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    stopped_ = true;
    if (ended_) ended_();
  }
}

void PulseRecordStream::read() {
  const size_t channels = settings_.channels;
  // The latency is the age of the oldest unread frame: it was recorded that
  // long before now.
  pa_usec_t latency = 0;
  int negative = 0;
  const double now = hostSeconds();
  const bool timed = pa_stream_get_latency(stream_, &latency, &negative) == 0;
  double oldest = timed ? now - (negative ? -1.0 : 1.0) * static_cast<double>(latency) / 1e6 : NAN;
  const bool settling = settleReads_ < kSettleReads;
  if (settling && !pending_.empty() && !std::isnan(oldest)) {
    // Where this read puts the frames waiting, against where the first read did.
    const double waiting = static_cast<double>(pending_.size() / channels) / RecordSettings::kRate;
    settleOffsets_.push_back(oldest - waiting - pendingHost_);
  }
  while (!stopped_ && pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    const size_t frames = bytes / (sizeof(float) * channels);
    if (pending_.empty()) {
      // Without timing yet, the newest frame is taken as recorded just now.
      pendingHost_ = std::isnan(oldest) ? now - static_cast<double>(frames) / RecordSettings::kRate : oldest;
    }
    const float* samples = static_cast<const float*>(data);
    if (samples) {
      pending_.insert(pending_.end(), samples, samples + frames * channels);
    } else {
      // A hole: the server lost that much; silence keeps the timeline.
      pending_.resize(pending_.size() + frames * channels, 0.0f);
    }
    pa_stream_drop(stream_);
    if (!std::isnan(oldest)) oldest += static_cast<double>(frames) / RecordSettings::kRate;
  }
  if (stopped_ || pending_.empty()) return;
  if (settling) {
    if (++settleReads_ < kSettleReads) return;
    settleOffsets_.push_back(0);  // the first read's own
    std::nth_element(settleOffsets_.begin(), settleOffsets_.begin() + settleOffsets_.size() / 2,
                     settleOffsets_.end());
    pendingHost_ += settleOffsets_[settleOffsets_.size() / 2];
  }
  // Servers may hand out a few frames at a time: blocks go on in whole
  // 10 ms (what waited while the stream settled, too).
  const size_t pendingFrames = pending_.size() / channels;
  if (pendingFrames < RecordSettings::kBlockFrames) return;
  size_t from = 0;
  while (!stopped_ && from < pendingFrames) {
    const size_t left = pendingFrames - from;
    const size_t frames = left < 2 * RecordSettings::kBlockFrames ? left : RecordSettings::kBlockFrames;
    const double host = stamps_.next(pendingHost_ + static_cast<double>(from) / RecordSettings::kRate, frames);
    blocks_(pending_.data() + from * channels, frames, host);
    from += frames;
  }
  pending_.clear();
}

}  // namespace nrv::recorder
