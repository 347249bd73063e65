/*
 * Opens X connections under a time limit and answers a few questions about the server. Connecting
 * can block for as long as the server stays silent, so open() does it on a detached thread and
 * waits on an attempt both sides share; whoever is left when the limit passes cleans up. An
 * attempt that ran out of time is remembered by display and makes later opens of that display fail
 * at once while it is pending. The query functions wait for the server's reply and take a missing
 * one as no.
 */
#include "recorder/platform/x11/x11_connection.h"

#include <xcb/res.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace nrv::recorder::x11 {
namespace {

// What the connecting thread and the caller share: the caller may give up
// and leave, and the thread then closes what it made.
struct Attempt {
  // Guards the fields below, which both threads use.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  xcb_connection_t* connection = nullptr;
  int screen = 0;
};

// Attempts that outlived their time limit, by display: while one still
// waits for its server, that display counts as none at once, so a hung
// server costs one time limit rather than one for every question.
std::mutex unansweredMutex;
std::map<std::string, std::shared_ptr<Attempt>> unanswered;

bool stillUnanswered(const std::string& display) {
  std::lock_guard lock(unansweredMutex);
  const auto it = unanswered.find(display);
  if (it == unanswered.end()) return false;
  std::lock_guard attemptLock(it->second->mutex);
  if (it->second->finished) {
    unanswered.erase(it);
    return false;
  }
  return true;
}

xcb_screen_t* nthScreen(xcb_connection_t* c, int n) {
  // Counts n down while stepping: with n = 1 the first screen is passed over and the second
  // returned. A number past the last screen gives nullptr.
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (; it.rem; --n, xcb_screen_next(&it)) {
    if (n == 0) return it.data;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& display, std::chrono::milliseconds limit) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return nullptr;
  std::string target = name;
  if (stillUnanswered(target)) return nullptr;
  auto attempt = std::make_shared<Attempt>();
  // Both values are captured by copy because the thread can outlive this call.
  std::thread([attempt, target] {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(target.c_str(), &screen);
    if (xcb_connection_has_error(c) == 0) {
      // The server answers requests, not only connections.
      std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::lock_guard lock(attempt->mutex);
    if (attempt->abandoned || xcb_connection_has_error(c) != 0) {
      // xcb returns a connection object even when connecting failed, and it has to be released all
      // the same.
      xcb_disconnect(c);
    } else {
      attempt->connection = c;
      attempt->screen = screen;
    }
    attempt->finished = true;
    attempt->done.notify_all();
  }).detach();

  std::unique_lock lock(attempt->mutex);
  if (!attempt->done.wait_for(lock, limit, [&] { return attempt->finished; })) {
    attempt->abandoned = true;
    // The attempt is unlocked before the list is locked: stillUnanswered() takes the two in the
    // opposite order, and holding both here could deadlock.
    lock.unlock();
    std::lock_guard listLock(unansweredMutex);
    unanswered[target] = attempt;
    return nullptr;
  }
  if (attempt->connection == nullptr) return nullptr;
  xcb_screen_t* screen = nthScreen(attempt->connection, attempt->screen);
  if (screen == nullptr) {
    xcb_disconnect(attempt->connection);
    return nullptr;
  }
  // From here the Connection owns the xcb connection and disconnects it in its destructor.
  return std::unique_ptr<Connection>(new Connection(attempt->connection, screen));
}

Connection::~Connection() { xcb_disconnect(c_); }

bool Connection::hasExtension(const char* name) const {
  auto answer = reply(xcb_query_extension_reply(
      c_, xcb_query_extension(c_, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return answer && answer->present;
}

void Connection::discardEvents() const {
  while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
}

bool present(xcb_connection_t* c, xcb_extension_t* extension) {
  // xcb keeps this answer in its own cache for the connection, so it must not be freed.
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
  return data != nullptr && data->present;
}

// The process of the client that made `window`, through X-Resource; local
// clients only.
std::optional<int32_t> clientPid(xcb_connection_t* c, xcb_window_t window) {
  xcb_res_client_id_spec_t wanted{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  auto answer = reply(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &wanted), nullptr));
  if (!answer) return std::nullopt;
  for (auto it = xcb_res_query_client_ids_ids_iterator(answer.get()); it.rem; xcb_res_client_id_value_next(&it)) {
    // The length is in bytes, and a process number takes four; a shorter value is not read.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 && it.data->length >= 4) {
      return static_cast<int32_t>(*xcb_res_client_id_value_value(it.data));
    }
  }
  return std::nullopt;
}

bool hasXRes(xcb_connection_t* c) {
  // This check has to come first: a request for an extension the server lacks makes xcb shut the
  // connection down.
  if (!present(c, &xcb_res_id)) return false;
  auto answer = reply(xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
  // Client identifiers came with version 1.2, so 1.0 fails here while 1.2 and 2.0 pass.
  return answer && (answer->server_major > 1 || answer->server_minor >= 2);
}

// Tries the real thing on the smallest scale, one pixel at the root's top left corner, and takes
// an image in return as proof.
bool rootGrabWorks(const Connection& x) {
  xcb_connection_t* c = x.get();
  xcb_generic_error_t* error = nullptr;
  auto image = reply(
      xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(), 0, 0, 1, 1, ~0u), &error));
  std::free(error);
  return image != nullptr;
}

}  // namespace nrv::recorder::x11
