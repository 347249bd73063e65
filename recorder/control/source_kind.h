// What a recording records: the "kind" of the "start" command's source.
#pragma once

#include <optional>
#include <utility>
#include <string_view>

namespace nrv::recorder {

enum class SourceKind {
  display,   // a whole display
  window,    // one window, following it as it moves
  area,      // a rectangle of a display
  device,    // a phone connected by cable
  external,  // camera and microphone only, on a clock a phone recording started
};

// The kind a command's word names; nothing for any other word.
constexpr std::optional<SourceKind> sourceKindNamed(std::string_view word) {
  constexpr std::pair<std::string_view, SourceKind> kWords[] = {
      {"display", SourceKind::display}, {"window", SourceKind::window},     {"area", SourceKind::area},
      {"device", SourceKind::device},   {"external", SourceKind::external},
  };
  for (const auto& [text, kind] : kWords) {
    if (text == word) return kind;
  }
  return std::nullopt;
}

// A part of the desktop, recorded through the screen capture with its input
// event log.
constexpr bool isDesktop(SourceKind kind) {
  return kind == SourceKind::display || kind == SourceKind::window || kind == SourceKind::area;
}

}  // namespace nrv::recorder
