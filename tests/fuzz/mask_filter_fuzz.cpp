// libFuzzer target for mask-filter's argument check and frame stream. The
// bytes are the arguments, each ended by a NUL byte, up to an empty one; the
// byte after it sets the size of the writes, and the rest is standard input,
// fed through a pipe in writes of that size. The segmentation network is
// left out: a stand-in turns each frame into a mask. Whatever the bytes, the
// arguments give a size within the limits or "wrong arguments", and the
// stream gives one mask per whole frame, then a clean end or "incomplete
// frame". Built and run by .ci/run with clang.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mask_filter/mask_filter.h"

namespace {

using nrv::mask::FilterError;

bool ownError(const FilterError& error, long code) {
  return error.domain() == nrv::mask::kErrorDomain && error.code() == code;
}

// The side's digits without sign and leading zeros, as written by to_string.
std::string canonical(std::string_view side) {
  if (!side.empty() && (side.front() == '+' || side.front() == '-')) side.remove_prefix(1);
  side.remove_prefix(std::min(side.find_first_not_of('0'), side.size()));
  return std::string(side);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t end = std::min(bytes.find('\0', at), bytes.size());
    if (end == at) {
      ++at;
      break;
    }
    args.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  const size_t piece = at < bytes.size() ? static_cast<uint8_t>(bytes[at++]) + 1 : 1;
  const std::string_view input = bytes.substr(std::min(at, bytes.size()));

  nrv::mask::FrameSize frameSize;
  try {
    frameSize = nrv::mask::parseArguments(args);
  } catch (const FilterError& error) {
    if (!ownError(error, 3)) __builtin_trap();
    return 0;
  }
  if (args.size() != 2) __builtin_trap();
  for (auto [side, arg] : {std::pair{frameSize.width, args[0]}, std::pair{frameSize.height, args[1]}}) {
    if (side < nrv::mask::kMinSide || side > nrv::mask::kMaxSide || std::to_string(side) != canonical(arg) ||
        arg.front() == '-') {
      __builtin_trap();
    }
  }

  int fds[2];
  if (pipe(fds) != 0) __builtin_trap();
  const int sink = open("/dev/null", O_WRONLY);
  std::thread writer([&] {
    for (size_t sent = 0; sent < input.size();) {
      const ssize_t n = write(fds[1], input.data() + sent, std::min(piece, input.size() - sent));
      if (n <= 0) __builtin_trap();
      sent += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  size_t masks = 0;
  bool incomplete = false;
  try {
    nrv::mask::filterFrames(frameSize, fds[0], sink, [&](std::span<const uint8_t> frame, std::span<uint8_t> mask) {
      if (frame.size() != frameSize.frameBytes() || mask.size() != frameSize.maskBytes()) __builtin_trap();
      for (size_t i = 0; i < mask.size(); ++i) mask[i] = frame[4 * i + 3];
      ++masks;
    });
  } catch (const FilterError& error) {
    if (!ownError(error, 1)) __builtin_trap();
    incomplete = true;
  }
  writer.join();
  close(fds[0]);
  close(sink);
  if (masks != input.size() / frameSize.frameBytes() || incomplete != (input.size() % frameSize.frameBytes() != 0)) {
    __builtin_trap();
  }
  return 0;
}
