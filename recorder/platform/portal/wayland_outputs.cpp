/*
 * Takes one snapshot of the desktop's monitors over a short-lived Wayland connection. Listener
 * callbacks write what the compositor sends into heap-allocated records, and the data pointer
 * given to each listener is how a callback finds its record. Callbacks run only inside the round
 * trips, so the order matters: bind the globals, receive the output events, then ask for the
 * logical geometry. Afterwards the records become the returned list, and the protocol objects are
 * destroyed before the connection closes.
 */
#include "recorder/platform/portal/wayland_outputs.h"

#include <wayland-client.h>

#include <cstring>
#include <memory>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace nrv::recorder::portal {
namespace {

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  WaylandOutput info;
  // Set by either a position or a size from xdg_output; while false, the logical size is worked
  // out from the mode and the scale.
  bool logicalKnown = false;
};

struct Registry {
  std::vector<std::unique_ptr<Output>> outputs;
  zxdg_output_manager_v1* manager = nullptr;
};

// Empty handlers such as this one must stay: libwayland aborts when an event arrives whose
// listener entry is null.
void outputGeometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                    int32_t) {}

void outputMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // A compositor may announce several modes; only the one flagged as current counts.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* out = static_cast<Output*>(data);
  out->info.pixelWidth = width;
  out->info.pixelHeight = height;
}

void outputDone(void*, wl_output*) {}

void outputScale(void* data, wl_output*, int32_t factor) {
  // A factor of zero or less becomes 1, because the fallback size divides by the scale.
  static_cast<Output*>(data)->info.scale = factor > 0 ? factor : 1;
}

void outputName(void* data, wl_output*, const char* name) {
  auto* out = static_cast<Output*>(data);
  // Fills only an empty name, so a name already given by xdg_output is kept; xdgName overwrites
  // without asking, so its name wins in either order.
  if (out->info.name.empty()) out->info.name = name;
}

void outputDescription(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener = {outputGeometry, outputMode,  outputDone,
                                            outputScale,    outputName, outputDescription};

void xdgPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* out = static_cast<Output*>(data);
  out->info.x = x;
  out->info.y = y;
  out->logicalKnown = true;
}

void xdgSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* out = static_cast<Output*>(data);
  out->info.width = width;
  out->info.height = height;
  out->logicalKnown = true;
}

void xdgDone(void*, zxdg_output_v1*) {}

// xdg_output's name is the one the portal and the desktop's settings use.
void xdgName(void* data, zxdg_output_v1*, const char* name) { static_cast<Output*>(data)->info.name = name; }

void xdgDescription(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* r = static_cast<Registry*>(data);
  if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto out = std::make_unique<Output>();
    // Version 4 adds the name; 2 is enough for the mode and the scale.
    const uint32_t v = std::min<uint32_t>(version, 4);
    // Nothing is bound yet, so the record is simply freed and the output is left out of the list.
    if (v < 2) return;
    out->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, v));
    wl_output_add_listener(out->output, &kOutputListener, out.get());
    // Moving the pointer into the vector leaves the record at its address, so the listener's data
    // pointer stays valid even when the vector grows.
    r->outputs.push_back(std::move(out));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
    // Version 2 is the first in which xdg_output sends a name.
    r->manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min<uint32_t>(version, 3)));
  }
}

void globalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {global, globalRemove};

}  // namespace

uint32_t outputId(const std::string& name) {
  uint32_t hash = 2166136261u;
  // Bytes are read as unsigned so that non-ASCII characters do not sign-extend into the hash; the
  // multiplication wraps modulo 2^32. For "a", 2166136261 ^ 97 is multiplied by 16777619, which
  // leaves 0xE40C292C.
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash == 0 ? 1 : hash;
}

std::vector<WaylandOutput> waylandOutputs(const std::string& display) {
  wl_display* d = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (d == nullptr) return {};
  Registry r;
  wl_registry* registry = wl_display_get_registry(d);
  wl_registry_add_listener(registry, &kRegistryListener, &r);
  // The first round trip announces the globals, the second their first
  // events; the third the xdg_output events asked for after it.
  wl_display_roundtrip(d);
  wl_display_roundtrip(d);
  if (r.manager != nullptr) {
    for (auto& out : r.outputs) {
      out->xdg = zxdg_output_manager_v1_get_xdg_output(r.manager, out->output);
      zxdg_output_v1_add_listener(out->xdg, &kXdgListener, out.get());
    }
    wl_display_roundtrip(d);
  }
  // After a connection error the records may be incomplete, so none is listed, but the loop still
  // runs to destroy the objects.
  const bool healthy = wl_display_get_error(d) == 0;
  std::vector<WaylandOutput> list;
  for (auto& out : r.outputs) {
    WaylandOutput info = out->info;
    if (!out->logicalKnown) {
      // A 3840x2160 mode at scale 2 gives 1920x1080.
      info.width = info.pixelWidth / info.scale;
      info.height = info.pixelHeight / info.scale;
    }
    // The number counts the outputs kept so far, so a skipped output uses none up: the first one
    // kept is index 0.
    if (info.name.empty()) info.name = "output-" + std::to_string(list.size());
    // An output that never reported a usable size is dropped here.
    if (healthy && info.width > 0 && info.height > 0) list.push_back(std::move(info));
    if (out->xdg != nullptr) zxdg_output_v1_destroy(out->xdg);
    // From this version on, release also tells the compositor that the object is finished with;
    // destroy only frees the client's side.
    if (wl_output_get_version(out->output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(out->output);
    } else {
      wl_output_destroy(out->output);
    }
  }
  if (r.manager != nullptr) zxdg_output_manager_v1_destroy(r.manager);
  wl_registry_destroy(registry);
  wl_display_disconnect(d);
  return list;
}

}  // namespace nrv::recorder::portal
