// The mask-filter program through its standard streams.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using nrv::test::ChildOptions;
using nrv::test::ChildStream;
using nrv::test::readFile;
using nrv::test::spawnChild;
using nrv::test::TempDir;
using nrv::test::waitChild;

// What a finished run left behind: the result of waitChild and the text of the two output files.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Starts mask-filter with `args`, standard input on `in` and standard output
// on `out` (a file in `dir` when -1); standard error goes to a file. Returns
// the child's pid.
pid_t start(const std::vector<std::string>& args, int in, int out, const TempDir& dir) {
  std::vector<std::string> argv{MASK_FILTER_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawnChild(argv, ChildOptions::streams(ChildStream::descriptor(in),
                                               out >= 0 ? ChildStream::descriptor(out) : ChildStream::toFile(dir / "out"),
                                               ChildStream::toFile(dir / "err")));
}

// Waits for the child before reading, so both files are complete. The out text means something
// only when start was given -1 for its output.
Outcome finish(pid_t pid, const TempDir& dir) {
  Outcome r;
  r.status = waitChild(pid);
  r.out = readFile(dir / "out");
  r.err = readFile(dir / "err");
  return r;
}

// Feeds the input in the given pieces, one write each.
Outcome runFed(const std::vector<std::string>& args, const std::vector<std::string>& pieces) {
  // If the child exits without reading its input, a write to the pipe then returns an error
  // instead of killing the test process. The setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  int fds[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
  // open and never see the end of it.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = start(args, fds[0], -1, dir);
  // With the parent's copy of the read end gone, writes fail once the child has exited, rather
  // than blocking on a full pipe.
  close(fds[0]);
  for (const auto& p : pieces) {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = write(fds[1], p.data() + done, p.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // This gives the child its end of input, so it must come before finish, which waits for the
  // child to exit.
  close(fds[1]);
  return finish(pid, dir);
}

Outcome runWhole(const std::vector<std::string>& args, const std::string& input) {
  return runFed(args, input.empty() ? std::vector<std::string>{} : std::vector<std::string>{input});
}

// Four bytes per pixel in a repeatable pattern. The i / 97 term makes successive frames differ: at
// 64 by 48 a frame is 12288 bytes, so the first one starts with 0 and the second with 12288 / 97 =
// 126.
std::string frames(int width, int height, int count) {
  std::string s(static_cast<size_t>(width) * height * 4 * count, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + i / 97) & 0xff);
  return s;
}

const std::string kWrongArguments = "Camera segmentation failed: The operation could not be completed. (VareveVided error 3.)\n";

TEST(MaskFilter, WrongArgumentsFailWithoutReadingInput) {
  // Covers a side just above the largest accepted (1280) and one just below the smallest (2), too
  // few and too many arguments, and text that is not a plain number, including a leading space.
  const std::vector<std::string> cases[] = {
      {"1281", "720"}, {"1", "2"}, {"640"}, {"640", "480", "1"}, {"abc", "480"}, {"640", " 480"}, {},
  };
  for (const auto& args : cases) {
    TempDir dir;
    // Standard input is a file: its shared offset shows whether anything was read.
    nrv::test::writeFile(dir / "in", frames(2, 2, 4));
    int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    Outcome r = finish(start(args, in, -1, dir), dir);
    off_t offset = lseek(in, 0, SEEK_CUR);
    close(in);
    std::string shown = args.empty() ? "(none)" : args[0];
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, kWrongArguments) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(offset, 0) << shown;
  }
}

TEST(MaskFilter, AcceptedArgumentsGiveMasksOfTheFrameSize) {
  struct Case {
    std::vector<std::string> args;
    int width, height;
  };
  // A plus sign and a leading zero are accepted, and a side may be odd. The mask has one byte per
  // pixel, so 1280 by 720 gives 921600 bytes.
  const Case cases[] = {
      {{"2", "2"}, 2, 2}, {{"1280", "720"}, 1280, 720}, {{"+640", "480"}, 640, 480}, {{"0640", "480"}, 640, 480},
      {{"3", "1280"}, 3, 1280},
  };
  for (const auto& c : cases) {
    Outcome r = runWhole(c.args, frames(c.width, c.height, 1));
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.size(), static_cast<size_t>(c.width) * c.height) << c.args[0];
  }
}

