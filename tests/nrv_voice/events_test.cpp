#include "nrv_voice/events.h"

#include <gtest/gtest.h>

#include <chrono>

namespace nrv::voice {
namespace {

using std::chrono::milliseconds;

// What one call prints when the last progress event was `ago` before it.
std::string chainProgressAfter(ProgressClock::duration ago) {
  ProgressClock::time_point last = ProgressClock::now() - ago;
  ::testing::internal::CaptureStdout();
  emitChainProgress(last, 72000, 0.25);
  return ::testing::internal::GetCapturedStdout();
}

TEST(ChainProgress, PrintsOnlyMoreThanTwoSecondsAfterTheLastEvent) {
  const std::string event = "{\"chainFraction\":0.25,\"event\":\"progress\",\"phase\":\"chain\",\"restoredSeconds\":1.5}\n";
  struct Case {
    milliseconds ago;
    std::string printed;
  };
  for (const Case& c : {Case{milliseconds(0), ""}, Case{milliseconds(1500), ""}, Case{milliseconds(1900), ""},
                        Case{milliseconds(2100), event}, Case{std::chrono::hours(1), event}}) {
    EXPECT_EQ(chainProgressAfter(c.ago), c.printed) << c.ago.count() << " ms";
  }
}

TEST(ChainProgress, APrintedEventRestartsTheTwoSeconds) {
  ProgressClock::time_point last = kDistantPast;
  ::testing::internal::CaptureStdout();
  const ProgressClock::time_point before = ProgressClock::now();
  emitChainProgress(last, 48000, 0.2);
  emitChainProgress(last, 48000, 0.35);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The first call after a long pause prints; the second, right after it, not.
  EXPECT_EQ(printed, "{\"chainFraction\":0.2,\"event\":\"progress\",\"phase\":\"chain\",\"restoredSeconds\":1}\n");
  EXPECT_GE(last, before);
  EXPECT_LE(last, ProgressClock::now());
}

}  // namespace
}  // namespace nrv::voice
