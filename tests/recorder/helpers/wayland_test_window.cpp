// A full-screen window of a Wayland client of our own, for the recorder's
// Wayland tests: a dark grey picture with a red block where it is told, and
// (unless --still) a green block that crosses the screen, redrawn at every
// frame the compositor asks for, so the screen keeps changing.
//
//   wayland_test_window [--block X,Y,W,H] [--still]
//
// Prints "shown" once the compositor has shown the first picture, and ends
// when its standard input closes.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-shell-client-protocol.h"

namespace {

// Connects to the Wayland compositor, opens a full-screen xdg-shell window and paints it from
// shared memory. One Window, owned by main, is the state the listeners fill in and the drawing
// reads, so it must stay at its address while the connection lives. The protocol fixes the order:
// bind the globals, give the surface its role, commit it empty, wait for the configure, then make
// the buffers and draw. From then on draw asks for a frame callback, and frameDone calls draw
// again unless the picture is still.
struct Window {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  int width = 0, height = 0;
  bool configured = false;
  bool closed = false;
  bool still = false;
  int blockX = 100, blockY = 100, blockW = 200, blockH = 150;
  // Two buffers drawn in turn.
  wl_buffer* buffers[2] = {};
  uint32_t* pixels[2] = {};
  bool busy[2] = {};
  int frame = 0;
  bool shownReported = false;
};

void registryGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* w = static_cast<Window*>(data);
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    w->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    w->wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  }
}
void registryRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistry = {registryGlobal, registryRemove};

void ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBase = {ping};

// A buffer may be attached only after this acknowledgement. The toplevel's size event comes
// earlier in the same sequence, so width and height are already current when configured turns
// true.
void surfaceConfigure(void* data, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<Window*>(data)->configured = true;
}
const xdg_surface_listener kXdgSurface = {surfaceConfigure};

// A size of 0 x 0 leaves the choice to the client. It is skipped, so an earlier size stands and
// main goes on waiting while the width is 0.
void toplevelConfigure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
  auto* w = static_cast<Window*>(data);
  if (width > 0 && height > 0) {
    w->width = width;
    w->height = height;
  }
}
void toplevelClose(void* data, xdg_toplevel*) { static_cast<Window*>(data)->closed = true; }
// This event and the next belong to later protocol versions than the version 1 bound above; the
// stubs only fill the listener's slots.
void toplevelBounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevel = {toplevelConfigure, toplevelClose, toplevelBounds, toplevelCapabilities};

// The data pointer is the address of this one buffer's busy flag, handed over in makeBuffers.
void bufferRelease(void* data, wl_buffer*) { *static_cast<bool*>(data) = false; }
const wl_buffer_listener kBuffer = {bufferRelease};

// Lays both pictures one after the other in a single memory file shared with the compositor, so
// the size must be known first. At 1920 x 1080 a row takes 7680 bytes and a picture 8294400, which
// is also the offset of the second buffer.
bool makeBuffers(Window& w) {
  const size_t stride = static_cast<size_t>(w.width) * 4;
  const size_t size = stride * w.height;
  const int fd = memfd_create("wayland-test-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size * 2)) != 0) return false;
  void* memory = mmap(nullptr, size * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) return false;
  wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, static_cast<int32_t>(size * 2));
  for (int i = 0; i < 2; ++i) {
    w.buffers[i] = wl_shm_pool_create_buffer(pool, static_cast<int32_t>(size * i), w.width, w.height,
                                             static_cast<int32_t>(stride), WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(w.buffers[i], &kBuffer, &w.busy[i]);
    w.pixels[i] = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(memory) + size * i);
  }
  // The buffers keep the pool's memory alive, and the mapping outlives its descriptor, so both
  // handles can go.
  wl_shm_pool_destroy(pool);
  close(fd);
  return true;
}

