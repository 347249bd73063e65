/*
 * Receives the pictures of one PipeWire node and lends them to a sink one at a time, on a thread
 * loop of its own. The constructor starts the loop, then connects core, registry and stream under
 * the loop's lock. After that the callbacks drive everything: the negotiated format fixes size and
 * layout, and each process call checks the newest buffer against them before lending it out.
 * Errors, a vanished node and a stream that disconnects all meet in one end report. The state
 * block is shared by the callbacks and the teardown, which takes the same lock.
 */
#include "recorder/platform/portal/pipewire_video.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "recorder/platform/platform_error.h"

namespace nrv::recorder::portal {
namespace {

PlatformError failed(const std::string& why) {
  return PlatformError(PlatformErrorKind::screenStreamFailed, why);
}

// All four layouts take 4 bytes a pixel, which the stride and bounds sums in deliver() rely on.
// Another format gives nothing, and deliver() then drops its pictures.
std::optional<ShmLayout> layoutOf(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx: return ShmLayout::bgrx;
    case SPA_VIDEO_FORMAT_BGRA: return ShmLayout::bgra;
    case SPA_VIDEO_FORMAT_RGBx: return ShmLayout::rgbx;
    case SPA_VIDEO_FORMAT_RGBA: return ShmLayout::rgba;
    default: return std::nullopt;
  }
}

}  // namespace

// Lives on the heap at a fixed address, because the listeners hold a pointer to it and its hooks
// are linked into PipeWire's lists.
struct PipeWireVideo::State {
  PictureSink picture;
  EndSink ended;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  uint32_t node = 0;
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook streamListener{};
  bool streamed = false;  // reached paused or streaming once
  // Set by the first end or by shutdown(), whichever comes first; nothing is reported after that.
  std::atomic<bool> endReported{false};
  int width = 0, height = 0;
  std::optional<ShmLayout> layout;

  // Unhooks everything under the loop's lock, so no callback runs or follows
  // once it returns; harmless on what was never made.
  void shutdown() {
    if (loop == nullptr) return;
    pw_thread_loop_lock(loop);
    endReported = true;
    if (stream != nullptr) {
      // The hook goes before the disconnect, so the state change that the disconnect causes does
      // not come back to onStateChanged().
      spa_hook_remove(&streamListener);
      pw_stream_disconnect(stream);
      pw_stream_destroy(stream);
      stream = nullptr;
    }
    if (registry != nullptr) {
      spa_hook_remove(&registryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core != nullptr) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
      core = nullptr;
    }
    pw_thread_loop_unlock(loop);
    // Stopping waits for the loop's thread, so the lock must be released first, and shutdown()
    // must not be called from a callback. The context goes only when that thread has finished.
    pw_thread_loop_stop(loop);
    if (context != nullptr) pw_context_destroy(context);
    pw_thread_loop_destroy(loop);
    loop = nullptr;
  }

  void end(const std::string& why) {
    // The exchange lets one caller through: when the node's removal is followed by a disconnect,
    // the first reason is reported and the second dropped.
    if (!endReported.exchange(true) && ended) ended(why);
  }

  static void onCoreError(void* data, uint32_t id, int, int res, const char* message) {
    auto* s = static_cast<State*>(data);
    // Only a broken pipe on the core itself means the connection is lost; other errors arriving
    // here do not end the cast.
    if (id == PW_ID_CORE && res == -EPIPE) s->end(std::string("The screen cast's connection broke: ") + message);
  }

  // The node goes when the desktop ends the cast or its compositor dies;
  // the stream itself may just stop receiving then.
  static void onGlobalRemoved(void* data, uint32_t id) {
    auto* s = static_cast<State*>(data);
    if (id == s->node) s->end("The screen cast ended.");
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* s = static_cast<State*>(data);
    switch (state) {
      case PW_STREAM_STATE_ERROR: s->end(std::string("The screen cast failed: ") + (error ? error : "unknown")); break;
      case PW_STREAM_STATE_UNCONNECTED:
        // A stream is also unconnected before it first gets going, so this counts as an end only
        // once it has been paused or streaming.
        if (s->streamed) s->end("The screen cast ended.");
        break;
      case PW_STREAM_STATE_PAUSED:
      case PW_STREAM_STATE_STREAMING: s->streamed = true; break;
      default: break;
    }
  }

  static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<State*>(data);
    // A null param clears the format; the last size and layout then stay as they were.
    if (param == nullptr || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw raw{};
    if (spa_format_video_raw_parse(param, &raw) < 0) return;
    // May run again when the format is renegotiated. deliver() reads these on the same loop
    // thread, so they need no lock of their own.
    s->width = static_cast<int>(raw.size.width);
    s->height = static_cast<int>(raw.size.height);
    s->layout = layoutOf(raw.format);

    // Shared memory only: a CPU reader cannot use DMA-BUF without a GPU.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // The pods lie in the stack buffer above, so it must last until the update call below has
    // taken them.
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
    pw_stream_update_params(s->stream, params, 3);
  }

