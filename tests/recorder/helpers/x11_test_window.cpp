// A window of a program of its own, for the discovery tests:
//   x11_test_window [--title T] [--class C] [--size WxH] [--at X,Y]
//                   [--color RRGGBB] [--no-pid | --pid N] [--dock]
//                   [--undecorated] [--iconic]
// Prints the window's id once it is on screen (at once with --iconic: it
// starts minimised), then lives until its standard input ends. The window is
// filled with its colour by the server. --pid N claims another process's id
// in _NET_WM_PID.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens one X11 window whose title, class, place, owner and state come from the command line, so
// that a test can pose as many kinds of application. main sets every property through setProperty
// before it maps the window, because a window manager reads them when the window appears. It then
// drains X events until the first Expose, prints the id, and waits on both the connection and the
// standard input. Each call of atom waits for a reply from the server and creates the name if it
// is new.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t value = reply ? reply->atom : XCB_ATOM_NONE;
  std::free(reply);
  return value;
}

// The count is in items of the given format, not in bytes: characters for format 8, 32-bit values
// for format 32.
void setProperty(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, int format,
                 const void* data, size_t count) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, format, static_cast<uint32_t>(count), data);
}

}  // namespace

int main(int argc, char** argv) {
  std::string title = "Test window";
  std::string className = "Nrv-test-window";
  int width = 400, height = 300, x = 0, y = 0;
  unsigned color = 0x3366CC;
  // --no-pid wins over --pid in either order, since it alone decides whether the property is set.
  bool pid = true, dock = false, undecorated = false, iconic = false;
  uint32_t claimedPid = static_cast<uint32_t>(getpid());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--title") title = argv[++i];
    else if (arg == "--class") className = argv[++i];
    else if (arg == "--size") std::sscanf(value, "%dx%d", &width, &height), ++i;
    else if (arg == "--at") std::sscanf(value, "%d,%d", &x, &y), ++i;
    else if (arg == "--color") color = std::strtoul(argv[++i], nullptr, 16);
    else if (arg == "--no-pid") pid = false;
    else if (arg == "--pid") claimedPid = std::strtoul(argv[++i], nullptr, 10);
    else if (arg == "--iconic") iconic = true;
    else if (arg == "--dock") dock = true;
    else if (arg == "--undecorated") undecorated = true;
    else return 2;
  }

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  // The values must follow the order of the mask bits, lowest first: background pixel, then event
  // mask.
  const uint32_t values[] = {color, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, width, height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                    values);
  setProperty(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.data(), title.size());
  setProperty(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8, title.data(), title.size());
  // WM_CLASS holds two strings, instance and class, each with its own closing zero. For the class
  // "Editor" that is 9 + 7 = 16 bytes, so the size has to come from the string object and not from
  // strlen.
  std::string classBytes = std::string("nrv-test") + '\0' + className + '\0';
  setProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, classBytes.data(), classBytes.size());
  if (pid) {
    setProperty(c, w, atom(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, &claimedPid, 1);
  }
  // Placed and sized by the program: USPosition | USSize | PPosition | PSize.
  uint32_t hints[18] = {1 | 2 | 4 | 8, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                        static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
  setProperty(c, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, hints, 18);
  if (dock) {
    const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE_DOCK");
    setProperty(c, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, &type, 1);
  }
  if (undecorated) {
    const uint32_t motif[5] = {2, 0, 0, 0, 0};  // decorations: none
    const xcb_atom_t motifHints = atom(c, "_MOTIF_WM_HINTS");
    setProperty(c, w, motifHints, motifHints, 32, motif, 5);
  }
  if (iconic) {
    const uint32_t wmHints[9] = {2, 0, 3};  // StateHint: IconicState
    setProperty(c, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, wmHints, 9);
  }
  xcb_map_window(c, w);
  xcb_flush(c);

  bool shown = false;
  // A minimised window may get no Expose, so waiting for one could hang the test. Setting shown
  // also keeps the id from being printed again if the window is restored later.
  if (iconic) {
    shown = true;
    std::printf("%u\n", w);
    std::fflush(stdout);
  }
  pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    // The queue is emptied before poll because xcb may already have read events off the socket,
    // and poll would not wake for those.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      // The top bit marks events sent by another client; masking it off leaves the event's type.
      if ((event->response_type & 0x7F) == XCB_EXPOSE && !shown) {
        shown = true;
        std::printf("%u\n", w);
        std::fflush(stdout);
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) return 1;
    if (::poll(fds, 2, -1) < 0) continue;
    // A closed pipe can report a hang-up without readable data, so any event leads to the read,
    // which returns 0 at the end of input.
    if (fds[1].revents) {
      char buffer[64];
      if (::read(0, buffer, sizeof buffer) <= 0) break;
    }
  }
  xcb_disconnect(c);
  return 0;
}
