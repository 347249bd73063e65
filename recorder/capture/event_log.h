// The input event log: clicks, pointer moves, scrolling and shortcuts of a
// screen recording, written to "events.jsonl" on the session timeline and in
// the screen video's pixels, so an editor can show them over the video.
//
// One JSON object per line:
//   {"t": ms, "type": "down"|"up", "x", "y", "button"}
//   {"t": ms, "type": "move", "x", "y"}            at most one per 1/60 s
//   {"t": ms, "type": "scroll", "x", "y", "dx", "dy"}
//   {"t": ms, "type": "keys", "keys": ["⌘", "⇧", "4"]}
// "t" is session time in milliseconds; "x"/"y" are video pixels. Events
// outside the recorded area are left out, except button-ups.
//
// Keystrokes are written only while ⌘ or ⌃ is held: anything else, ⌥ alone
// included (it types characters on many layouts), could be typed text such as
// a password, and the log must never hold that.
//
// Threads: the tap delivers on its own thread and the callback only posts a
// copy onto the session's samples queue; record() and close() run there, so
// `accepting`, `frame` and `videoRect` need no lock. start() and stopTap()
// run on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder/capture/recorder_error.h"
#include "recorder/capture/session_clock.h"
#include "recorder/platform/input_tap.h"

namespace nrv::recorder {

class EventRecorder {
 public:
  // Runs a task on the session's samples queue, in order, without waiting.
  using Post = std::function<void(std::function<void()>)>;
  // Told about a line that could not be written; ends the recording.
  using Failure = std::function<void(const RecorderError&)>;

  static constexpr char kFileName[] = "events.jsonl";

  // The event types listened to, key-down only when `canListenKeys`.
  static std::vector<InputEventType> observedEventTypes(bool canListenKeys);

  // `frame` is the recorded area in global display points; `width` x
  // `height` the screen video's size. `tap` and `clock` must outlive this.
  EventRecorder(InputTap& tap, Post queue, SessionClock& clock, Rect frame, int width, int height,
                std::optional<uint32_t> windowID, Failure failure);
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Installs the tap and creates "<folder>/events.jsonl" (never over an
  // existing file). False, with no file made, when the platform gives no tap;
  // throws PlatformError when the file cannot be created. Main thread.
  bool start(const std::filesystem::path& folder);

  // Writes at most one line for one event. Samples queue.
  void record(const InputEvent& event);

  // Removes the tap; main thread.
  void stopTap();

  // Syncs and closes the file, throwing the first error; nothing when no file
  // is open. Samples queue.
  void close();

  bool accepting() const { return accepting_; }
  void setAccepting(bool on) { accepting_ = on; }
  const Rect& frame() const { return frame_; }
  void setFrame(Rect frame) { frame_ = frame; }
  const std::optional<Rect>& videoRect() const { return videoRect_; }
  void setVideoRect(std::optional<Rect> rect) { videoRect_ = rect; }

 private:
  void writeLine(const std::string& line);

  InputTap& tap_;
  bool tapRunning_ = false;
  // Set on the main thread by start, read on the samples queue.
  std::atomic<int> fd_{-1};
  bool accepting_ = true;
  Post queue_;
  SessionClock& clock_;
  Rect frame_;
  std::optional<Rect> videoRect_;
  int width_;
  int height_;
  std::optional<uint32_t> windowID_;
  Failure failure_;
  double lastMove_ = -1;
  double lastGeometry_ = -1;
};

// The name the log gives a key: the named key's symbol, else `text`
// upper-cased. Nothing when that is empty or holds a control character.
std::optional<std::string> keyName(NamedKey key, const std::string& text);

}  // namespace nrv::recorder
