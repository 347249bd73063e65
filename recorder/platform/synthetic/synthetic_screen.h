// A screen for tests: one display and two windows of other programs, all
// settable, and streams that draw TestPattern pictures of the configured
// size on a steady schedule of hostSeconds(), with a quiet tone for the
// system's sound.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "recorder/platform/screen_capture.h"

namespace nrv::recorder {

class SyntheticScreen final : public ScreenCapture {
 public:
  // The display: id 1, 1920 x 1080 pixels and points, the main one.
  static constexpr uint32_t kDisplayId = 1;
  // The windows: an editor and, of another program, a browser.
  static constexpr uint32_t kEditorWindowId = 101;
  static constexpr uint32_t kBrowserWindowId = 102;

  SyntheticScreen();

  bool accessGranted() override;
  std::vector<DisplayInfo> displays() override;
  // Throws screenNotAuthorized without access.
  ShareableContent content(bool offScreenToo) override;
  std::shared_ptr<const PixelBuffer> windowImage(uint32_t windowId) override;
  // Throws screenNotAuthorized without access, screenStreamFailed for a
  // display or window that is not there or a size below 2 x 2.
  std::unique_ptr<ScreenStream> openStream(const ScreenFilter& filter, const ScreenStreamSettings& settings,
                                           ScreenSinks sinks) override;

  // Controls.
  void setAccessGranted(bool granted);
  // What displays() and content() report; windows off screen are left out of
  // content(false).
  void setContent(ShareableContent content);
  // Streams started from now on stop by themselves `seconds` of host time
  // after their start, as when the recorded window closes: `stopped` gets
  // screenStreamFailed. Nothing: they run until stopped.
  void setStopAfter(std::optional<double> seconds);
  // Streams started from now on deliver their first picture `seconds` of
  // host time after their start, as a screen that has nothing new to show
  // yet; their sound is not held back.
  void setFirstFrameDelay(double seconds);
  // openStream() or ScreenStream::start() throws screenStreamFailed.
  void setOpenFails(bool fails);
  void setStartFails(bool fails);

  // The filter and settings of the last stream opened, for tests.
  struct OpenedStream {
    ScreenFilter filter;
    ScreenStreamSettings settings;
  };
  std::optional<OpenedStream> lastOpened() const;

 private:
  mutable std::mutex mutex_;
  bool granted_ = true;
  ShareableContent content_;
  std::optional<double> stopAfter_;
  double firstFrameDelay_ = 0;
  bool openFails_ = false;
  bool startFails_ = false;
  std::optional<OpenedStream> lastOpened_;
};

}  // namespace nrv::recorder
