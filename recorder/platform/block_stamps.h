// Stamps on the hostSeconds() axis for the consecutive blocks of one audio
// stream, for sources that hand their sound over in blocks (a sound
// server's record stream, a device's buffer).
//
// The stream's own frame count is the clock: block k starts where block k-1
// ended, so the stamps neither jitter with the moment each block is read nor
// leave gaps a take would fill with zeros. Where that count sits on the host
// axis (its offset) comes from two things:
// - measurements the source makes of when one of its frames was recorded
//   (a sound server's timing data, read when it is updated, not an
//   estimate interpolated between updates): the first few may be stale, so
//   until 4 are in the latest one places the stamps; then the offset
//   follows their mean,
//   a plain mean at first, then a running average over about 16 of them,
//   so that a source whose clock runs apart from the host's is followed
//   (100 ppm: about 2 ms behind) while their noise is not. One that lies
//   more than 20 ms off is ignored, unless they stay that far off for
//   3 seconds: then the offset starts over from them (the source lost
//   frames without saying so, or restarted).
// - the moment each block is read: no frame was recorded after it was read,
//   so a block never ends later than that. A source that hands over a
//   backlog faster than real time (after a stall, or one that sat idle) has
//   its backlog placed so that its last frame ends at the moment it was
//   read, the older frames before it; the offset stays there until the
//   measurements say otherwise, and never moves past a read moment again.
// Without measurements the first block ends at the moment it was read.
//
// Not thread-safe: one stream's reads call it in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nrv::recorder {

class BlockStamps {
 public:
  explicit BlockStamps(double rate) : rate_(rate) {}

  // The source says its frame number `frame` (counted from the first frame
  // of the first block, 0) was recorded at `host` seconds.
  void measured(int64_t frame, double host);

  // Every frame before number `end` had been read by `readAt` host seconds
  // (the frames of a read that are not stamped yet, a backlog whole): none
  // of them is stamped later than that. Call it before stamping them.
  void read(int64_t end, double readAt);

  // The stamp of the next block of `frames` frames: the host time of its
  // first frame.
  double next(size_t frames);

  // Frames stamped so far: the number of the next block's first frame.
  int64_t frames() const { return frames_; }

  static constexpr double kFar = 0.020;
  static constexpr double kRestartAfter = 3.0;
  static constexpr int kAveraged = 16;
  static constexpr int kSettling = 4;

 private:
  double rate_;
  int64_t frames_ = 0;
  // The host time of frame 0 as the measurements have it, and how many
  // measurements the mean holds (at most kAveraged).
  std::optional<double> target_;
  int averaged_ = 0;
  int measurements_ = 0;
  // When the measurements started to lie far off, on their own axis.
  std::optional<double> farSince_;
  // The latest read's bound on the host time of frame 0.
  std::optional<double> bound_;
};

}  // namespace nrv::recorder
