#include "recorder/platform/portal/portal_screen.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/portal/pipewire_video.h"
#include "recorder/platform/portal/portal_picture.h"
#include "recorder/platform/portal/wayland_outputs.h"

namespace nrv::recorder::portal {
namespace {

// The portal's ScreenCast took restore tokens from version 4 on.
constexpr uint32_t kTokenVersion = 4;
constexpr uint32_t kCursorHidden = 1;
constexpr uint32_t kCursorEmbedded = 2;
// Pictures kept for the frame schedule to choose from, and frames kept for
// reuse (those in flight to the writer, the one held, a few returning).
constexpr size_t kKeptPictures = 8;
constexpr size_t kPooledFrames = 14;
// How far behind its schedule the frame thread still serves every tick: the
// pictures kept cover it, and the writer's six frames in flight take the
// burst at 60 fps.
constexpr double kCatchUpSeconds = 0.1;
// A header time this far from the clock is not on it. A loaded desktop
// delivers its pictures up to a second after their time (mutter renders and
// reads back in software without a GPU).
constexpr double kPtsTrustSeconds = 2.0;

PlatformError screenError(PlatformErrorKind kind, const std::string& why) {
  return PlatformError(kind, why);
}

DisplayInfo displayOf(const WaylandOutput& output, bool main) {
  DisplayInfo display;
  display.id = outputId(output.name);
  display.bounds = Rect{static_cast<double>(output.x), static_cast<double>(output.y),
                        static_cast<double>(output.width), static_cast<double>(output.height)};
  display.pixelWidth = output.pixelWidth > 0 ? output.pixelWidth : output.width * output.scale;
  display.pixelHeight = output.pixelHeight > 0 ? output.pixelHeight : output.height * output.scale;
  display.isMain = main;
  return display;
}

bool sameArea(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) < 1 && std::abs(a.y - b.y) < 1 && std::abs(a.width - b.width) < 1 &&
         std::abs(a.height - b.height) < 1;
}

// The stream of the cast that shows `bounds`: the one whose monitor lies
// there; a cast that does not say where its monitor lies counts as that
// display only when the desktop has one display.
const CastStream* streamShowing(const CastStart& cast, const Rect& bounds, size_t displayCount) {
  for (const CastStream& stream : cast.streams) {
    if (stream.area ? sameArea(*stream.area, bounds) : displayCount == 1) return &stream;
  }
  return nullptr;
}

class PortalScreenStream final : public ScreenStream {
 public:
  PortalScreenStream(const PortalScreenSettings& portalSettings, DisplayInfo display, size_t displayCount,
                     const ScreenStreamSettings& settings, ScreenSinks sinks, std::shared_ptr<SystemAudio> audio)
      : portalSettings_(portalSettings),
        display_(display),
        displayCount_(displayCount),
        settings_(settings),
        sinks_(std::move(sinks)),
        systemAudio_(std::move(audio)),
        pool_(settings.width, settings.height, kPooledFrames) {}

  ~PortalScreenStream() override { stop(); }

