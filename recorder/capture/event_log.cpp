/*
 * Turns input events from the tap into lines of JSON in a file of the given folder. The tap's
 * callback only posts each event to the queue; record() then drops what has no session time, lies
 * outside the captured frame or comes too soon, maps the position into the video and passes the
 * line to writeLine(). The descriptor doubles as the switch: record() ignores events before
 * start() has stored it and after close() has taken it. close() and the destructor both swap in
 * -1, so the file is closed once.
 */
#include "recorder/capture/event_log.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "common/io.h"
#include "common/json_writer.h"

namespace nrv::recorder {
namespace {

constexpr double kMoveInterval = 1.0 / 60.0;  // seconds between two move lines at most
constexpr double kGeometryInterval = 0.2;     // seconds between two window-bounds queries
constexpr size_t kMaxKeyTextUnits = 8;        // UTF-16 code units of a key's text

bool isButtonUp(InputEventType type) {
  return type == InputEventType::kLeftMouseUp || type == InputEventType::kRightMouseUp ||
         type == InputEventType::kOtherMouseUp;
}

// Decodes UTF-8; false for a malformed sequence.
bool decodeUtf8(const std::string& s, std::vector<char32_t>& out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the number of bytes that follow; -1 marks a byte that
    // cannot start a character, such as a stray continuation byte.
    int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || i + extra >= s.size()) return false;
    // The shift leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for one, two or
    // three further bytes. E2 8C 98 starts with 2, becomes 0x8C and then 0x2318.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return true;
}

void encodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Control (Cc) and format (Cf) characters: none of them names a key.
bool isControlCharacter(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},   {0x6DD, 0x6DD},
      {0x70F, 0x70F},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}};
  for (auto [lo, hi] : kFormat) {
    if (cp >= lo && cp <= hi) return true;
  }
  return false;
}