// Clips the block to the picture: x0 = -50 with bw = 200 fills columns 0 to 149. Indexing by width
// is right because the rows have no padding.
void fill(Window& w, uint32_t* p, int x0, int y0, int bw, int bh, uint32_t colour) {
  for (int y = std::max(0, y0); y < std::min(w.height, y0 + bh); ++y) {
    for (int x = std::max(0, x0); x < std::min(w.width, x0 + bw); ++x) p[y * w.width + x] = colour;
  }
}

void draw(Window& w);

void frameDone(void* data, wl_callback* callback, uint32_t) {
  wl_callback_destroy(callback);
  auto* w = static_cast<Window*>(data);
  if (!w->shownReported) {
    std::printf("shown\n");
    std::fflush(stdout);
    w->shownReported = true;
  }
  if (!w->still) draw(*w);
}
const wl_callback_listener kFrame = {frameDone};

void draw(Window& w) {
  // Writing into a buffer the compositor still reads could show a half-drawn picture, so the
  // second one steps in while the first is held.
  const int i = w.busy[0] ? 1 : 0;
  if (w.busy[i]) return;
  uint32_t* p = w.pixels[i];
  fill(w, p, 0, 0, w.width, w.height, 0xFF303030u);
  fill(w, p, w.blockX, w.blockY, w.blockW, w.blockH, 0xFFE02020u);
  // The block moves 8 pixels a frame and wraps before the right edge: at a width of 1920, frame
  // 227 puts it at 1816 and frame 228 at 1824 % 1820 = 4.
  if (!w.still) {
    // The moving block stays clear of the red one: it runs along the bottom.
    const int x = (w.frame * 8) % std::max(1, w.width - 100);
    fill(w, p, x, w.height - 120, 100, 100, 0xFF20C040u);
  }
  ++w.frame;
  w.busy[i] = true;
  wl_surface_attach(w.surface, w.buffers[i], 0, 0);
  wl_surface_damage(w.surface, 0, 0, w.width, w.height);
  // The callback belongs to the next commit, so it has to be requested before it.
  wl_callback_add_listener(wl_surface_frame(w.surface), &kFrame, &w);
  wl_surface_commit(w.surface);
}

}  // namespace

int main(int argc, char** argv) {
  Window w;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--still") {
      w.still = true;
    } else if (arg == "--block" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%d,%d,%d,%d", &w.blockX, &w.blockY, &w.blockW, &w.blockH) != 4) return 2;
    } else {
      std::fprintf(stderr, "usage: wayland_test_window [--block X,Y,W,H] [--still]\n");
      return 2;
    }
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return 1;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &w);
  // Globals arrive as events; the roundtrip waits until registryGlobal has seen them.
  wl_display_roundtrip(display);
  if (!w.compositor || !w.shm || !w.wmBase) return 1;
  xdg_wm_base_add_listener(w.wmBase, &kWmBase, &w);
  w.surface = wl_compositor_create_surface(w.compositor);
  w.xdgSurface = xdg_wm_base_get_xdg_surface(w.wmBase, w.surface);
  xdg_surface_add_listener(w.xdgSurface, &kXdgSurface, &w);
  w.toplevel = xdg_surface_get_toplevel(w.xdgSurface);
  xdg_toplevel_add_listener(w.toplevel, &kToplevel, &w);
  xdg_toplevel_set_title(w.toplevel, "nrv test window");
  xdg_toplevel_set_fullscreen(w.toplevel, nullptr);
  // This commit without a buffer is what makes the compositor send the first configure.
  wl_surface_commit(w.surface);
  while (!w.configured || w.width == 0) {
    if (wl_display_dispatch(display) < 0) return 1;
  }
  if (!makeBuffers(w)) return 1;
  draw(w);

  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (!w.closed) {
    // Requests made while dispatching only wait in the client's buffer; unflushed, they would stay
    // there while poll sleeps.
    wl_display_flush(display);
    if (poll(fds, 2, -1) < 0) break;
    if (fds[1].revents != 0) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) break;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    if ((fds[0].revents & POLLIN) && wl_display_dispatch(display) < 0) break;
  }
  wl_display_disconnect(display);
  return 0;
}
