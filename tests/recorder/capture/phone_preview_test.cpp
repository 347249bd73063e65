/*
 * Drives the phone preview over real pipes and checks what comes out of the far end. A test
 * switches the preview on, offers a frame with a host time, waits for its done callback and calls
 * clearBusy before the next offer that should be judged on its own. Accepted frames arrive as a
 * length followed by a JPEG, which the helpers read back with time limits so that a lost record
 * fails the test instead of hanging it. The last two tests put pressure on the writing side:
 * signals during a write, and a reader that has stopped.
 */
#include "recorder/capture/phone_preview.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace nrv::recorder {
namespace {

// A closed reader must show up as a write error, as in the recorder.
const bool kSigpipeIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Owns both ends of a pipe; -1 marks an end that is not open, so the destructor leaves it alone.
// Tests declare it before the preview, so the preview is destroyed while the descriptors are still
// open.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
    // With 1 MiB of room a record fits in the pipe unread. The tests wait for done before they
    // read, so a small pipe could leave the writer waiting for a reader that has not started.
    fcntl(write, F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  void closeReader() {
    close(read);
    // Resetting to -1 keeps the destructor from closing the number again, which by then may belong
    // to another open file.
    read = -1;
  }
};

// Counts the `done` calls of accepted frames.
class Completions {
 public:
  // The callback keeps a pointer to this object, so the object must outlive the frames accepted
  // with it.
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  // Counts from construction, not from the previous wait, so callers pass a running total. It
  // returns false after 10 seconds.
  bool waitFor(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

Sample frame(int width, int height) {
  std::shared_ptr<PixelBuffer> picture = PixelBuffer::make(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows are stepped by bytesPerRow, not width * 4, because a buffer may pad its rows.
      uint8_t* p = &picture->bytes[y * picture->bytesPerRow + x * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 128;
      p[3] = 255;
    }
  }
  return videoSample(picture, MediaTime::fromSeconds(0, 600), MediaTime::fromSeconds(1.0 / 60, 600));
}

// One read on a pipe may return only part of what was asked, so this loops until n bytes are in.
// The 5 seconds apply to each wait, not to the total; a timeout, an error or the end of the pipe
// gives false.
bool readExactly(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The next record's JPEG, or nothing when none arrives.
std::optional<std::vector<uint8_t>> readRecord(int fd) {
  uint8_t length[4];
  if (!readExactly(fd, length, 4)) return std::nullopt;
  // Widening to 32 bits before the shift matters: a plain byte becomes a signed int, and a high
  // bit shifted by 24 would reach its sign.
  const uint32_t n = uint32_t{length[0]} << 24 | uint32_t{length[1]} << 16 | uint32_t{length[2]} << 8 | length[3];
  std::vector<uint8_t> jpeg(n);
  if (!readExactly(fd, jpeg.data(), n)) return std::nullopt;
  return jpeg;
}

// Looks without waiting, so it means something only once the accepted frames have reported done.
bool nothingToRead(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

PixelSize jpegSize(const std::vector<uint8_t>& jpeg) {
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  const int failed = tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace);
  tjDestroy(handle);
  return failed == 0 ? PixelSize{width, height} : PixelSize{};
}

TEST(PhonePreview, WithoutAChannelNothingIsTakenWhateverOnSays) {
  ASSERT_TRUE(kSigpipeIgnored);
  auto expectNothingTaken = [](int fd) {
    Completions completions;
    {
      PhonePreview preview(fd);
      EXPECT_FALSE(preview.available()) << fd;
      preview.setOn(true);
      preview.offer(frame(64, 64), 10, completions.callback());
      EXPECT_FALSE(preview.busy());
    }
    EXPECT_EQ(completions.count(), 0);
  };
  int closed;
  {
    Pipe pipe;
    closed = pipe.write;
  }
  // This must run before tmpfile(), which could be given the same descriptor number and make it
  // valid again.
  expectNothingTaken(closed);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  // An open descriptor that is not a pipe is refused as well, and the file's length of 0
  // afterwards shows that nothing was written to it.
  expectNothingTaken(fileno(file));
  fseek(file, 0, SEEK_END);
  EXPECT_EQ(ftell(file), 0);
  fclose(file);
}

TEST(PhonePreview, AtMostOneFrameEvery30thOfASecond) {
  Pipe pipe;
  PhonePreview preview(pipe.write);
  ASSERT_TRUE(preview.available());
  Completions completions;
  preview.offer(frame(64, 64), 9.0, completions.callback());  // off: not taken
  preview.setOn(true);
  preview.offer(Sample{}, 9.5, completions.callback());  // no picture: not taken
  EXPECT_FALSE(preview.busy());

  // The gap counts from the last frame taken. 10.020 is 20 ms after 10.000 and too early, 10.040
  // is 40 ms after it and fits, and 10.070 is only 30 ms after 10.040, below the 33.3 ms needed.
  const std::pair<double, bool> offers[] = {{10.000, true}, {10.020, false}, {10.040, true}, {10.070, false}};
  int taken = 0;
  for (auto [host, expected] : offers) {
    preview.offer(frame(64, 64), host, completions.callback());
    EXPECT_EQ(preview.busy(), expected) << host;
    if (!expected) continue;
    ASSERT_TRUE(completions.waitFor(++taken)) << host;
    // Without this the next refusal could come from the busy state and would say nothing about the
    // spacing.
    preview.clearBusy();
  }
  // A busy preview skips frames however late they are.
  preview.offer(frame(64, 64), 20, completions.callback());
  preview.offer(frame(64, 64), 30, completions.callback());
  ASSERT_TRUE(completions.waitFor(3));
  preview.clearBusy();
  // The three records belong to the offers at 10.000, 10.040 and 20; the one at 30 must leave
  // neither a record nor a done call.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(readRecord(pipe.read)) << i;
  EXPECT_TRUE(nothingToRead(pipe.read));
  EXPECT_EQ(completions.count(), 3);
}

TEST(PhonePreview, FramesAreScaledDownTo720HighNeverUp) {
  struct Case {
    int width, height, jpegWidth, jpegHeight;
  };
  // Height decides the scale: 1920 to 720 is 0.375, so 1080 becomes 405. For 2532 the width works
  // out at 332.7 and is rounded to 333. Heights of 480 and exactly 720 stay as they are.
  const Case cases[] = {{1080, 1920, 405, 720}, {640, 480, 640, 480}, {1170, 2532, 333, 720}, {720, 720, 720, 720}};
  Pipe pipe;
  PhonePreview preview(pipe.write);
  preview.setOn(true);
  Completions completions;
  double host = 100;
  int taken = 0;
  for (const Case& c : cases) {
    preview.offer(frame(c.width, c.height), host += 1, completions.callback());
    ASSERT_TRUE(completions.waitFor(++taken));
    preview.clearBusy();
    std::optional<std::vector<uint8_t>> jpeg = readRecord(pipe.read);
    ASSERT_TRUE(jpeg) << c.width << "x" << c.height;
    const PixelSize size = jpegSize(*jpeg);
    EXPECT_EQ(size.width, c.jpegWidth) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.jpegHeight) << c.width << "x" << c.height;
  }
  EXPECT_TRUE(nothingToRead(pipe.read));
}

TEST(PhonePreview, RecordsStartWithTheBigEndianLength) {
  const std::vector<uint8_t> jpeg(51234, 0xAB);
  const std::vector<uint8_t> record = PhonePreview::record(jpeg);
  ASSERT_EQ(record.size(), 4u + 51234u);
  // 51234 is 0xC822, that is 200 * 256 + 34. The two low bytes differ, so a swapped order would
  // fail.
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4), (std::vector<uint8_t>{0x00, 0x00, 0xC8, 0x22}));
  EXPECT_EQ(std::vector<uint8_t>(record.begin() + 4, record.end()), jpeg);
}

TEST(PhonePreview, AClosedReaderSwitchesThePreviewOff) {
  Pipe pipe;
  PhonePreview preview(pipe.write);
  preview.setOn(true);
  Completions completions;
  preview.offer(frame(64, 64), 10, completions.callback());
  ASSERT_TRUE(completions.waitFor(1));
  preview.clearBusy();
  EXPECT_TRUE(readRecord(pipe.read));
  pipe.closeReader();
  preview.offer(frame(64, 64), 11, completions.callback());
  ASSERT_TRUE(completions.waitFor(2));  // done comes for a failed frame too
  preview.clearBusy();
  EXPECT_FALSE(preview.on());
  preview.offer(frame(64, 64), 12, completions.callback());
  EXPECT_FALSE(preview.busy());
  // Switched on again, it tries again (and fails again).
  preview.setOn(true);
  preview.offer(frame(64, 64), 13, completions.callback());
  ASSERT_TRUE(completions.waitFor(3));
  // Checked straight after done, so the preview has to be off before it reports the failed frame.
  EXPECT_FALSE(preview.on());
}

std::atomic<int> signalsSeen{0};
void countSignal(int) { ++signalsSeen; }

TEST(PhonePreview, InterruptedWritesGoOnWhereTheyStopped) {
  // Without SA_RESTART every signal interrupts the waiting writer.
  struct sigaction action {};
  action.sa_handler = countSignal;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // 1 MiB is more than a default pipe holds, so the writer has to block and the signals have
  // something to interrupt.
  std::vector<uint8_t> bytes(1 << 20);
  // The i / 251 term shifts the pattern: byte 0 is 0 but byte 256 is 1, where i * 7 alone would
  // repeat every 256 bytes and could hide a lost or doubled piece.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  std::vector<uint8_t> received;
  std::atomic<bool> finished{false};
  const pthread_t writer = pthread_self();
  std::thread signaller([&] {
    while (!finished) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread reader([&] {
    uint8_t chunk[3000];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      received.insert(received.end(), chunk, chunk + n);
      if (received.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const std::atomic<bool> closing{false};
  EXPECT_TRUE(PhonePreview::writeAll(fds[1], bytes, closing));
  // The order matters. The signaller stops before the old SIGUSR1 action returns, since the
  // default one ends the process, and the write end closes before the reader is joined, since only
  // that ends its loop.
  finished = true;
  signaller.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(received == bytes);
  EXPECT_GT(signalsSeen, 0);
  EXPECT_TRUE(PhonePreview::writeAll(-1, {}, closing));  // nothing to write
}

TEST(PhonePreview, ClosingDoesNotWaitForeverOnAReaderThatStoppedReading) {
  Pipe pipe;
  // Fill the pipe to the brim.
  fcntl(pipe.write, F_SETPIPE_SZ, 4096);
  fcntl(pipe.write, F_SETFL, O_NONBLOCK);
  const std::vector<uint8_t> filler(4096, 0);
  // In non-blocking mode the write fails once the pipe is full, which ends the loop; blocking mode
  // is then restored for the preview.
  while (::write(pipe.write, filler.data(), filler.size()) > 0) {
  }
  fcntl(pipe.write, F_SETFL, 0);
  // Declared outside the preview's scope because done may arrive while the preview is being
  // destroyed.
  Completions completions;
  const auto start = std::chrono::steady_clock::now();
  {
    PhonePreview preview(pipe.write);
    preview.setOn(true);
    preview.offer(frame(64, 64), 10, completions.callback());
    EXPECT_TRUE(preview.busy());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(completions.count(), 1);
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
}  // namespace nrv::recorder
