/*
 * Switches a TrackIntervals on and off at host times in seconds and checks what it remembers. A
 * switch-on opens an interval and the next switch-off closes it, so the order of the calls within
 * a test is what is being tested. The results are read back as finished pairs, as point queries,
 * and as millisecond spans measured from a recording's origin.
 */
#include "recorder/capture/track_intervals.h"

#include <gtest/gtest.h>

namespace nrv::recorder {
namespace {

TEST(TrackIntervals, SwitchingOnTwiceKeepsTheFirstStart) {
  TrackIntervals list;
  EXPECT_FALSE(list.active());
  list.set(true, 5);
  list.set(true, 6);
  EXPECT_TRUE(list.active());
  list.set(false, 8);
  list.set(false, 9);
  EXPECT_FALSE(list.active());
  ASSERT_EQ(list.completed().size(), 1u);
  EXPECT_EQ(list.completed()[0], std::make_pair(5.0, 8.0));
}

TEST(TrackIntervals, EmptyAndBackwardIntervalsAreDiscarded) {
  TrackIntervals list;
  list.set(true, 5);
  list.set(false, 5);
  list.set(true, 7);
  list.set(false, 6);
  // Neither 5 to 5 nor 7 to 6 has a positive length, so nothing is stored, yet each switch-off
  // still ends the active state.
  EXPECT_TRUE(list.completed().empty());
  EXPECT_FALSE(list.contains(5));
  EXPECT_FALSE(list.active());
}

TEST(TrackIntervals, ContainsIsHalfOpen) {
  TrackIntervals list;
  list.set(true, 1);
  list.set(false, 2);
  list.set(true, 5);
  list.set(false, 8);
  const std::pair<double, bool> cases[] = {{4.9, false}, {5, true},  {7.999, true}, {8, false},
                                           {1.5, true},  {2, false}, {0.5, false}};
  for (auto [host, inside] : cases) EXPECT_EQ(list.contains(host), inside) << host;
  // An interval still open has no upper bound, so any time from 10 on counts as inside.
  list.set(true, 10);
  EXPECT_FALSE(list.contains(9));
  EXPECT_TRUE(list.contains(10));
  EXPECT_TRUE(list.contains(1000));
}

TEST(TrackIntervals, SpansAreClippedToTheRecording) {
  TrackIntervals list;
  list.set(true, 1);  // wholly before the origin
  list.set(false, 3);
  list.set(true, 5);  // clipped at the origin
  list.set(false, 8);
  list.set(true, 15);  // open, closed at the end
  // With the origin at 6 s, 5 to 8 becomes 0 to 2000 ms, and the open interval from 15 is closed
  // at 20, giving 9000 to 14000 ms.
  auto spans = list.spans(6.0, 20);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].startMs, 0);
  EXPECT_EQ(spans[0].endMs, 2000);
  EXPECT_EQ(spans[1].startMs, 9000);
  EXPECT_EQ(spans[1].endMs, 14000);
  // Without an origin there is nothing to measure from, so the result is empty.
  EXPECT_TRUE(list.spans(std::nullopt, 20).empty());
  // Everything after the end disappears, partly after is clipped.
  auto early = list.spans(6.0, 7);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].endMs, 1000);
  EXPECT_TRUE(list.spans(6.0, 6).empty());
}

}  // namespace
}  // namespace nrv::recorder