  static void onProcess(void* data) {
    auto* s = static_cast<State*>(data);
    // Only the newest picture matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    // With three buffers waiting, the first two are queued back and the third is kept.
    while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
      if (newest != nullptr) pw_stream_queue_buffer(s->stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    deliver(*s, *newest->buffer);
    // Only now may PipeWire refill the buffer, so the sink must have copied what it needs before
    // returning.
    pw_stream_queue_buffer(s->stream, newest);
  }

  static void deliver(State& s, spa_buffer& buffer) {
    if (!s.layout || s.width < 1 || s.height < 1 || buffer.n_datas < 1) return;
    const spa_data& d = buffer.datas[0];
    // Buffers that only move the pointer carry no picture.
    if (d.data == nullptr || d.chunk == nullptr || d.chunk->size == 0 ||
        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
      return;
    }
    ShmPicture picture;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
      if ((header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0) return;
      // Without a positive time the field stays empty, and the sink can tell that no time was
      // given.
      if (header->pts > 0) picture.ptsNanoseconds = header->pts;
    }
    picture.width = s.width;
    picture.height = s.height;
    picture.layout = *s.layout;
    // A stride of zero or less is read as packed rows: 1920 pixels give 7680 bytes.
    picture.stride = d.chunk->stride > 0 ? static_cast<size_t>(d.chunk->stride) : static_cast<size_t>(s.width) * 4;
    // The offset wraps at the buffer's size; the maximum with 1 avoids a division by zero when
    // that size is 0.
    const size_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
    picture.pixels = static_cast<const uint8_t*>(d.data) + offset;
    // Never read past the buffer, whatever the header says.
    if (picture.stride < static_cast<size_t>(s.width) * 4 ||
        offset + picture.stride * static_cast<size_t>(s.height - 1) + static_cast<size_t>(s.width) * 4 > d.maxsize) {
      // The last row counts only its pixels, so a buffer without final padding passes: 1000 x 2 at
      // stride 4096 needs 4096 + 4000 = 8096 bytes.
      return;
    }
    picture.crop = PixelRect{0, 0, s.width, s.height};
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      const spa_region& r = crop->region;
      // A crop that is empty or reaches outside is ignored whole, not trimmed: at width 1920, x
      // 100 with width 1820 is taken, x 101 is not. The 64-bit sums cannot overflow.
      if (r.size.width > 0 && r.size.height > 0 && r.position.x >= 0 && r.position.y >= 0 &&
          r.position.x + static_cast<int64_t>(r.size.width) <= s.width &&
          r.position.y + static_cast<int64_t>(r.size.height) <= s.height) {
        picture.crop = PixelRect{r.position.x, r.position.y, static_cast<int>(r.size.width),
                                 static_cast<int>(r.size.height)};
      }
    }
    if (s.picture) s.picture(picture);
  }
};

PipeWireVideo::PipeWireVideo(int fd, uint32_t node, int fps, PictureSink picture, EndSink ended)
    : state_(std::make_unique<State>()) {
  // PipeWire is initialised by the first object made, even when several are made at once.
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  State& s = *state_;
  s.picture = std::move(picture);
  s.ended = std::move(ended);
  s.loop = pw_thread_loop_new("portal.screen", nullptr);
  if (s.loop == nullptr) {
    ::close(fd);
    throw failed("The screen cast's thread cannot start.");
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr || pw_thread_loop_start(s.loop) < 0) {
    ::close(fd);
    // The destructor does not run when a constructor throws, so each failure from here on calls
    // shutdown() itself.
    s.shutdown();
    throw failed("The screen cast's thread cannot start.");
  }
  // The event tables are static because PipeWire keeps a pointer to them, not a copy.
  static const pw_core_events coreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &State::onCoreError;
    return e;
  }();
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &State::onStateChanged;
    e.param_changed = &State::onParamChanged;
    e.process = &State::onProcess;
    return e;
  }();

  // The loop's thread already runs; holding the lock keeps callbacks out until everything is
  // connected.
  pw_thread_loop_lock(s.loop);
  // The connection owns fd from here, even on failure, so later paths do not close it.
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
  if (s.core == nullptr) {
    // Released before shutdown(), which could not stop the thread while this one still held the
    // lock.
    pw_thread_loop_unlock(s.loop);
    s.shutdown();
    throw failed("The screen cast's PipeWire connection failed.");
  }
  pw_core_add_listener(s.core, &s.coreListener, &coreEvents, &s);
  static const pw_registry_events registryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = &State::onGlobalRemoved;
    return e;
  }();
  s.node = node;
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  // Without a registry the cast still runs, and its end is seen only through the stream's state or
  // a core error.
  if (s.registry != nullptr) pw_registry_add_listener(s.registry, &s.registryListener, &registryEvents, &s);
  s.stream = pw_stream_new(s.core, "nrv-recorder screen",
                           pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (s.stream == nullptr) {
    pw_thread_loop_unlock(s.loop);
    s.shutdown();
    throw failed("The screen cast's stream cannot be made.");
  }
  pw_stream_add_listener(s.stream, &s.streamListener, &streamEvents, &s);

  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_rectangle defaultSize{1920, 1080}, minSize{1, 1}, maxSize{16384, 16384};
  // At 30 pictures a second the maximum rate ranges from 0/1 to 30/1, preferring 30/1. The plain
  // frame rate is fixed at 0/1, which means variable.
  spa_fraction defaultRate{static_cast<uint32_t>(fps), 1}, minRate{0, 1}, maxRate{static_cast<uint32_t>(fps), 1};
  // In the format choice the first id is the preferred one and the other four are the
  // alternatives, hence BGRx twice.
  const spa_pod* params[1];
  // No modifier property: the desktop then offers shared memory.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&minRate), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minRate, &maxRate)));
  // MAP_BUFFERS has the library map MemFd memory; without it deliver() would find no data pointer.
  // Success here only means that connecting has begun: later failures arrive in onStateChanged().
  const int connected = pw_stream_connect(
      s.stream, PW_DIRECTION_INPUT, node,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(s.loop);
  if (connected < 0) {
    s.shutdown();
    throw failed("The screen cast's stream cannot be connected.");
  }
}

PipeWireVideo::~PipeWireVideo() { state_->shutdown(); }

}  // namespace nrv::recorder::portal
