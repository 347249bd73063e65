/*
 * Plays a desktop whose displays and windows are plain data, and streams drawn pictures and a
 * quiet tone from it. The screen object checks access and the request under its mutex, then copies
 * the current controls into a new stream, so later control changes reach only streams opened
 * afterwards. A stream runs pictures and sound on separate threads that share one time origin and
 * one gate. The gate lets whichever thread first reaches the set stop time report the end, once
 * the other's delivery has returned.
 */
#include "recorder/platform/synthetic/synthetic_screen.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "recorder/platform/host_clock.h"
#include "recorder/platform/platform_error.h"
#include "recorder/platform/synthetic/synthetic_pacing.h"
#include "recorder/platform/synthetic/synthetic_pattern.h"

namespace nrv::recorder {
namespace {

constexpr int kAudioRate = 48000;
constexpr int kAudioBlock = 480;  // 10 ms

// Process ids of the two fake programs: never our own.
int32_t fakePid(int32_t wanted) { return wanted == getpid() ? wanted + 1000 : wanted; }

ShareableContent defaultContent() {
  ShareableContent content;
  content.displays.push_back({SyntheticScreen::kDisplayId, Rect{0, 0, 1920, 1080}, 1920, 1080, true});
  WindowInfo editor;
  editor.id = SyntheticScreen::kEditorWindowId;
  editor.title = "notes.txt - Editor";
  editor.pid = fakePid(4242);
  editor.app = "Editor";
  editor.bundleId = "org.example.editor";
  editor.frame = Rect{100, 80, 1280, 720};
  editor.onScreen = true;
  editor.regularApp = true;
  // Copied from the editor so that onScreen and regularApp carry over; the fields that differ are
  // overwritten below.
  WindowInfo browser = editor;
  browser.id = SyntheticScreen::kBrowserWindowId;
  browser.title = "Example Page - Browser";
  browser.pid = fakePid(4343);
  browser.app = "Browser";
  browser.bundleId = "org.example.browser";
  browser.frame = Rect{600, 300, 1000, 640};
  content.windows = {editor, browser};
  return content;
}

PlatformError streamFailed(const std::string& why) {
  return PlatformError(PlatformErrorKind::screenStreamFailed, why);
}

PlatformError accessDenied() {
  return PlatformError(PlatformErrorKind::screenNotAuthorized, "Screen recording is not allowed.");
}

class SyntheticStream final : public ScreenStream {
 public:
  SyntheticStream(const ScreenStreamSettings& settings, PatternTint tint, ScreenFrameInfo info,
                  std::optional<double> stopAfter, double firstFrameDelay, bool startFails, ScreenSinks sinks)
      : settings_(settings),
        pattern_(settings.width, settings.height, tint),
        info_(info),
        stopAfter_(stopAfter),
        firstFrameDelay_(firstFrameDelay),
        startFails_(startFails),
        sinks_(std::move(sinks)) {}

  ~SyntheticStream() override { stop(); }

  void start() override {
    // Thrown before started_ is set and before a thread exists, so a failed start leaves nothing
    // to undo.
    if (startFails_) throw streamFailed("The screen stream could not start.");
    // stop() does not reset started_, so a stream runs once and a start after stop() does nothing.
    if (started_) return;
    started_ = true;
    const int fps = settings_.fps > 0 ? settings_.fps : 30;
    // Both threads count from this one origin, so picture 30 at 30 fps and sound block 100 are
    // both due exactly one second after it.
    const double origin = hostSeconds();
    // Frames are stamped on their schedule, so the thread's wake-up jitter
    // never shows in their timing.
    video_.start(origin, 1.0 / fps, PacedThread::Late::skip, [this, fps](int64_t index, double due) {
      // Taken from the index, not the clock, so the stop and the first-frame delay fall on the
      // same picture in every run. With stopAfter_ 1.0 at 30 fps, index 30 ends the stream and 29
      // is the highest picture number possible.
      const double elapsed = static_cast<double>(index) / fps;
      return gate_.pass(
          endsAt(elapsed),
          [&] {
            // Leaves only this delivery; the thread keeps ticking and the numbers keep counting.
            // With a delay of 0.5 at 30 fps, indexes 0 to 14 are dropped and the first picture
            // delivered is number 15 or later.
            if (elapsed < firstFrameDelay_) return;
            if (sinks_.frame) sinks_.frame(videoSample(pattern_.draw(index), videoTime(due), MediaTime{1, fps}), info_);
          },
          [this] { reportStopped(); });
    });
    if (settings_.capturesAudio) {
      // Late blocks are still delivered, one after another, because a dropped block would leave a
      // 10 ms hole in the sound.
      audio_.start(origin, static_cast<double>(kAudioBlock) / kAudioRate, PacedThread::Late::deliverAll,
                   [this](int64_t index, double due) {
                     // The end is judged at the block's first frame: with stopAfter_ 0.015, block
                     // 1 starts at 0.01 and is delivered whole, and block 2 at 0.02 ends the
                     // stream.
                     return gate_.pass(
                         endsAt(static_cast<double>(index * kAudioBlock) / kAudioRate),
                         [&] {
                           // A quiet tone, stereo; stamped where its first
                           // frame falls on the schedule, so blocks join
                           // without gaps.
                           auto bytes = sineBlock(330, -30, kAudioRate, 2, index * kAudioBlock, kAudioBlock);
                           if (sinks_.audio) {
                             sinks_.audio(audioSample(AudioFormat::float32(kAudioRate, 2), std::move(bytes),
                                                      audioTime(due, kAudioRate)));
                           }
                         },
                         [this] { reportStopped(); });
                   });
    }
  }

