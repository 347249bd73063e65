/*
 * Talks to the desktop's screen cast portal over private D-Bus connections. Constructing a
 * CastSession creates the portal session, start() picks a monitor and starts the cast, and
 * openPipeWireRemote() fetches the descriptor for its stream. These requests are answered twice,
 * by a direct reply and by a later Response signal, which request() waits for by running the
 * session's main context on the caller's thread. watch() must come after them, because it gives
 * that context to a thread of its own. Connection, context and thread belong to State, whose
 * destructor ends them in order.
 */
#include "recorder/platform/portal/screencast_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "recorder/platform/platform_error.h"

namespace nrv::recorder::portal {
namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCast[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequest[] = "org.freedesktop.portal.Request";
constexpr char kSession[] = "org.freedesktop.portal.Session";
// Calls answer at once (the dialog's wait is the Response signal's); the
// first one may start the portal, which takes a few seconds.
constexpr int kCallTimeoutMs = 25000;
// Limits each property read and the closing of a request. A probe reads up to two properties in a
// row, so a slow portal can hold it for about 10 seconds.
constexpr int kProbeTimeoutMs = 5000;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using Variant = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using Error = std::unique_ptr<GError, Deleter<GError, g_error_free>>;

PlatformError denied(const std::string& why) {
  return PlatformError(PlatformErrorKind::screenNotAuthorized, why);
}

PlatformError failed(const std::string& why) {
  return PlatformError(PlatformErrorKind::screenStreamFailed, why);
}

// A private connection: the shared one would end the process when the bus
// goes away, and would deliver our signals on someone else's context.
GDBusConnection* connectSessionBus(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (address == nullptr) return nullptr;
  // The message bus flag makes GLib register with the bus here, which gives the connection the
  // unique name that request paths are built from. The caller owns the connection and has to close
  // and release it.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  if (c != nullptr) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

// Get wraps the value in a variant of its own. Unpacking it yields a new reference, which the
// returned Variant owns after the reply is freed. Null means the read failed, and callers still
// have to check the value's type.
Variant property(GDBusConnection* c, const char* name, GError** error) {
  Variant reply(g_dbus_connection_call_sync(c, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                            g_variant_new("(ss)", kScreenCast, name), G_VARIANT_TYPE("(v)"),
                                            G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, error));
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return Variant(value);
}

// The token becomes the last part of an object path, so it holds only letters, digits and
// underscores, as in nrv52817_0. The counter keeps two tokens of this process apart even when the
// random part repeats.
std::string randomToken() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  return "nrv" + std::to_string(random() % 1000000) + "_" + std::to_string(counter++);
}

}  // namespace

// Does not throw for a missing bus or portal: the info then comes back with `present` not set. A
// readable version number is what counts as a portal being there; cursor modes that cannot be read
// just keep their default.
PortalInfo screenCastPortal() {
  PortalInfo info;
  GError* raw = nullptr;
  GDBusConnection* c = connectSessionBus(&raw);
  Error error(raw);
  if (c == nullptr) return info;
  // GLib wants an error pointer to be null before each use, and `error` already owns whatever the
  // connection attempt put there.
  raw = nullptr;
  if (Variant version = property(c, "version", &raw); version && g_variant_is_of_type(version.get(), G_VARIANT_TYPE_UINT32)) {
    info.present = true;
    info.version = g_variant_get_uint32(version.get());
    if (Variant modes = property(c, "AvailableCursorModes", nullptr);
        modes && g_variant_is_of_type(modes.get(), G_VARIANT_TYPE_UINT32)) {
      info.cursorModes = g_variant_get_uint32(modes.get());
    }
  }
  if (raw) g_error_free(raw);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return info;
}

// Lives on the heap behind CastSession's pointer, because signal handlers and the watcher thread
// keep its raw address. It must outlive them, which the destructor sees to by joining and
// disconnecting before it frees anything.
struct CastSession::State {
  AnswerWait wait;
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  std::string sender;  // the unique name as request paths spell it
  std::string session;  // the portal session's object path

