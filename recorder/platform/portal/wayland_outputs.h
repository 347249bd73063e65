// The monitors of a Wayland desktop, as every client may see them without
// asking anyone: `wl_output` for the mode and scale, `xdg_output` for the
// monitor's name and its place and size in the desktop's logical
// coordinates (what the portal's streams report too).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nrv::recorder::portal {

struct WaylandOutput {
  std::string name;  // "Meta-0", "DP-1", ...; stable while the desktop runs
  // Logical position and size, in the desktop's coordinates.
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // The current mode in pixels (before any rotation).
  int pixelWidth = 0;
  int pixelHeight = 0;
  int scale = 1;
};

// The outputs of the compositor at `display` (a socket name or path; empty
// means $WAYLAND_DISPLAY), in the order the compositor announced them. Empty
// when no compositor answers. An output without xdg_output information
// (a compositor without the protocol) takes its mode divided by its scale as
// its logical size, at the origin.
std::vector<WaylandOutput> waylandOutputs(const std::string& display = {});

// The display id of an output: FNV-1a of its name, so the same monitor keeps
// its id for as long as the desktop keeps its name; never 0.
uint32_t outputId(const std::string& name);

}  // namespace nrv::recorder::portal
