// The desktop portal's ScreenCast interface over D-Bus (GDBus): the
// conversation that turns the user's consent into a PipeWire stream.
//
// CreateSession, SelectSources and Start each answer through a Request
// object's "Response" signal (0 granted, 1 cancelled by the user, 2 other
// failure); Start is where the desktop shows its dialog, unless a valid
// restore token stands in for it. OpenPipeWireRemote then gives the
// descriptor of the PipeWire connection that carries the stream.
//
// Each CastSession has a private connection to the session bus and a main
// context of its own, so nothing of it runs on another component's thread
// and a bus that goes away never ends the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder/platform/rect.h"

namespace nrv::recorder::portal {

// What the session bus says about the ScreenCast portal.
struct PortalInfo {
  bool present = false;  // a portal answers on the bus
  uint32_t version = 0;
  uint32_t cursorModes = 0;  // AvailableCursorModes: 1 hidden, 2 embedded, 4 metadata
};

// Asks the session bus (a private connection, a few seconds at most).
PortalInfo screenCastPortal();

enum class PortalAnswer : uint32_t { granted = 0, cancelled = 1, failed = 2 };

// While a request waits for the user's answer this is called about every
// 100 ms with the seconds waited so far; true gives the request up, which
// counts as the user's cancel. Without one a request waits for as long as
// the user takes.
using AnswerWait = std::function<bool(double waited)>;

struct CastStream {
  uint32_t node = 0;  // the PipeWire node
  // The monitor's place and size in logical coordinates, when told.
  std::optional<Rect> area;
};

struct CastStart {
  PortalAnswer answer = PortalAnswer::failed;
  std::vector<CastStream> streams;
  std::string restoreToken;  // the next start's token; empty when none came
};

class CastSession {
 public:
  // Connects and creates the portal's session. Throws PlatformError
  // (screenNotAuthorized) without a portal, or when the portal refuses.
  explicit CastSession(AnswerWait wait = {});
  ~CastSession();  // closes the portal's session and the connection
  CastSession(const CastSession&) = delete;
  CastSession& operator=(const CastSession&) = delete;

  // SelectSources for one monitor (persist mode 2, `restoreToken` when
  // given) and Start; waits for the answers.
  CastStart start(const std::optional<std::string>& restoreToken, uint32_t cursorMode);

  // The PipeWire connection's descriptor, owned by the caller. Throws
  // PlatformError.
  int openPipeWireRemote();

  // From now on, `closed` is called once, from a thread of the session's
  // own, when the desktop closes the session or the bus connection breaks;
  // never after the session is destroyed.
  void watch(std::function<void()> closed);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nrv::recorder::portal