  // The watch: a main loop on `context` in a thread of its own.
  GMainLoop* loop = nullptr;
  std::thread watcher;
  // Guards `closed` and `closedCalled`, which the watching caller and the watcher thread both
  // touch.
  std::mutex closedMutex;
  std::function<void()> closed;
  bool closedCalled = false;
  guint closedSubscription = 0;
  gulong connectionClosedHandler = 0;

  // The thread goes first, since it runs the context and may be inside a handler that uses this
  // object. For the same reason a session must not be destroyed from its own closed callback: the
  // watcher thread would be joining itself.
  ~State() {
    if (loop != nullptr) {
      // Quit from inside the loop: a quit before the loop runs is lost.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(quit, context);
      g_source_unref(quit);
      if (watcher.joinable()) watcher.join();
      g_main_loop_unref(loop);
    }
    if (connection != nullptr) {
      // Both handlers are removed before the connection is closed below, so our own closing is not
      // reported as the desktop ending the cast.
      if (closedSubscription != 0) g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
      if (connectionClosedHandler != 0) g_signal_handler_disconnect(connection, connectionClosedHandler);
      // Close is sent without waiting for its answer: a busy desktop must not
      // hold up the end of a recording, and the portal ends the session of a
      // connection that goes away anyway.
      if (!session.empty() && !g_dbus_connection_is_closed(connection)) {
        g_dbus_connection_call(connection, kPortalName, session.c_str(), kSession, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        // The call above only queues its message; flushing sends it out before the connection
        // closes.
        g_dbus_connection_flush_sync(connection, nullptr, nullptr);
      }
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (context != nullptr) {
      // Anything still queued for the context (a late signal) is dropped.
      while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
      g_main_context_unref(context);
    }
  }

  // The end of a cast can be signalled twice, by the portal session and by the connection, and the
  // first one wins. The callback is copied under the lock and run outside it, so it does not hold
  // `closedMutex` while it does its work.
  void reportClosed() {
    std::function<void()> call;
    {
      std::lock_guard lock(closedMutex);
      if (closedCalled || !closed) return;
      closedCalled = true;
      call = closed;
    }
    call();
  }

  // One request: subscribes to its Response, calls `method` with `args`
  // (whose options carry `token` as handle_token) and waits for the answer.
  struct Answer {
    // Stays `failed` when the connection drops before a Response arrives.
    PortalAnswer code = PortalAnswer::failed;
    Variant results;
  };

  Answer request(const char* method, GVariant* args, const std::string& token, bool userMayWait) {
    // The portal builds the request's path from the caller's name and handle_token, so it is known
    // beforehand: sender 1_42 and token nrv52817_0 give request/1_42/nrv52817_0. That allows
    // subscribing before the call, and a Response that comes very early is not missed.
    const std::string path = std::string(kPortalPath) + "/request/" + sender + "/" + token;
    struct Waiting {
      bool done = false;
      bool tick = false;
      Answer answer;
    } waiting;
    // GLib delivers a signal on the context that was the thread's default at subscription. The
    // handler therefore runs inside the iterations below, on this thread, and `waiting` needs no
    // lock.
    g_main_context_push_thread_default(context);
    const guint subscription = g_dbus_connection_signal_subscribe(
        connection, kPortalName, kRequest, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* w = static_cast<Waiting*>(data);
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
          guint32 code = 2;
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &code, &results);
          // The portal sends 0 for success, 1 for a cancel by the user and 2 for any other end;
          // PortalAnswer's values have to match. An unknown code such as 7 counts as failed.
          w->answer.code = code <= 2 ? static_cast<PortalAnswer>(code) : PortalAnswer::failed;
          w->answer.results.reset(results);
          w->done = true;
        },
        &waiting, nullptr);
    g_main_context_pop_thread_default(context);
    GError* raw = nullptr;
    // The reply only shows that the portal took the request. The path in it is not read, as the
    // one worked out above is already subscribed to.
    Variant reply(g_dbus_connection_call_sync(connection, kPortalName, kPortalPath, kScreenCast, method, args,
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                              nullptr, &raw));
    Error error(raw);
    if (reply) {
      // The iteration below blocks until something happens. Waking it every 100 ms lets the loop
      // notice a closed connection and ask `wait` while a dialog stays up.
      GSource* timer = g_timeout_source_new(100);
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            static_cast<Waiting*>(data)->tick = true;
            return G_SOURCE_CONTINUE;
          },
          &waiting, nullptr);
      g_source_attach(timer, context);
      const auto begun = std::chrono::steady_clock::now();
      while (!waiting.done) {
        g_main_context_iteration(context, TRUE);
        if (g_dbus_connection_is_closed(connection)) break;
        if (!waiting.tick) continue;
        waiting.tick = false;
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        // Asked about ten times a second with the seconds waited so far; true gives up. A Response
        // handled in the same iteration has set `done` and is kept instead of being turned into a
        // cancel. Start alone passes `userMayWait`.
        if (userMayWait && wait && !waiting.done && wait(waited)) {
          // Closing the request takes the dialog away; no Response follows.
          Variant(g_dbus_connection_call_sync(connection, kPortalName, path.c_str(), kRequest, "Close", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kProbeTimeoutMs, nullptr, nullptr));
          waiting.answer.code = PortalAnswer::cancelled;
          waiting.done = true;
        }
      }
      // The timer and the subscription hold the address of the local `waiting`, so both are
      // removed before this function returns or throws.
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    if (!reply) {
      const std::string why = error ? error->message : "no answer";
      throw denied("The desktop's screen cast portal did not answer: " + why);
    }
    return std::move(waiting.answer);
  }
};

