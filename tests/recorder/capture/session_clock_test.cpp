/*
 * Checks how host times in seconds are placed on a recording's own timeline, which starts at the
 * origin and leaves pauses out. time() gives no value for a moment that was not recorded, while
 * position() still answers and holds still during a pause. Calls must follow start, pause, resume;
 * a pause or resume out of turn throws.
 */
#include "recorder/capture/session_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "recorder/capture/recorder_error.h"

namespace nrv::recorder {
namespace {

// Returning without an exception counts as a failure too, so a call that is wrongly accepted does
// not pass unnoticed.
void expectInvalidState(const std::function<void()>& call, const char* message) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.code(), RecorderErrorCode::invalidState);
    EXPECT_EQ(e.message(), message);
  }
}

TEST(SessionClock, StartsOnce) {
  SessionClock clock;
  EXPECT_FALSE(clock.time(10));
  EXPECT_EQ(clock.position(10), 0);
  clock.start(10);
  // A second start is ignored rather than refused, so the origin stays at 10.
  clock.start(12);
  EXPECT_EQ(clock.origin(), 10);
  EXPECT_FALSE(clock.time(9.5));
  EXPECT_EQ(clock.time(10), 0);
  EXPECT_EQ(clock.time(13.25), 3.25);
  EXPECT_FALSE(clock.time(std::nan("")));
}

TEST(SessionClock, PausesCutTimeOut) {
  SessionClock clock;
  clock.start(10);
  clock.pause(12);
  EXPECT_FALSE(clock.time(12.5));
  EXPECT_EQ(clock.position(20), 2);
  clock.resume(15);
  ASSERT_EQ(clock.pauses().size(), 1u);
  EXPECT_EQ(clock.pauses()[0].startMs, 2000);
  EXPECT_EQ(clock.pauses()[0].endMs, 5000);
  EXPECT_EQ(clock.removed(), 3);
  EXPECT_FALSE(clock.pausedAt());
  EXPECT_FALSE(clock.time(14));  // late, from inside the pause
  // 16 is 6 s after the origin, less the 3 s pause.
  EXPECT_EQ(clock.time(16), 3);
  EXPECT_EQ(clock.position(16), 3);

  // The second pause is measured from the origin, the first one not subtracted.
  clock.pause(20);
  clock.resume(21);
  ASSERT_EQ(clock.pauses().size(), 2u);
  EXPECT_EQ(clock.pauses()[1].startMs, 10000);
  EXPECT_EQ(clock.pauses()[1].endMs, 11000);
  EXPECT_EQ(clock.removed(), 4);
  EXPECT_FALSE(clock.time(12.5));
  // 22 - 10 leaves 12, less 3 and 1 for the two pauses.
  EXPECT_EQ(clock.time(22), 8);
  EXPECT_EQ(clock.duration(), 0);  // the controller's to keep
}

TEST(SessionClock, RefusedCallsChangeNothing) {
  SessionClock clock;
  expectInvalidState([&] { clock.pause(1); }, "Recording is not ready to pause.");
  expectInvalidState([&] { clock.resume(1); }, "Recording is not paused.");
  EXPECT_FALSE(clock.origin());
  clock.start(10);
  expectInvalidState([&] { clock.resume(11); }, "Recording is not paused.");
  clock.pause(12);
  expectInvalidState([&] { clock.pause(13); }, "Recording is not ready to pause.");
  // The refused pause at 13 must not move the start of the running one.
  EXPECT_EQ(clock.pausedAt(), 12);
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_EQ(clock.removed(), 0);
}

TEST(SessionClock, NeverBelowZero) {
  SessionClock clock;
  clock.start(10);
  clock.pause(10);
  clock.resume(20);  // removed 10
  // The last pause ended 10 s after the origin, so 20 is the first time placed.
  EXPECT_EQ(clock.time(20), 0);
  // 15 - 10 - 10 would be -5, so the position is held at 0.
  EXPECT_EQ(clock.position(15), 0);
}

TEST(HostSeconds, IsMonotonic) {
  double a = hostSeconds();
  double b = hostSeconds();
  EXPECT_GT(a, 0);
  EXPECT_GE(b, a);
}

}  // namespace
}  // namespace nrv::recorder
