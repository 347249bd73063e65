#include "recorder/platform/x11/x11_screen_stream.h"

#include <pthread.h>
#include <xcb/composite.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/x11/x11_connection.h"
#include "recorder/platform/x11/x11_grabber.h"
#include "recorder/platform/x11/x11_window_stack.h"

namespace nrv::recorder::x11 {
namespace {

// Frames a stream keeps for reuse: those in flight to the writer (6), the
// one the recorder holds while prepared, and a few on their way back.
constexpr size_t kPooledFrames = 10;

PlatformError streamFailed(const std::string& why) {
  return PlatformError(PlatformErrorKind::screenStreamFailed, why);
}

// Puts pictures into output frames: the same size is a copy, another is
// scaled by libswscale; the alpha byte is made opaque and what the picture
// leaves free is black.
class Fitter {
 public:
  ~Fitter() { sws_freeContext(sws_); }

  FitRect draw(const uint8_t* pixels, int w, int h, PixelBuffer& out) {
    const FitRect fit = fitInside(w, h, out.width, out.height);
    const size_t srcStride = static_cast<size_t>(w) * 4;
    if (fit.width == w && fit.height == h) {
      for (int row = 0; row < h; ++row) {
        const auto* src = reinterpret_cast<const uint32_t*>(pixels + row * srcStride);
        auto* dst = reinterpret_cast<uint32_t*>(out.bytes.data() + (fit.y + row) * out.bytesPerRow) + fit.x;
        for (int i = 0; i < w; ++i) dst[i] = src[i] | 0xFF000000u;
      }
    } else {
      sws_ = sws_getCachedContext(sws_, w, h, AV_PIX_FMT_BGR0, fit.width, fit.height, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                  nullptr, nullptr, nullptr);
      if (sws_ == nullptr) throw streamFailed("The screen picture cannot be scaled.");
      const uint8_t* src[1] = {pixels};
      const int srcStrides[1] = {static_cast<int>(srcStride)};
      uint8_t* dst[1] = {out.bytes.data() + fit.y * out.bytesPerRow + static_cast<size_t>(fit.x) * 4};
      const int dstStrides[1] = {static_cast<int>(out.bytesPerRow)};
      sws_scale(sws_, src, srcStrides, 0, h, dst, dstStrides);
    }
    blackAround(fit, out);
    return fit;
  }

 private:
  static void blackAround(const FitRect& fit, PixelBuffer& out) {
    const auto fill = [&](int row, int x0, int x1) {
      auto* p = reinterpret_cast<uint32_t*>(out.bytes.data() + row * out.bytesPerRow);
      std::fill(p + x0, p + x1, 0xFF000000u);
    };
    for (int row = 0; row < out.height; ++row) {
      if (row < fit.y || row >= fit.y + fit.height) {
        fill(row, 0, out.width);
      } else {
        fill(row, 0, fit.x);
        fill(row, fit.x + fit.width, out.width);
      }
    }
  }

  SwsContext* sws_ = nullptr;
};

class X11ScreenStream final : public ScreenStream {
 public:
  X11ScreenStream(std::unique_ptr<Connection> x, StreamTarget target, const ScreenStreamSettings& settings,
                  ScreenSinks sinks, std::shared_ptr<SystemAudio> systemAudio, bool composite)
      : x_(std::move(x)),
        target_(std::move(target)),
        settings_(settings),
        sinks_(std::move(sinks)),
        systemAudio_(std::move(systemAudio)),
        composite_(composite),
        grabber_(x_->get()),
        pool_(settings.width, settings.height, kPooledFrames) {
    LeftOut leftOut{{target_.excludedPids.begin(), target_.excludedPids.end()},
                    {target_.excludedClasses.begin(), target_.excludedClasses.end()},
                    {target_.excludedWindows.begin(), target_.excludedWindows.end()}};
    if (composite_ && target_.kind == StreamTarget::Kind::rootArea && !leftOut.empty()) {
      stack_ = std::make_unique<WindowStack>(x_->get(), x_->root(), target_.area, std::move(leftOut));
    }
  }

  ~X11ScreenStream() override {
    stop();
    if (composite_ && target_.kind == StreamTarget::Kind::window && x_->healthy()) {
      xcb_composite_unredirect_window(x_->get(), target_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      xcb_flush(x_->get());
    }
  }

  void start() override {
    std::lock_guard lock(mutex_);
    if (started_) return;
    if (settings_.capturesAudio) {
      audio_ = systemAudio_->start(
          [this](Sample block, double host) {
            if (!block.timing.empty()) block.timing[0].presentation = MediaTime::fromNanoseconds(std::llround(host * 1e9));
            if (sinks_.audio) sinks_.audio(std::move(block));
          },
          [this](std::exception_ptr error) { reportStopped(error); });
    }
    started_ = true;
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "x11.screen");
      run();
    });
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      if (!started_) return;
      started_ = false;
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (audio_) {
      audio_->stop();
      audio_.reset();
    }
  }