char32_t upperCase(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  // Case mapping beyond ASCII from the C.UTF-8 locale, whatever the
  // process's own locale is.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without that locale, characters beyond ASCII keep their case instead of failing the key name.
  if (utf8 == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

const char* namedKeySymbol(NamedKey key) {
  switch (key) {
    case NamedKey::kReturn: return "↩";
    case NamedKey::kTab: return "⇥";
    case NamedKey::kSpace: return "Space";
    case NamedKey::kBackspace: return "⌫";
    case NamedKey::kEscape: return "Esc";
    case NamedKey::kLeft: return "←";
    case NamedKey::kRight: return "→";
    case NamedKey::kDown: return "↓";
    case NamedKey::kUp: return "↑";
    case NamedKey::kNone: break;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> keyName(NamedKey key, const std::string& text) {
  // Named keys are settled before the text is looked at, so a key whose text is a control
  // character still gets a name.
  if (const char* symbol = namedKeySymbol(key)) return std::string(symbol);
  std::vector<char32_t> chars;
  if (!decodeUtf8(text, chars)) return std::nullopt;
  std::string name;
  size_t units = 0;
  for (char32_t cp : chars) {
    units += cp >= 0x10000 ? 2 : 1;
    // Text over the limit is cut, not refused, and a surrogate pair is never split: after 7 units
    // a character that needs 2 makes 9 and is left out with all that follows.
    if (units > kMaxKeyTextUnits) break;
    if (isControlCharacter(cp)) return std::nullopt;
    encodeUtf8(upperCase(cp), name);
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::vector<InputEventType> EventRecorder::observedEventTypes(bool canListenKeys) {
  using T = InputEventType;
  std::vector<T> types = {T::kMouseMoved,      T::kLeftMouseDragged, T::kRightMouseDragged, T::kOtherMouseDragged,
                          T::kLeftMouseDown,   T::kLeftMouseUp,      T::kRightMouseDown,    T::kRightMouseUp,
                          T::kOtherMouseDown,  T::kOtherMouseUp,     T::kScrollWheel};
  if (canListenKeys) types.push_back(T::kKeyDown);
  return types;
}

EventRecorder::EventRecorder(InputTap& tap, Post queue, SessionClock& clock, Rect frame, int width, int height,
                             std::optional<uint32_t> windowID, Failure failure)
    : tap_(tap),
      queue_(std::move(queue)),
      clock_(clock),
      frame_(frame),
      width_(width),
      height_(height),
      windowID_(windowID),
      failure_(std::move(failure)) {}

EventRecorder::~EventRecorder() {
  // The tap goes first, because its callback holds a bare `this`. Calls already posted hold it
  // too, so the recorder must outlive them.
  if (tapRunning_) tap_.stop();
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool EventRecorder::start(const std::filesystem::path& folder) {
  auto types = observedEventTypes(tap_.canListenKeys());
  // The tap starts before the file is made, so a refused tap leaves no file behind. Events
  // recorded before the descriptor is stored are dropped.
  bool started = tap_.start(types, [this](const InputEvent& event) {
    queue_([this, event] { record(event); });
  });
  if (!started) return false;

  std::filesystem::path path = folder / kFileName;
  // O_EXCL makes an existing file an error, so an earlier log is never overwritten or appended to.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Saved first, since stopping the tap may change errno.
    int err = errno;
    tap_.stop();
    throw PlatformError::posix(err);
  }
  fd_.store(fd);
  tapRunning_ = true;
  return true;
}

void EventRecorder::stopTap() {
  if (!tapRunning_) return;
  tap_.stop();
  tapRunning_ = false;
}

void EventRecorder::close() {
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  // The descriptor is closed even when the sync fails, so nothing leaks; the
  // first failure is still reported.
  int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (syncErr != 0) throw PlatformError::posix(syncErr);
  if (closeErr != 0) throw PlatformError::posix(closeErr);
}

void EventRecorder::record(const InputEvent& event) {
  if (!accepting_ || fd_.load() < 0) return;
  std::optional<double> t = clock_.time(event.hostTime);
  if (!t) return;

  if (windowID_ && *t - lastGeometry_ > kGeometryInterval) {
    // Set before the query, so a failing query also waits for the next interval; the last known
    // frame stays in use.
    lastGeometry_ = *t;
    if (auto bounds = tap_.windowBounds(*windowID_)) frame_ = *bounds;
  }

  const Point p = event.location;
  // A button released outside the frame is kept, so a press inside it does not stay without its
  // "up"; the position may then lie outside the video. Key events are held to the frame by their
  // location as well.
  if (!isButtonUp(event.type) && !contains(frame_, p)) return;

  // Without a video rectangle the frame fills the whole picture. With a frame at x 100 and 800
  // wide and a target at 0 and 1600 wide, a pointer at 300 gives 200 * 1600 / 800 = 400.
  Rect target = videoRect_.value_or(Rect{0, 0, static_cast<double>(width_), static_cast<double>(height_)});
  double x = (p.x - frame_.x) * target.width / frame_.width + target.x;
  double y = (p.y - frame_.y) * target.height / frame_.height + target.y;
  // A frame without area gives no position; such events are left out rather
  // than written as something that is not JSON.
  bool placed = std::isfinite(x) && std::isfinite(y);

  json::Object line{{"t", *t * 1000.0}};
  using T = InputEventType;
  switch (event.type) {
    case T::kLeftMouseDown:
    case T::kLeftMouseUp:
    case T::kRightMouseDown:
    case T::kRightMouseUp:
    case T::kOtherMouseDown:
    case T::kOtherMouseUp:
      if (!placed) return;
      line["type"] = isButtonUp(event.type) ? "up" : "down";
      line["x"] = x;
      line["y"] = y;
      line["button"] = event.button;
      break;
    case T::kMouseMoved:
    case T::kLeftMouseDragged:
    case T::kRightMouseDragged:
    case T::kOtherMouseDragged:
      // Measured from the last move kept, so dropped moves do not prolong the wait: of moves at 0,
      // 10 and 20 ms the second is dropped and the third written.
      if (!placed || *t - lastMove_ < kMoveInterval) return;
      lastMove_ = *t;
      line["type"] = "move";
      line["x"] = x;
      line["y"] = y;
      break;
    case T::kScrollWheel:
      if (!placed) return;
      line["type"] = "scroll";
      line["x"] = x;
      line["y"] = y;
      line["dx"] = event.scrollDx;
      line["dy"] = event.scrollDy;
      break;
    case T::kKeyDown: {
      uint32_t flags = event.modifiers;
      // Only shortcuts are logged: a key pressed alone, or with just Option or Shift, leaves no
      // line, so ordinary typing stays out of the file.
      if (!(flags & (modifiers::kCommand | modifiers::kControl))) return;
      json::Array keys;
      // The modifiers come in this fixed order and the key last, so Control, Shift and "a" give
      // "⌃", "⇧", "A".
      if (flags & modifiers::kCommand) keys.emplace_back("⌘");
      if (flags & modifiers::kControl) keys.emplace_back("⌃");
      if (flags & modifiers::kOption) keys.emplace_back("⌥");
      if (flags & modifiers::kShift) keys.emplace_back("⇧");
      std::optional<std::string> name = keyName(event.key, event.text);
      if (!name) return;
      keys.emplace_back(std::move(*name));
      line["type"] = "keys";
      line["keys"] = std::move(keys);
      break;
    }
    default:
      return;
  }

  std::optional<std::string> text = json::serialize(line);
  if (!text) {
    // The failure is only reported; this event is lost, and later ones are still taken.
    failure_(RecorderError(RecorderErrorCode::writerFailed, "An input event could not be written."));
    return;
  }
  writeLine(*text + "\n");
}

void EventRecorder::writeLine(const std::string& line) {
  // The line and its line feed arrive as one string. errno is read right after the failed write,
  // before another call can change it.
  if (!writeFully(fd_.load(), line)) failure_(mappedError(PlatformError::posix(errno)));
}

}  // namespace nrv::recorder