  void start() override {
    std::lock_guard lock(startMutex_);
    if (started_) return;
    const uint32_t node = castNode();
    video_ = std::make_unique<PipeWireVideo>(
        session_->openPipeWireRemote(), node, settings_.fps,
        [this](const ShmPicture& picture) { receive(picture); },
        [this](const std::string& why) { ended(why); });
    session_->watch([this] { ended("The desktop ended the screen cast."); });
    if (settings_.capturesAudio) {
      try {
        audio_ = systemAudio_->start(
            [this](Sample block, double host) {
              if (!block.timing.empty()) {
                block.timing[0].presentation = MediaTime::fromNanoseconds(std::llround(host * 1e9));
              }
              if (sinks_.audio) sinks_.audio(std::move(block));
            },
            [this](std::exception_ptr error) { reportStopped(error); });
      } catch (...) {
        release();
        throw;
      }
    }
    {
      std::lock_guard stateLock(mutex_);
      stopping_ = false;
    }
    started_ = true;
    ticker_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "portal.frames");
      run();
    });
  }

  void stop() override {
    std::lock_guard lock(startMutex_);
    if (!started_) return;
    started_ = false;
    {
      std::lock_guard stateLock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ticker_.join();
    if (audio_) {
      audio_->stop();
      audio_.reset();
    }
    release();
  }

 private:
  // The portal's conversation: the stored token first; a token that brings
  // back another monitor, a second time without it (the dialog then lets
  // the user pick). Stores the token the desktop hands out after each Start.
  uint32_t castNode() {
    std::optional<std::string> stored = portalSettings_.tokens.load();
    // The portal refuses the whole request over a token that is not a UUID
    // (a damaged file): such a token is dropped instead.
    if (stored && !isRestoreToken(*stored)) {
      portalSettings_.tokens.clear();
      stored.reset();
    }
    const PortalInfo info = screenCastPortal();
    if (!info.present) {
      throw screenError(PlatformErrorKind::screenNotAuthorized, "The desktop has no screen cast portal.");
    }
    uint32_t cursor = 0;
    const uint32_t wanted = settings_.showsCursor ? kCursorEmbedded : kCursorHidden;
    if ((info.cursorModes & wanted) != 0) cursor = wanted;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool withToken = attempt == 0 && stored.has_value();
      session_ = std::make_unique<CastSession>(portalSettings_.answerWait);
      const CastStart cast = session_->start(withToken ? stored : std::nullopt, cursor);
      // A token serves once: the new one replaces it, or none is left.
      if (!cast.restoreToken.empty()) {
        if (!portalSettings_.tokens.save(cast.restoreToken)) {
          std::fputs("The screen cast's restore token could not be stored.\n", stderr);
        }
      } else if (withToken || cast.answer == PortalAnswer::granted) {
        portalSettings_.tokens.clear();
      }
      if (cast.answer != PortalAnswer::granted) {
        session_.reset();
        throw screenError(PlatformErrorKind::screenNotAuthorized, cast.answer == PortalAnswer::cancelled
                                                             ? "The screen cast was not allowed."
                                                             : "The desktop refused the screen cast.");
      }
      if (const CastStream* stream = streamShowing(cast, display_.bounds, displayCount_)) {
        return stream->node;
      }
      session_.reset();
      if (!withToken) break;
    }
    throw screenError(PlatformErrorKind::displayGone, "The shared monitor is not the display asked for.");
  }

  void release() {
    video_.reset();
    session_.reset();
  }

  // On PipeWire's thread: the picture, cut and scaled into a frame of our
  // own at once (the buffer goes back to the desktop), kept with its time.
  void receive(const ShmPicture& picture) {
    const double now = hostSeconds();
    double at = now;
    if (picture.ptsNanoseconds && hostClockSpeed() == 1) {
      const double pts = static_cast<double>(*picture.ptsNanoseconds) / 1e9;
      if (std::abs(pts - now) < kPtsTrustSeconds) at = pts;
    }
    const Rect area = settings_.sourceRect.value_or(Rect{0, 0, display_.bounds.width, display_.bounds.height});
    const PixelRect pixels =
        areaInPicture(area, display_.bounds.width, display_.bounds.height, picture.crop);
    std::shared_ptr<PixelBuffer> frame = pool_.take();
    try {
      cutter_.draw(picture.pixels, picture.stride, picture.layout, pixels, *frame);
    } catch (...) {
      reportStopped(std::current_exception());
      return;
    }
    std::lock_guard lock(mutex_);
    pictures_.push_back({at, std::move(frame)});
    while (pictures_.size() > kKeptPictures) pictures_.pop_front();
  }

  void ended(const std::string& why) {
    reportStopped(std::make_exception_ptr(screenError(PlatformErrorKind::screenStreamFailed, why)));
  }

  // The frame schedule: every 1/fps on the host clock, the newest picture
  // taken at or before the tick, stamped with the tick's time. The desktop
  // sends a picture only when the screen changed, so a still screen repeats
  // the last one. Each tick is served one period late, so that a picture
  // taken just before it (it arrives a few milliseconds after its time) is
  // there. Pictures carry their own times, so ticks this thread was late for
  // are still served with the right picture, up to kCatchUpSeconds behind;
  // a longer stall is skipped.
  void run() {
    const double period = 1.0 / settings_.fps;
    const double origin = hostSeconds();
    std::shared_ptr<const PixelBuffer> shown;
    for (int64_t tick = 0;; ++tick) {
      double due = origin + tick * period;
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, due + period - hostSeconds())),
                       [&] { return stopping_ || hostSeconds() >= due + period; });
        if (stopping_) return;
        const double now = hostSeconds();
        if (now - (due + period) > kCatchUpSeconds) {
          tick = static_cast<int64_t>((now - period - origin) / period);
          due = origin + tick * period;
        }
        while (!pictures_.empty() && pictures_.front().at <= due) {
          shown = std::move(pictures_.front().frame);
          pictures_.pop_front();
        }
      }
      if (!shown) continue;  // nothing came yet
      if (sinks_.frame) {
        sinks_.frame(videoSample(shown, MediaTime::fromNanoseconds(std::llround(due * 1e9)),
                                 MediaTime{1, settings_.fps}),
                     ScreenFrameInfo{});
      }
    }
  }

  void reportStopped(std::exception_ptr error) {
    if (reported_.exchange(true)) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (sinks_.stopped) sinks_.stopped(error);
  }

  struct Picture {
    double at = 0;  // host seconds
    std::shared_ptr<PixelBuffer> frame;
  };

  const PortalScreenSettings portalSettings_;
  const DisplayInfo display_;
  const size_t displayCount_;
  const ScreenStreamSettings settings_;
  const ScreenSinks sinks_;
  const std::shared_ptr<SystemAudio> systemAudio_;

  std::mutex startMutex_;  // start() and stop()
  bool started_ = false;
  std::unique_ptr<CastSession> session_;
  std::unique_ptr<PipeWireVideo> video_;
  std::unique_ptr<SystemAudioStream> audio_;
  std::thread ticker_;

  // PipeWire's thread only.
  PictureCutter cutter_;
  PixelBufferPool pool_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Picture> pictures_;
  bool stopping_ = false;
  std::atomic<bool> reported_{false};
};

}  // namespace