TEST(MaskFilter, EmptyInputEndsCleanly) {
  Outcome r = runWhole({"64", "48"}, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(MaskFilter, OneMaskPerFrameAndTheSameMasksWhateverThePieces) {
  const int w = 64, h = 48, k = 3;
  const size_t frameBytes = static_cast<size_t>(w) * h * 4;
  const std::string input = frames(w, h, k);
  Outcome whole = runWhole({"64", "48"}, input);
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  ASSERT_EQ(whole.out.size(), static_cast<size_t>(k) * w * h);

  // One write per byte, for the first frame only, so the result is compared with the first 3072
  // bytes of the whole run.
  std::vector<std::string> bytes;
  for (size_t i = 0; i < frameBytes; ++i) bytes.emplace_back(1, input[i]);
  Outcome byByte = runFed({"64", "48"}, bytes);
  EXPECT_EQ(byByte.status, 0);
  EXPECT_EQ(byByte.out, whole.out.substr(0, static_cast<size_t>(w) * h));

  Outcome twoInOneWrite = runFed({"64", "48"}, {input.substr(0, 2 * frameBytes), input.substr(2 * frameBytes)});
  EXPECT_EQ(twoInOneWrite.status, 0);
  EXPECT_EQ(twoInOneWrite.out, whole.out);
}

TEST(MaskFilter, PartialLastFrameFailsAfterAnsweringTheCompleteOnes) {
  const int w = 64, h = 48, k = 2;
  // The shortest and longest possible leftovers, 1 and 12287 bytes. In both cases the two whole
  // frames must still yield their 6144 mask bytes before the failure.
  for (size_t extra : {size_t{1}, size_t{w * h * 4 - 1}}) {
    Outcome r = runWhole({"64", "48"}, frames(w, h, k) + std::string(extra, '\x7f'));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), static_cast<size_t>(k) * w * h);
    EXPECT_EQ(r.err, "Camera segmentation failed: Incomplete camera frame\n");
  }
}

TEST(MaskFilter, ClosedReaderIsReportedAsAWriteError) {
  TempDir dir;
  nrv::test::writeFile(dir / "in", frames(64, 48, 2));
  int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The read end is closed before the child starts, so its first write has no reader. Left open,
  // the pipe could take both small masks and the run would succeed.
  close(out[0]);
  Outcome r = finish(start({"64", "48"}, in, out[1], dir), dir);
  close(out[1]);
  close(in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Camera segmentation failed: Cannot write the mask: Broken pipe\n");
}

// A photograph with a person (public domain, from Debian's python3-skimage),
// as raw RGBA, made at test time.
TEST(MaskFilter, PersonInAPhotographIsMasked) {
  TempDir dir;
  // Writes the same image twice with full alpha, giving two identical frames whose masks can be
  // compared with each other.
  auto made = nrv::test::runProcess(
      {"/usr/bin/python3", "-c",
       "import sys, numpy as np\n"
       "from skimage import data\n"
       "a = data.astronaut()\n"
       "rgba = np.dstack([a, np.full(a.shape[:2], 255, np.uint8)])\n"
       "open(sys.argv[1], 'wb').write(rgba.tobytes() * 2)\n",
       (dir / "astronaut.rgba").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const int side = 512;
  int in = open((dir / "astronaut.rgba").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  Outcome r = finish(start({"512", "512"}, in, -1, dir), dir);
  close(in);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 2u * side * side);
  EXPECT_EQ(r.out.substr(0, side * side), r.out.substr(side * side));  // nothing carried between frames

  // Mean mask value over a rectangle whose right and bottom edges are excluded. The cast matters
  // where char is signed, since a mask byte of 255 would otherwise count as -1.
  auto mean = [&](int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) sum += static_cast<uint8_t>(r.out[static_cast<size_t>(y) * side + x]);
    return sum / ((x1 - x0) * (y1 - y0));
  };
  // The bounds leave room for soft mask values: the person must be clearly high and the background
  // clearly low, not exactly 255 and 0.
  EXPECT_GT(mean(150, 380, 350, 500), 200) << "torso";
  EXPECT_LT(mean(448, 0, 512, 64), 50) << "background corner";
}

}  // namespace
