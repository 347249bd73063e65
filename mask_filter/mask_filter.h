// mask-filter: reads raw RGBA camera frames of one fixed size on standard input
// and answers each with one 8-bit person mask of the same width and height on
// standard output, in order, until the input ends.
//
//   mask-filter <width> <height>
//
// A frame is width x height x 4 bytes (red, green, blue, alpha; rows without
// padding), a mask width x height bytes. Frames follow each other without any
// framing. Exit status 0 when the input ends on a frame boundary, else 1 after
// one line "Camera segmentation failed: <description>" on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nrv::mask {

// Domain of the filter's own errors.
inline constexpr std::string_view kErrorDomain = "VareveVided";

// The filter's one error kind: a domain, an integer code and a description.
// The filter's own errors use kErrorDomain; errors of reading, writing and the
// network keep their own domain and code.
class FilterError : public std::exception {
 public:
  FilterError(std::string domain, long code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Code 1: the input ended inside a frame.
  static FilterError incompleteFrame() { return {std::string(kErrorDomain), 1, "Incomplete camera frame"}; }
  // Code 3: wrong arguments.
  static FilterError wrongArguments() { return own(3); }
  // Code 4: the segmentation produced no mask.
  static FilterError noMask() { return own(4); }
  // A failed system call, with its errno.
  static FilterError system(const std::string& what, int error);

 private:
  // Errors without a description of their own read as the generic sentence
  // naming domain and code.
  static FilterError own(long code) {
    return {std::string(kErrorDomain), code,
            "The operation could not be completed. (" + std::string(kErrorDomain) + " error " +
                std::to_string(code) + ".)"};
  }

  std::string domain_;
  long code_;
  std::string description_;
};

struct FrameSize {
  int width = 0;
  int height = 0;

  size_t frameBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 4; }
  size_t maskBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
};

inline constexpr int kMinSide = 2;
inline constexpr int kMaxSide = 1280;

// The command line without the program name: exactly width and height, each a
// whole decimal integer (optional single sign, digits only, fits 64 bits) in
// kMinSide...kMaxSide. Throws wrongArguments() otherwise.
FrameSize parseArguments(std::span<const std::string_view> args);

// Fills `frame` from `fd`, never asking for more than the frame still needs,
// so no byte of the next frame is consumed early and frames may arrive in
// pieces of any size. Returns false at a clean end of input (nothing read);
// throws incompleteFrame() when the input ends inside the frame and a system
// error when reading fails.
bool readFrame(int fd, std::span<uint8_t> frame);

// Writes the whole mask to `fd` before returning; throws a system error when
// writing fails (with SIGPIPE ignored, a closed reader is EPIPE).
void writeMask(int fd, std::span<const uint8_t> mask);

// Turns one frame into its mask: frame.size() == 4 * mask.size().
using Segment = std::function<void(std::span<const uint8_t> frame, std::span<uint8_t> mask)>;

// The frame loop: reads one frame, segments it, writes its mask, and only then
// reads the next, until the input ends. The two buffers are made once. Returns
// at a clean end of input; throws the first error (masks written before it
// stay written).
void filterFrames(FrameSize size, int in, int out, const Segment& segment);

// The whole filter: argument check, start-up, frame loop from `in` to `out`.
// Returns at a clean end of input, throws any error.
void run(std::span<const std::string_view> args, int in, int out);

// The program: runs the filter on the standard streams and turns a thrown
// error into the failure line. Returns the exit status.
int runMaskFilter(int argc, char** argv);

}  // namespace nrv::mask
