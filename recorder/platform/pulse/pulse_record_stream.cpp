#include "recorder/platform/pulse/pulse_record_stream.h"

#include <sys/time.h>

#include <cmath>

#include "recorder/platform/host_clock.h"

namespace nrv::recorder {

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
  const size_t frameBytes = sizeof(float) * channels;
  const double now = hostSeconds();
  // A fresh timing update says which frame the server had written by when:
  // the frame at its write index was recorded the source's latency before
  // the update was made. Frames are numbered as the stamps count them: those
  // already stamped, then those kept back, then the unread ones.
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  if (timing && !timing->write_index_corrupt && !timing->read_index_corrupt &&
      (timing->timestamp.tv_sec != measuredAt_.tv_sec || timing->timestamp.tv_usec != measuredAt_.tv_usec)) {
    measuredAt_ = timing->timestamp;
    timeval wall{};
    gettimeofday(&wall, nullptr);
    const double age = static_cast<double>(wall.tv_sec - timing->timestamp.tv_sec) +
                       static_cast<double>(wall.tv_usec - timing->timestamp.tv_usec) / 1e6;
    const int64_t unread = (timing->write_index - timing->read_index) / static_cast<int64_t>(frameBytes);
    const int64_t frame = stamps_.frames() + static_cast<int64_t>(pending_.size() / channels) + unread;
    stamps_.measured(frame, now - age - static_cast<double>(timing->source_usec) / 1e6);
  }
  while (!stopped_ && pa_stream_readable_size(stream_) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
    const size_t frames = bytes / frameBytes;
    const float* samples = static_cast<const float*>(data);
    if (samples) {
      pending_.insert(pending_.end(), samples, samples + frames * channels);
    } else {
      // A hole: the server lost that much; silence keeps the timeline.
      pending_.resize(pending_.size() + frames * channels, 0.0f);
    }
    pa_stream_drop(stream_);
  }
  // Servers hand out fragments of their own size (a few frames at a time,
  // or a little more than asked): blocks go on in whole 10 ms, the rest
  // waits for the next read.
  const size_t pendingFrames = pending_.size() / channels;
  const size_t blocks = pendingFrames / RecordSettings::kBlockFrames;
  if (stopped_ || blocks == 0) return;
  stamps_.read(stamps_.frames() + static_cast<int64_t>(pendingFrames), now);
  size_t from = 0;
  for (size_t b = 0; b < blocks && !stopped_; ++b, from += RecordSettings::kBlockFrames) {
    const double host = stamps_.next(RecordSettings::kBlockFrames);
    blocks_(pending_.data() + from * channels, RecordSettings::kBlockFrames, host);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(from * channels));
}

}  // namespace nrv::recorder