  void stop() override {
    // Closing the gate must come before the joins. If a sink calls stop() while the other thread
    // waits in the gate to report the end, that thread waits for this delivery to return while
    // this one would wait to join it; closing breaks that cycle. It also keeps an end not yet
    // reported from being reported.
    gate_.close();
    video_.stop();
    audio_.stop();
  }

 private:
  // Whether the stream stops by itself `elapsed` host seconds after its start.
  bool endsAt(double elapsed) const { return stopAfter_ && elapsed >= *stopAfter_; }

  void reportStopped() {
    if (sinks_.stopped) sinks_.stopped(std::make_exception_ptr(streamFailed("The recorded window was closed.")));
  }

  const ScreenStreamSettings settings_;
  const TestPattern pattern_;
  const ScreenFrameInfo info_;
  const std::optional<double> stopAfter_;
  const double firstFrameDelay_;
  const bool startFails_;
  const ScreenSinks sinks_;
  bool started_ = false;
  DeliveryGate gate_;
  PacedThread video_;
  PacedThread audio_;
};

}  // namespace

SyntheticScreen::SyntheticScreen() : content_(defaultContent()) {}

bool SyntheticScreen::accessGranted() {
  std::lock_guard lock(mutex_);
  return granted_;
}

// Unlike content(), this answers without access too.
std::vector<DisplayInfo> SyntheticScreen::displays() {
  std::lock_guard lock(mutex_);
  return content_.displays;
}

ShareableContent SyntheticScreen::content(bool offScreenToo) {
  std::lock_guard lock(mutex_);
  if (!granted_) throw accessDenied();
  // The filter works on a copy, so off-screen windows stay in content_ for later calls.
  ShareableContent content = content_;
  if (!offScreenToo) {
    std::erase_if(content.windows, [](const WindowInfo& window) { return !window.onScreen; });
  }
  return content;
}

std::shared_ptr<const PixelBuffer> SyntheticScreen::windowImage(uint32_t windowId) {
  std::lock_guard lock(mutex_);
  if (!granted_) return nullptr;
  for (const WindowInfo& window : content_.windows) {
    if (window.id != windowId) continue;
    const int width = static_cast<int>(std::lround(std::abs(window.frame.width)));
    const int height = static_cast<int>(std::lround(std::abs(window.frame.height)));
    if (width < 1 || height < 1) return nullptr;
    // The window's id is drawn as the frame number, so readFrameNumber() can tell whose image it
    // is, as far as the id fits the strip's 24 bits. The picture outlives this temporary pattern
    // because its deleter holds the pool.
    return TestPattern(width, height, PatternTint::window).draw(windowId);
  }
  return nullptr;
}

std::unique_ptr<ScreenStream> SyntheticScreen::openStream(const ScreenFilter& filter,
                                                          const ScreenStreamSettings& settings, ScreenSinks sinks) {
  std::lock_guard lock(mutex_);
  if (!granted_) throw accessDenied();
  if (openFails_) throw streamFailed("The screen stream could not be made.");
  if (settings.width < 2 || settings.height < 2) throw streamFailed("The stream's size is too small.");
  ScreenFrameInfo info;
  PatternTint tint = PatternTint::screen;
  if (filter.kind == ScreenFilter::Kind::window) {
    auto window = std::find_if(content_.windows.begin(), content_.windows.end(),
                               [&](const WindowInfo& w) { return w.id == filter.windowId; });
    if (window == content_.windows.end()) throw streamFailed("That window is not there.");
    // The content starts at the picture's origin in the window's own size, while screenRect keeps
    // its place on the desktop.
    info.contentRect = Rect{0, 0, std::abs(window->frame.width), std::abs(window->frame.height)};
    info.screenRect = window->frame;
    tint = PatternTint::window;
  } else {
    auto display = std::find_if(content_.displays.begin(), content_.displays.end(),
                                [&](const DisplayInfo& d) { return d.id == filter.displayId; });
    if (display == content_.displays.end()) throw streamFailed("That display is not there.");
    if (settings.sourceRect) {
      const Rect& r = *settings.sourceRect;
      // The area is relative to the display's own corner, and touching the edge is allowed: on a
      // 1920 wide display, x 1000 with width 920 passes and 921 fails. Written as a negated
      // conjunction, so a NaN in any field is refused too.
      if (!(r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= display->bounds.width &&
            r.y + r.height <= display->bounds.height)) {
        throw streamFailed("The area is not inside the display.");
      }
    }
  }
  // Reached only after every check has passed, so a refused request leaves the previous record in
  // place. A stream set to fail at start() is still recorded, since it did open.
  lastOpened_ = OpenedStream{filter, settings};
  return std::make_unique<SyntheticStream>(settings, tint, info, stopAfter_, firstFrameDelay_, startFails_,
                                           std::move(sinks));
}

void SyntheticScreen::setAccessGranted(bool granted) {
  std::lock_guard lock(mutex_);
  granted_ = granted;
}

void SyntheticScreen::setContent(ShareableContent content) {
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
}

void SyntheticScreen::setStopAfter(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  stopAfter_ = seconds;
}

void SyntheticScreen::setFirstFrameDelay(double seconds) {
  std::lock_guard lock(mutex_);
  firstFrameDelay_ = seconds;
}

void SyntheticScreen::setOpenFails(bool fails) {
  std::lock_guard lock(mutex_);
  openFails_ = fails;
}

void SyntheticScreen::setStartFails(bool fails) {
  std::lock_guard lock(mutex_);
  startFails_ = fails;
}

std::optional<SyntheticScreen::OpenedStream> SyntheticScreen::lastOpened() const {
  std::lock_guard lock(mutex_);
  return lastOpened_;
}

}  // namespace nrv::recorder
