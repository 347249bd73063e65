/*
 * Checks two take sources that hold float samples, one in memory and one backed by a raw float
 * file. Both must answer a read at any position with the full number of samples asked for, putting
 * zeros before the start and past the end. The file source also keeps a sample count of its own,
 * which moves on refresh() and not when the file changes. The last test runs that contract against
 * a writer thread that appends while the take is read.
 */
#include "nrv_voice/audio/take.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "nrv_voice/voice_error.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

// The floats as they lie in memory, four bytes each with no header, which is the layout the file
// tests below expect FileTake to read.
std::string bytesOf(const std::vector<float>& samples) {
  return std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
}

TEST(MemoryTake, ReadsWithZerosOutsideTheTake) {
  MemoryTake take({1, 2, 3});
  EXPECT_EQ(take.available(), 3);
  EXPECT_EQ(take.read(0, 3), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(take.read(-3, 5), (std::vector<float>{0, 0, 0, 1, 2}));
  EXPECT_EQ(take.read(2, 3), (std::vector<float>{3, 0, 0}));
  EXPECT_EQ(take.read(3, 2), (std::vector<float>{0, 0}));
  // Positions -10 and -9 lie wholly before the take, so nothing is copied and both samples are
  // zero.
  EXPECT_EQ(take.read(-10, 2), (std::vector<float>{0, 0}));
  EXPECT_TRUE(take.read(1, 0).empty());

  MemoryTake empty({});
  EXPECT_EQ(empty.available(), 0);
  EXPECT_EQ(empty.read(0, 4), (std::vector<float>(4, 0.0f)));
}

TEST(FileTake, PartialTrailingSampleIsInvisible) {
  test::TempDir dir;
  // 10 bytes: two whole samples and half of a third.
  test::writeFile(dir / "t.f32", bytesOf({1.5f, -2.0f}) + std::string("\x01\x02", 2));
  FileTake take(dir / "t.f32");
  EXPECT_EQ(take.available(), 2);
  EXPECT_EQ(take.read(0, 4), (std::vector<float>{1.5f, -2.0f, 0, 0}));
  EXPECT_EQ(take.read(-3, 5), (std::vector<float>{0, 0, 0, 1.5f, -2.0f}));
  EXPECT_EQ(take.read(2, 3), (std::vector<float>{0, 0, 0}));
  EXPECT_TRUE(take.read(0, 0).empty());
  EXPECT_TRUE(take.read(0, -1).empty());
}

TEST(FileTake, AvailableMovesOnlyOnRefresh) {
  test::TempDir dir;
  test::writeFile(dir / "t.f32", bytesOf({1, 2}));
  FileTake take(dir / "t.f32");
  // The file now holds four samples, but the take still answers for the two it counted when it was
  // opened.
  test::writeFile(dir / "t.f32", bytesOf({1, 2, 3, 4}));
  EXPECT_EQ(take.available(), 2);
  EXPECT_EQ(take.read(0, 4), (std::vector<float>{1, 2, 0, 0}));
  EXPECT_TRUE(take.refresh());
  EXPECT_EQ(take.available(), 4);
  EXPECT_EQ(take.read(0, 4), (std::vector<float>{1, 2, 3, 4}));
}

TEST(FileTake, TruncatedFileReadsAsSilencePastItsEnd) {
  test::TempDir dir;
  test::writeFile(dir / "t.f32", bytesOf({1, 2, 3, 4}));
  FileTake take(dir / "t.f32");
  ASSERT_EQ(truncate((dir / "t.f32").c_str(), 6), 0);  // one and a half samples left
  // The count stays at 4 because nothing refreshed it. Six bytes hold sample 0 and half of sample
  // 1, so sample 1 must read as zero too, not as a value made from two bytes.
  EXPECT_EQ(take.available(), 4);
  EXPECT_EQ(take.read(0, 4), (std::vector<float>{1, 0, 0, 0}));
}

TEST(FileTake, MissingFileIsUnreadable) {
  test::TempDir dir;
  try {
    FileTake take(dir / "missing.f32");
    FAIL();
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::audioUnreadable);
    EXPECT_EQ(e.message(), "The voice file cannot be read.");
  }
}

TEST(FileTake, FollowsAFileAnotherThreadAppendsTo) {
  test::TempDir dir;
  const auto path = dir / "growing.f32";
  // The file has to exist before both the take and the writer open it, as the writer opens without
  // O_CREAT. An empty file is a valid take of length 0.
  test::writeFile(path, "");
  constexpr int kTotal = 200000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    std::vector<float> all(kTotal);
    // Each sample equals its index, so the reader can tell the right value from the position
    // alone. Whole numbers up to 200000 are exact in a float.
    for (int i = 0; i < kTotal; ++i) all[i] = static_cast<float>(i);
    const char* bytes = reinterpret_cast<const char*>(all.data());
    // Odd-sized writes so that the reader often sees a partial last sample.
    size_t off = 0, total = all.size() * 4, step = 1;
    while (off < total) {
      size_t n = std::min(step, total - off);
      ASSERT_EQ(write(fd, bytes + off, n), static_cast<ssize_t>(n));
      off += n;
      // Gives write sizes of 1, 8, 57, 400, 2801, 3212 and so on, between 1 and 4099 bytes.
      step = step * 7 % 4099 + 1;
    }
    close(fd);
    done = true;
  });

  FileTake take(path);
  int64_t checked = 0;
  for (;;) {
    // Read before the refresh. If it is true, all bytes were already written, so this round sees
    // the whole file. Read afterwards, it could end the loop with the last samples unchecked.
    bool finished = done.load();
    int64_t before = take.available();
    take.refresh();
    ASSERT_GE(take.available(), before);
    // Asks for three samples more than are available. They must be zero even if the writer has
    // appended them since the refresh.
    auto samples = take.read(checked, take.available() - checked + 3);
    for (int64_t i = 0; i < take.available() - checked; ++i) ASSERT_EQ(samples[i], static_cast<float>(checked + i));
    for (int64_t i = take.available() - checked; i < static_cast<int64_t>(samples.size()); ++i)
      ASSERT_EQ(samples[i], 0.0f);
    checked = take.available();
    if (finished) break;
  }
  writer.join();
  EXPECT_EQ(take.available(), kTotal);
}

}  // namespace
}  // namespace nrv::voice
