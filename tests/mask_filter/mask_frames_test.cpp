/*
 * Exercises argument parsing, raw frame input, mask output and the loop that joins them, over real
 * pipes and without a segmentation model. Feed plays the camera by writing chosen pieces from a
 * thread, while readAll collects whole frames and reports whether the input stopped in the middle
 * of one. Frame contents come from pattern, so lost, repeated or shifted bytes show up in the
 * comparisons. Errors are told apart by domain and code: VareveVided for the filter's own
 * failures, POSIX with the errno value for failed system calls.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "mask_filter/mask_filter.h"

namespace nrv::mask {
namespace {

// Passes when parseArguments throws the filter's code 3. An exception of another type is not
// caught here, so it fails the whole test instead of one case.
void expectWrongArguments(std::vector<std::string_view> args) {
  try {
    parseArguments(args);
    ADD_FAILURE() << "accepted";
  } catch (const FilterError& e) {
    EXPECT_EQ(e.domain(), "VareveVided");
    EXPECT_EQ(e.code(), 3);
  }
}

TEST(MaskArguments, AcceptedSizes) {
  struct Case {
    std::vector<std::string_view> args;
    int width, height;
  };
  // Both limits are inclusive: 2 and 1280 pass here, while 1 and 1281 are refused in the next
  // test. A plus sign and leading zeros do not change the value, so "+0002" is 2, and a long run
  // of zeros must not count as overflow.
  const Case cases[] = {
      {{"2", "2"}, 2, 2},           {{"1280", "720"}, 1280, 720}, {{"1280", "1280"}, 1280, 1280},
      {{"+640", "480"}, 640, 480},  {{"0640", "480"}, 640, 480},  {{"640", "+0002"}, 640, 2},
      {{"00000000000000000000000000640", "480"}, 640, 480},
  };
  for (const auto& c : cases) {
    FrameSize size = parseArguments(c.args);
    EXPECT_EQ(size.width, c.width) << c.args[0];
    EXPECT_EQ(size.height, c.height) << c.args[1];
  }
  // A frame has four bytes per pixel and a mask has one, so 2 x 2 pixels take 16 and 4 bytes.
  EXPECT_EQ(parseArguments(std::vector<std::string_view>{"2", "2"}).frameBytes(), 16u);
  EXPECT_EQ(parseArguments(std::vector<std::string_view>{"2", "2"}).maskBytes(), 4u);
}

TEST(MaskArguments, RefusedWithCode3) {
  // The long numbers lie just outside the signed 64-bit range or far beyond it; they must be
  // refused, not wrapped into an acceptable size. Spaces, a second sign, a fraction, a unit or a
  // hex prefix also spoil the whole argument.
  const std::vector<std::string_view> cases[] = {
      {},          {"640"},       {"640", "480", "1"}, {"1281", "720"},  {"1", "2"},     {"640", "1"},
      {"0", "2"},  {"-640", "2"}, {"abc", "480"},      {"640", " 480"},  {"640", "480 "}, {"", "480"},
      {"+", "480"}, {"-", "480"}, {"++640", "480"},    {"+-640", "480"}, {"640.0", "480"}, {"640px", "480"},
      {"0x280", "480"}, {"9223372036854775808", "480"}, {"-9223372036854775809", "480"},
      {"99999999999999999999", "480"},
  };
  for (const auto& args : cases) expectWrongArguments(args);
}

TEST(MaskArguments, DescriptionsNameDomainAndCode) {
  EXPECT_EQ(FilterError::wrongArguments().description(),
            "The operation could not be completed. (VareveVided error 3.)");
  EXPECT_EQ(FilterError::noMask().code(), 4);
  EXPECT_EQ(FilterError::incompleteFrame().description(), "Incomplete camera frame");
  EXPECT_EQ(FilterError::incompleteFrame().code(), 1);
}

// A pipe whose write end is fed from a thread, piece by piece.
class Feed {
 public:
  // The lambda owns the pieces but reaches the pipe through `this`. That pointer stays good
  // because the thread member and the declared destructor leave Feed neither copyable nor movable.
  explicit Feed(std::vector<std::string> pieces) {
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    writer_ = std::thread([this, pieces = std::move(pieces)] {
      for (const auto& p : pieces) {
        size_t done = 0;
        // A write to a pipe may take part of the data, so the rest is offered again from `done`.
        while (done < p.size()) {
          ssize_t n = write(fds_[1], p.data() + done, p.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
      // Closing the write end is what gives the reader its end of input; without it, the read
      // after the last frame would block forever.
      close(fds_[1]);
    });
  }
  // Joins before closing the read end, so the thread does not write into a pipe without a reader
  // and raise SIGPIPE. The join waits for all pieces to be written, so whatever a test leaves
  // unread has to fit in the pipe.
  ~Feed() {
    writer_.join();
    close(fds_[0]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread writer_;
};

// Byte i is (7i + 13·seed) mod 256, so seed 1 starts 13, 20, 27. Seeds 1 and 2 differ by 13 at
// every position, and within one string no value repeats for 256 bytes, which makes shifts
// visible.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) & 0xff);
  return s;
}

// Reads frames until the end of input; returns them and whether the end was
// an incomplete frame.
std::pair<std::vector<std::string>, bool> readAll(int fd, size_t frameBytes) {
  std::vector<std::string> frames;
  std::string frame(frameBytes, '\0');
  // This view shares the string's storage: readFrame overwrites it each time, and push_back keeps
  // a copy. The string must not be resized while the view is in use.
  auto bytes = std::span(reinterpret_cast<uint8_t*>(frame.data()), frame.size());
  try {
    while (readFrame(fd, bytes)) frames.push_back(frame);
  } catch (const FilterError& e) {
    EXPECT_EQ(e.domain(), "VareveVided");
    EXPECT_EQ(e.code(), 1);
    return {frames, true};
  }
  // A false result from readFrame means the input ended on a frame boundary, which also covers
  // input with no bytes at all.
  return {frames, false};
}

TEST(MaskFrames, FramesArriveInPiecesOfAnySize) {
  const size_t n = 16;
  const std::string a = pattern(n, 1), b = pattern(n, 2), c = pattern(n, 3);
  std::vector<std::string> oneBytePerWrite;
  for (char ch : a + b) oneBytePerWrite.emplace_back(1, ch);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> frames;
    bool incomplete;
  };
  // Pipes keep no write boundaries, so these pieces may reach the reader merged. The split case
  // sends 5, 22 and 21 bytes, together the 48 of three 16-byte frames, with both inner frame
  // boundaries falling inside a piece.
  const Case cases[] = {
      {"empty", {}, {}, false},
      {"three whole frames", {a, b, c}, {a, b, c}, false},
      {"two frames in one write", {a + b}, {a, b}, false},
      {"one byte per write", oneBytePerWrite, {a, b}, false},
      {"split across frames", {a.substr(0, 5), a.substr(5) + b.substr(0, 11), b.substr(11) + c}, {a, b, c}, false},
      {"frames then a partial frame", {a, b, c.substr(0, 7)}, {a, b}, true},
      {"one byte", {"x"}, {}, true},
      {"one byte short", {a, b.substr(0, n - 1)}, {a}, true},
  };
  for (const auto& c : cases) {
    Feed feed(c.pieces);
    auto [frames, incomplete] = readAll(feed.fd(), n);
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(incomplete, c.incomplete) << c.name;
  }
}

TEST(MaskFrames, NeverReadsAheadOfTheFrame) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // These 35 bytes fit in an empty pipe, so the write returns although nothing is reading yet.
  const std::string data = pattern(16 * 2 + 3, 4);
  ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::vector<uint8_t> frame(16);
  ASSERT_TRUE(readFrame(fds[0], frame));
  // Everything after the first frame is still in the pipe.
  close(fds[1]);
  std::string rest(64, '\0');
  ssize_t n = read(fds[0], rest.data(), rest.size());
  close(fds[0]);
  // Of 35 bytes, one frame takes 16 and leaves 19. A smaller count would mean readFrame had
  // consumed part of the next frame.
  EXPECT_EQ(n, 16 + 3);
}

TEST(MaskFrames, ReadFailureIsASystemError) {
  std::vector<uint8_t> frame(16);
  try {
    readFrame(-1, frame);
    FAIL() << "read from a bad descriptor";
  } catch (const FilterError& e) {
    EXPECT_EQ(e.domain(), "POSIX");
    EXPECT_EQ(e.code(), EBADF);
  }
}

TEST(MaskFrames, LoopAnswersEveryFrameInOrderBeforeReadingTheNext) {
  const FrameSize size{2, 3};
  const std::string a = pattern(size.frameBytes(), 5), b = pattern(size.frameBytes(), 6);
  // A frame is 24 bytes here, so the first piece holds all of `a` and 10 bytes of `b`, and the
  // second brings the other 14.
  Feed feed({a + b.substr(0, 10), b.substr(10)});
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  std::vector<std::string> seen;
  // Each mask is its frame's red channel, so the output shows which frame it answers.
  filterFrames(size, feed.fd(), out[1], [&](std::span<const uint8_t> frame, std::span<uint8_t> mask) {
    // A failed assertion returns from this callback alone; the loop around it carries on.
    ASSERT_EQ(frame.size(), 4 * mask.size());
    seen.emplace_back(reinterpret_cast<const char*>(frame.data()), frame.size());
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = frame[4 * i];
  });
  close(out[1]);
  std::string written(64, '\0');
  // Both 6-byte masks are already in the pipe when the loop returns, so one read collects all 12
  // bytes.
  written.resize(static_cast<size_t>(read(out[0], written.data(), written.size())));
  close(out[0]);
  EXPECT_EQ(seen, (std::vector<std::string>{a, b}));
  std::string expected;
  for (const auto& f : {a, b})
    for (size_t i = 0; i < size.maskBytes(); ++i) expected += f[4 * i];
  EXPECT_EQ(written, expected);
}

TEST(MaskFrames, ClosedReaderIsAWriteError) {
  // By default SIGPIPE would end the test process before write could return EPIPE. The setting
  // stays in force for later tests in the same process.
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  close(out[0]);
  std::vector<uint8_t> mask(4);
  try {
    writeMask(out[1], mask);
    FAIL() << "wrote into a closed pipe";
  } catch (const FilterError& e) {
    EXPECT_EQ(e.domain(), "POSIX");
    EXPECT_EQ(e.code(), EPIPE);
  }
  close(out[1]);
}

}  // namespace
}  // namespace nrv::mask
