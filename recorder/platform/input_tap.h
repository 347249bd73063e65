// The platform boundary for listening to the user's pointer and keyboard.
//
// An InputTap is listen-only: it never changes, delays or swallows an event.
// Backends: x11/ (the RECORD extension; none under Wayland) and synthetic/ for tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder/platform/rect.h"

namespace nrv::recorder {

struct Point {
  double x = 0;
  double y = 0;
};

// Whether `rect` holds `p`: the right and bottom edges lie outside. A
// rectangle of negative size counts in its standard form.
inline bool contains(const Rect& rect, Point p) {
  const double x0 = std::min(rect.x, rect.x + rect.width);
  const double y0 = std::min(rect.y, rect.y + rect.height);
  return p.x >= x0 && p.x < x0 + std::abs(rect.width) && p.y >= y0 && p.y < y0 + std::abs(rect.height);
}

// Event type codes. The numbers are the ones the event log names its observed
// types by, so they stay fixed whatever the backend.
enum class InputEventType : int {
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
  kRightMouseDragged = 7,
  kKeyDown = 10,
  kScrollWheel = 22,
  kOtherMouseDown = 25,
  kOtherMouseUp = 26,
  kOtherMouseDragged = 27,
};

// Modifier flags of an event, whatever the platform calls the keys.
namespace modifiers {
inline constexpr uint32_t kCommand = 1u << 0;  // Super on X11
inline constexpr uint32_t kControl = 1u << 1;
inline constexpr uint32_t kOption = 1u << 2;  // Alt on X11
inline constexpr uint32_t kShift = 1u << 3;
}  // namespace modifiers

// Keys the event log names by a symbol rather than by the text they type.
enum class NamedKey { kNone, kReturn, kTab, kSpace, kBackspace, kEscape, kLeft, kRight, kDown, kUp };

struct InputEvent {
  InputEventType type = InputEventType::kMouseMoved;
  double hostTime = 0;  // seconds on the hostSeconds() axis
  Point location;       // pointer position in global display points
  int button = 0;       // mouse buttons: 0 left, 1 right, 2 and up the others
  double scrollDx = 0;  // scroll distance in points, horizontal
  double scrollDy = 0;  // and vertical (positive: away from the user)
  uint32_t modifiers = 0;
  // Key down only: the key's symbol name, if it has one, and the text the key
  // types with every modifier released.
  NamedKey key = NamedKey::kNone;
  std::string text;
};

class InputTap {
 public:
  using Sink = std::function<void(const InputEvent&)>;

  virtual ~InputTap() = default;

  // Whether key-down events may be listened to.
  virtual bool canListenKeys() = 0;

  // Starts delivering the given types to `sink`, from a thread of the tap's
  // own; `sink` must only copy and hand the event on. False when the platform
  // gives no tap (then nothing is ever delivered).
  virtual bool start(const std::vector<InputEventType>& types, Sink sink) = 0;

  // Stops delivery; no call of the sink is running or follows once it
  // returns. Harmless when not started.
  virtual void stop() = 0;

  // Bounds of a top-level window in global display points, or nothing when
  // the window is gone or its bounds cannot be read.
  virtual std::optional<Rect> windowBounds(uint32_t window) = 0;
};

}  // namespace nrv::recorder
