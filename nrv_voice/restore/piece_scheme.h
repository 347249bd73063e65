// How the restorer cuts a speech span into network pieces and joins them.
//
// core(frames, context): each piece computes `frames` new STFT frames and shows
// the network `context` frames more on each side; neighbouring pieces join
// inside the model STFT's own overlap-add (the second half of a piece's last
// frame is carried into the next piece). The restore session uses
// core(175, 12): 3.5 s of output per piece with 0.24 s of context.
//
// crossfade(samples, overlap): pieces of `samples` restored independently and
// cross-faded linearly over `overlap` samples; the check command runs
// crossfade(192000, 24000).
//
// The text ("core-175-12", "crossfade-192000-24000") names the scheme in the
// resume state and the "done" event; two schemes are equal when their texts are.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace nrv::voice {

class PieceScheme {
 public:
  struct Core {
    int64_t frames = 0;   // core frames per piece, at least 1
    int64_t context = 0;  // frames of context on each side, at least 0
    bool operator==(const Core&) const = default;
  };
  struct Crossfade {
    int64_t samples = 0;  // piece length, more than the overlap
    int64_t overlap = 0;  // cross-fade length in samples, at least 2
    bool operator==(const Crossfade&) const = default;
  };

  // Both throw std::invalid_argument for numbers outside the ranges above,
  // with which a span would never advance or a fade would divide by zero.
  static PieceScheme core(int64_t frames, int64_t context);
  static PieceScheme crossfade(int64_t samples, int64_t overlap);

  const Core* asCore() const { return std::get_if<Core>(&value_); }
  const Crossfade* asCrossfade() const { return std::get_if<Crossfade>(&value_); }

  // "core-" + frames + "-" + context, or "crossfade-" + samples + "-" + overlap.
  std::string text() const;

  bool operator==(const PieceScheme&) const = default;

 private:
  explicit PieceScheme(std::variant<Core, Crossfade> value) : value_(value) {}
  std::variant<Core, Crossfade> value_;
};

}  // namespace nrv::voice