PortalScreen::PortalScreen(PortalScreenSettings settings, std::shared_ptr<SystemAudio> systemAudio)
    : settings_(std::move(settings)), systemAudio_(std::move(systemAudio)) {}

bool PortalScreen::accessGranted() { return PortalAccess(settings_.tokens).screenCapture() == ScreenCaptureAccess::granted; }

std::vector<DisplayInfo> PortalScreen::displays() {
  std::vector<DisplayInfo> list;
  for (const WaylandOutput& output : waylandOutputs(settings_.waylandDisplay)) {
    list.push_back(displayOf(output, list.empty()));
  }
  return list;
}

ShareableContent PortalScreen::content(bool) { return ShareableContent{displays(), {}}; }

std::shared_ptr<const PixelBuffer> PortalScreen::windowImage(uint32_t) { return nullptr; }

std::unique_ptr<ScreenStream> PortalScreen::openStream(const ScreenFilter& filter, const ScreenStreamSettings& settings,
                                                      ScreenSinks sinks) {
  const int32_t self = static_cast<int32_t>(::getpid());
  const bool othersLeftOut =
      !filter.excludedBundleIds.empty() ||
      std::any_of(filter.excludedPids.begin(), filter.excludedPids.end(), [&](int32_t pid) { return pid != self; });
  if (othersLeftOut) {
    throw screenError(PlatformErrorKind::exclusionRefused,
                      "Leaving applications out of the recording is not available on this desktop.");
  }
  if (filter.kind == ScreenFilter::Kind::window) {
    throw screenError(PlatformErrorKind::screenStreamFailed, "That window is no longer available.");
  }
  if (settings.width < 1 || settings.height < 1 || settings.fps < 1) {
    throw screenError(PlatformErrorKind::screenStreamFailed, "The screen stream's size or frame rate is not valid.");
  }
  if (settings.capturesAudio && !systemAudio_) {
    throw screenError(PlatformErrorKind::screenStreamFailed, "The system's sound cannot be recorded here.");
  }
  const std::vector<DisplayInfo> list = displays();
  const auto display =
      std::find_if(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.id == filter.displayId; });
  if (display == list.end()) {
    throw screenError(PlatformErrorKind::displayGone, "That display is no longer available.");
  }
  return std::make_unique<PortalScreenStream>(settings_, *display, list.size(), settings, std::move(sinks),
                                              systemAudio_);
}

PortalAccess::PortalAccess(RestoreTokenStore tokens) : tokens_(std::move(tokens)) {}

ScreenCaptureAccess PortalAccess::screenCapture() {
  const PortalInfo info = screenCastPortal();
  if (!info.present) return ScreenCaptureAccess::denied;
  const std::optional<std::string> token = tokens_.load();
  return info.version >= kTokenVersion && token && isRestoreToken(*token) ? ScreenCaptureAccess::granted
                                                         : ScreenCaptureAccess::unknown;
}

void PortalAccess::requestScreenCapture() {
  if (screenCapture() != ScreenCaptureAccess::unknown) return;
  if (asking_->exchange(true)) return;
  // The dialog may stay up for as long as the user likes; nothing waits for
  // the thread, which owns everything it touches.
  std::thread([tokens = tokens_, asking = asking_] {
    pthread_setname_np(pthread_self(), "portal.request");
    try {
      CastSession session;
      const CastStart cast = session.start(std::nullopt, kCursorHidden);
      if (cast.answer == PortalAnswer::granted && !cast.restoreToken.empty()) tokens.save(cast.restoreToken);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "The screen recording request failed: %s\n", error.what());
    }
    *asking = false;
  }).detach();
}

}  // namespace nrv::recorder::portal