CastSession::CastSession(AnswerWait wait) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.wait = std::move(wait);
  s.context = g_main_context_new();
  GError* raw = nullptr;
  // The connection's own signals ("closed") come on the context that is
  // the thread's default while it is made.
  g_main_context_push_thread_default(s.context);
  s.connection = connectSessionBus(&raw);
  g_main_context_pop_thread_default(s.context);
  Error error(raw);
  // `state_` is complete by now, so an exception from here on still runs ~State, which frees the
  // context and any connection.
  if (s.connection == nullptr) {
    throw denied(std::string("The session bus cannot be reached: ") + (error ? error->message : "unknown error"));
  }
  // Request paths spell the unique name without its colon and with underscores for dots: ":1.42"
  // becomes "1_42".
  std::string unique = g_dbus_connection_get_unique_name(s.connection);
  if (!unique.empty() && unique[0] == ':') unique.erase(0, 1);
  for (char& ch : unique) {
    if (ch == '.') ch = '_';
  }
  s.sender = unique;

  const std::string token = randomToken();
  // g_variant_new() ends and clears the builder, and the call takes over the floating variant it
  // makes, so neither is freed by hand.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(randomToken().c_str()));
  State::Answer answer = s.request("CreateSession", g_variant_new("(a{sv})", &options), token, false);
  const char* handle = nullptr;
  if (answer.code == PortalAnswer::granted && answer.results) {
    Variant value(g_variant_lookup_value(answer.results.get(), "session_handle", nullptr));
    // The handle may come as a string or as an object path; g_variant_get_string() reads both. A
    // granted answer without a usable handle is treated as a refusal below.
    if (value && (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH))) {
      s.session = g_variant_get_string(value.get(), nullptr);
      handle = s.session.c_str();
    }
  }
  if (handle == nullptr) throw denied("The desktop refused a screen cast session.");
}

// Defaulted here because the pointer can only delete State where the type is complete.
CastSession::~CastSession() = default;