 private:
  void run() {
    const double period = 1.0 / settings_.fps;
    const double origin = hostSeconds();
    for (int64_t tick = 0;; ++tick) {
      double due = origin + tick * period;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, due - hostSeconds())),
                       [&] { return stopping_ || hostSeconds() >= due; });
        if (stopping_) return;
      }
      // Ticks missed while the machine stalled are skipped, not caught up:
      // the schedule stays steady and no frames come in a burst.
      const double now = hostSeconds();
      if (now - due >= period) {
        tick = static_cast<int64_t>((now - origin) / period);
        due = origin + tick * period;
      }
      try {
        deliverFrame(due);
      } catch (...) {
        reportStopped(std::current_exception());
        return;
      }
    }
  }

  // Grabs, fits and hands on the frame of the tick at `due`; throws when
  // the source is gone. The frame is stamped with the tick's time: the grab
  // begins within a period of it, and frames on the schedule's grid make a
  // file of a constant rate.
  void deliverFrame(double due) {
    FrameShot shot;
    if (!grabTarget(shot)) return;
    std::shared_ptr<PixelBuffer> frame;
    FitRect fit;
    if (shot.segment) {
      // The grab fills the frame as it is: it goes on in its segment, which
      // the grabber leaves alone until the writer is done with it, and the
      // encoder's colour conversion is the only pass over its pixels.
      frame = PixelBuffer::sharing(shot.width, shot.height, PixelBuffer::kBGRX, static_cast<size_t>(shot.width) * 4,
                                   std::move(shot.segment));
      fit = FitRect{0, 0, shot.width, shot.height};
    } else {
      frame = pool_.take();
      fit = fitter_.draw(shot.pixels, shot.width, shot.height, *frame);
    }
    ScreenFrameInfo info;
    if (target_.kind == StreamTarget::Kind::window) {
      // The window's points are its pixels on X11: the scale is the fit's.
      const double scale = static_cast<double>(fit.width) / shot.width;
      info.scaleFactor = scale;
      info.contentRect = Rect{fit.x / scale, fit.y / scale, static_cast<double>(shot.width),
                              static_cast<double>(shot.height)};
      info.screenRect = shot.screen;
    }
    if (sinks_.frame) {
      sinks_.frame(videoSample(std::move(frame), MediaTime::fromNanoseconds(std::llround(due * 1e9)),
                               MediaTime{1, settings_.fps}),
                   info);
    }
  }

  struct FrameShot {
    const uint8_t* pixels = nullptr;
    // Set when the pixels lie in a pool segment that may travel on.
    std::shared_ptr<const uint8_t> segment;
    int width = 0;
    int height = 0;
    Rect screen;  // where the picture lies on the root window
  };

  // The target's picture now; false when it has none this tick (a window
  // that is not mapped); throws when the source is gone.
  bool grabTarget(FrameShot& shot) {
    xcb_connection_t* c = x_->get();
    if (target_.kind == StreamTarget::Kind::window) {
      const xcb_window_t w = target_.window;
      auto attributes = xcb_get_window_attributes(c, w);
      auto geometryCookie = xcb_get_geometry(c, w);
      auto originCookie = xcb_translate_coordinates(c, w, x_->root(), 0, 0);
      auto state = reply(xcb_get_window_attributes_reply(c, attributes, nullptr));
      auto geometry = reply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
      auto origin = reply(xcb_translate_coordinates_reply(c, originCookie, nullptr));
      checkConnection();
      if (!state || !geometry || !origin) throw streamFailed("The recorded window closed.");
      if (state->map_state != XCB_MAP_STATE_VIEWABLE || geometry->width < 1 || geometry->height < 1) return false;
      shot.width = geometry->width;
      shot.height = geometry->height;
      shot.screen = Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                         static_cast<double>(shot.width), static_cast<double>(shot.height)};
      if (composite_) {
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, w, pixmap);
        const int border = geometry->border_width;
        shot.pixels = grabber_.grab(pixmap, border, border, shot.width, shot.height);
        xcb_free_pixmap(c, pixmap);
      } else {
        shot.pixels = grabRootPart(shot);
      }
      checkConnection();
      // A window that changed between the questions and the grab: the next
      // tick finds out what became of it.
      return shot.pixels != nullptr;
    }
    shot.width = static_cast<int>(target_.area.width);
    shot.height = static_cast<int>(target_.area.height);
    shot.screen = target_.area;
    if (stack_ && stack_->leftOutInSight()) {
      shot.pixels = stack_->compose(grabber_);
      checkConnection();
      return true;
    }
    const int x = static_cast<int>(target_.area.x);
    const int y = static_cast<int>(target_.area.y);
    if (shot.width == settings_.width && shot.height == settings_.height) {
      // Without a free segment (the writer holds them all) or without
      // shared memory, the plain grab below and a copy do.
      shot.segment = grabber_.grabShared(x_->root(), x, y, shot.width, shot.height);
      checkConnection();
      shot.pixels = shot.segment.get();
      if (shot.pixels != nullptr) return true;
    }
    shot.pixels = grabber_.grab(x_->root(), x, y, shot.width, shot.height);
    checkConnection();
    if (shot.pixels == nullptr) throw streamFailed("The recorded display is no longer available.");
    return true;
  }

  // Without Composite a window is what the screen shows of it: its
  // rectangle on the root window, cut to the screen.
  const uint8_t* grabRootPart(FrameShot& shot) {
    const xcb_screen_t& s = *x_->screen();
    const int x0 = std::max(0, static_cast<int>(shot.screen.x));
    const int y0 = std::max(0, static_cast<int>(shot.screen.y));
    const int x1 = std::min<int>(s.width_in_pixels, static_cast<int>(shot.screen.x + shot.screen.width));
    const int y1 = std::min<int>(s.height_in_pixels, static_cast<int>(shot.screen.y + shot.screen.height));
    if (x1 - x0 < 1 || y1 - y0 < 1) return nullptr;
    shot.width = x1 - x0;
    shot.height = y1 - y0;
    shot.screen = Rect{static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(shot.width),
                       static_cast<double>(shot.height)};
    return grabber_.grab(x_->root(), x0, y0, shot.width, shot.height);
  }

  void checkConnection() const {
    if (!x_->healthy()) throw streamFailed("The connection to the X server was lost.");
  }

  void reportStopped(std::exception_ptr error) {
    if (reported_.exchange(true)) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (sinks_.stopped) sinks_.stopped(error);
  }

  std::unique_ptr<Connection> x_;
  const StreamTarget target_;
  const ScreenStreamSettings settings_;
  const ScreenSinks sinks_;
  const std::shared_ptr<SystemAudio> systemAudio_;
  const bool composite_;
  Grabber grabber_;
  std::unique_ptr<WindowStack> stack_;  // areas that leave windows out
  Fitter fitter_;
  PixelBufferPool pool_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<bool> reported_{false};
  std::thread thread_;
  std::unique_ptr<SystemAudioStream> audio_;
};

