/*
 * Checks the two size arguments and moves frames and masks between descriptors. The loop sizes one
 * frame buffer and one mask buffer from the checked arguments and reuses them for every frame,
 * while the segmentation itself is a callback. A bad argument, a failed read or write, or a
 * truncated frame throws FilterError, which ends the run.
 */
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/io.h"
#include "mask_filter/mask_filter.h"

namespace nrv::mask {

FilterError FilterError::system(const std::string& what, int error) {
  return {"POSIX", error, what + ": " + std::strerror(error)};
}

namespace {

// One side: an optional single sign, then one or more ASCII digits and nothing
// else, as a 64-bit value; then the range.
int parseSide(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) throw FilterError::wrongArguments();
  for (char c : digits)
    if (c < '0' || c > '9') throw FilterError::wrongArguments();
  // Parsed with the sign so that the full signed 64-bit range is accepted.
  std::string withSign = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  // from_chars takes a leading minus but no plus, which is why the plus was dropped: "+640" is
  // parsed as "640".
  auto [end, ec] = std::from_chars(withSign.data(), withSign.data() + withSign.size(), value);
  if (ec != std::errc() || end != withSign.data() + withSign.size()) throw FilterError::wrongArguments();
  // The range is checked on the 64-bit value, before the cast, so 4294967298 is refused instead of
  // shrinking to 2.
  if (value < kMinSide || value > kMaxSide) throw FilterError::wrongArguments();
  return static_cast<int>(value);
}

}  // namespace

FrameSize parseArguments(std::span<const std::string_view> args) {
  if (args.size() != 2) throw FilterError::wrongArguments();
  return {parseSide(args[0]), parseSide(args[1])};
}

bool readFrame(int fd, std::span<uint8_t> frame) {
  size_t held = 0;
  while (held < frame.size()) {
    ssize_t n = ::read(fd, frame.data() + held, frame.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FilterError::system("Cannot read the camera frames", errno);
    }
    if (n == 0) {
      // A 2 x 2 frame has 16 bytes: an end after 0 of them is clean, after 10 it is an error.
      if (held == 0) return false;
      throw FilterError::incompleteFrame();
    }
    held += static_cast<size_t>(n);
  }
  return true;
}

void writeMask(int fd, std::span<const uint8_t> mask) {
  if (!writeFully(fd, mask.data(), mask.size())) throw FilterError::system("Cannot write the mask", errno);
}

void filterFrames(FrameSize size, int in, int out, const Segment& segment) {
  std::vector<uint8_t> frame(size.frameBytes());
  std::vector<uint8_t> mask(size.maskBytes());
  while (readFrame(in, frame)) {
    segment(frame, mask);
    writeMask(out, mask);
  }
}

}  // namespace nrv::mask