// Makes two requests in turn, SelectSources and Start. A refusal of either is returned in `answer`
// with no streams, so callers check it first; a portal that does not reply at all throws.
CastStart CastSession::start(const std::optional<std::string>& restoreToken, uint32_t cursorMode) {
  State& s = *state_;
  CastStart result;
  {
    const std::string token = randomToken();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));  // a monitor
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // With 0 the option is left out and the portal applies its own default.
    if (cursorMode != 0) g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursorMode));
    // Kept until the user revokes it, so the next recording needs no dialog.
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
    if (restoreToken) {
      g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restoreToken->c_str()));
    }
    State::Answer answer =
        s.request("SelectSources", g_variant_new("(oa{sv})", s.session.c_str(), &options), token, false);
    if (answer.code != PortalAnswer::granted) {
      result.answer = answer.code;
      return result;
    }
  }
  const std::string token = randomToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  State::Answer answer =
      s.request("Start", g_variant_new("(osa{sv})", s.session.c_str(), "", &options), token, true);
  result.answer = answer.code;
  if (answer.code != PortalAnswer::granted || !answer.results) return result;
  // Without a token in the answer `restoreToken` stays empty, which the caller takes as a sign to
  // drop the stored one.
  if (Variant value = Variant(g_variant_lookup_value(answer.results.get(), "restore_token", G_VARIANT_TYPE_STRING))) {
    result.restoreToken = g_variant_get_string(value.get(), nullptr);
  }
  Variant streams(g_variant_lookup_value(answer.results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (streams) {
    GVariantIter iter;
    g_variant_iter_init(&iter, streams.get());
    guint32 node = 0;
    GVariant* props = nullptr;
    // Each round hands out a new reference to the properties, which `properties` releases, also
    // when a stream has no size.
    while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &props)) {
      Variant properties(props);
      CastStream stream;
      stream.node = node;
      gint32 x = 0, y = 0, w = 0, h = 0;
      const bool placed = g_variant_lookup(properties.get(), "position", "(ii)", &x, &y);
      // A stream without a usable size keeps no area, and the caller then has to decide by the
      // number of displays. One with a size but no position is put at the origin: 1920 x 1080
      // gives the area 0, 0, 1920, 1080.
      if (g_variant_lookup(properties.get(), "size", "(ii)", &w, &h) && w > 0 && h > 0) {
        stream.area = Rect{placed ? double(x) : 0.0, placed ? double(y) : 0.0, double(w), double(h)};
      }
      result.streams.push_back(stream);
    }
  }
  return result;
}

// Needs a session whose start() was granted. The caller owns the returned descriptor.
int CastSession::openPipeWireRemote() {
  State& s = *state_;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* fds = nullptr;
  GError* raw = nullptr;
  Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      s.connection, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", s.session.c_str(), &options), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &fds, nullptr, &raw));
  Error error(raw);
  if (!reply || fds == nullptr) {
    if (fds) g_object_unref(fds);
    throw failed(std::string("The screen cast's stream cannot be opened: ") +
                 (error ? error->message : "no descriptor"));
  }
  gint32 index = -1;
  // The reply carries an index into the descriptor list, not a descriptor. Getting it from the
  // list makes a duplicate, which stays open when the list is released below.
  g_variant_get(reply.get(), "(h)", &index);
  raw = nullptr;
  const int fd = g_unix_fd_list_get(fds, index, &raw);
  Error fdError(raw);
  g_object_unref(fds);
  if (fd < 0) throw failed("The screen cast's stream cannot be opened.");
  return fd;
}

// Call it once and after the requests: the new thread takes over the context that request()
// iterates, and assigning over a running std::thread ends the process. `closed` runs on that
// thread.
void CastSession::watch(std::function<void()> closed) {
  State& s = *state_;
  {
    // Set before either handler is connected, so an early signal finds the callback in place.
    std::lock_guard lock(s.closedMutex);
    s.closed = std::move(closed);
  }
  g_main_context_push_thread_default(s.context);
  s.closedSubscription = g_dbus_connection_signal_subscribe(
      s.connection, kPortalName, kSession, "Closed", s.session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<State*>(data)->reportClosed();
      },
      &s, nullptr);
  g_main_context_pop_thread_default(s.context);
  // Covers the bus itself going away, when the portal's Closed signal can no longer arrive.
  s.connectionClosedHandler = g_signal_connect(
      s.connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
        static_cast<State*>(data)->reportClosed();
      }),
      &s);
  s.loop = g_main_loop_new(s.context, FALSE);
  // The reference stays valid because ~State joins this thread before it releases the loop and the
  // context.
  s.watcher = std::thread([&s] {
    g_main_context_push_thread_default(s.context);
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
}

}  // namespace nrv::recorder::portal