// Whether the server can name a window's own picture.
bool hasComposite(xcb_connection_t* c) {
  if (!present(c, &xcb_composite_id)) return false;
  auto version = reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
  return version && (version->major_version > 0 || version->minor_version >= 2);
}

}  // namespace

FitRect fitInside(int w, int h, int outW, int outH) {
  FitRect fit{0, 0, outW, outH};
  if (w < 1 || h < 1 || outW < 1 || outH < 1) return fit;
  // Whichever side fills the output decides the scale; the other follows,
  // rounded, so that an output made from the picture's own aspect is filled.
  if (static_cast<int64_t>(w) * outH > static_cast<int64_t>(h) * outW) {
    fit.height = std::clamp(static_cast<int>(std::lround(static_cast<double>(h) * outW / w)), 1, outH);
  } else {
    fit.width = std::clamp(static_cast<int>(std::lround(static_cast<double>(w) * outH / h)), 1, outW);
  }
  fit.x = (outW - fit.width) / 2;
  fit.y = (outH - fit.height) / 2;
  return fit;
}

std::unique_ptr<ScreenStream> openScreenStream(const std::string& display, StreamTarget target,
                                               const ScreenStreamSettings& settings, ScreenSinks sinks,
                                               std::shared_ptr<SystemAudio> systemAudio) {
  if (settings.width < 1 || settings.height < 1 || settings.fps < 1) {
    throw streamFailed("The screen stream's size or frame rate is not valid.");
  }
  if (settings.capturesAudio && !systemAudio) {
    throw streamFailed("The system's sound cannot be recorded here.");
  }
  std::unique_ptr<Connection> x = Connection::open(display);
  if (!x) throw streamFailed("The X server cannot be reached.");
  xcb_connection_t* c = x->get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  bool layoutFits = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  bool depthFound = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == x->screen()->root_depth) {
      depthFound = true;
      layoutFits = layoutFits && it.data->bits_per_pixel == 32;
    }
  }
  if (!layoutFits || !depthFound) throw streamFailed("The X server's pictures are not 32-bit BGR.");

  const bool leavesOut =
      !target.excludedPids.empty() || !target.excludedClasses.empty() || !target.excludedWindows.empty();
  const bool composite = (target.kind == StreamTarget::Kind::window || leavesOut) && hasComposite(c);
  if (target.kind == StreamTarget::Kind::window) {
    if (!reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, target.window), nullptr))) {
      throw streamFailed("That window is no longer available.");
    }
    if (composite) {
      // Automatic redirection leaves the screen as it was and gives the
      // window a picture of its own that the server keeps up to date, also
      // where other windows cover it.
      xcb_composite_redirect_window(c, target.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    } else {
      std::fputs("The X server has no Composite: the window is recorded as the screen shows it.\n", stderr);
    }
  } else {
    if (target.area.width < 1 || target.area.height < 1) throw streamFailed("The recorded area is empty.");
    if (leavesOut && !composite) {
      std::fputs("The X server has no Composite: left-out windows show in the recording.\n", stderr);
    }
  }
  return std::make_unique<X11ScreenStream>(std::move(x), std::move(target), settings, std::move(sinks),
                                           std::move(systemAudio), composite);
}

}  // namespace nrv::recorder::x11
