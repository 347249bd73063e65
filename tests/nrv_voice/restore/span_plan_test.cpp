/*
 * Pins down with tables how a frame gate becomes the sample ranges to restore. planSpans turns
 * runs of speech frames, the end of the take if known, and a mask of pauses into spans and a
 * horizon; cutSpans is then checked alone on ready-made spans. One frame is 480 samples, so masks
 * count in frames and spans in samples. A span reads start, end, minEnd, and an empty end marks
 * one that is still open.
 */
#include "nrv_voice/restore/span_plan.h"

#include <gtest/gtest.h>

namespace nrv::voice::SpanPlan {
namespace {

constexpr std::optional<int64_t> kGrowing = std::nullopt;

// A mask of n frames, true over the given frame ranges.
Mask maskOf(int64_t n, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  Mask m(static_cast<size_t>(n), false);
  for (auto [a, b] : ranges) {
    // Ranges are half-open and must lie within the n frames, since nothing clamps them here.
    for (int64_t f = a; f < b; ++f) m[static_cast<size_t>(f)] = true;
  }
  return m;
}

// Speech is padded by 50 frames on each side, clamped at sample 0: frames 100 to 199 give (100 -
// 50) · 480 = 24000 up to (200 + 50) · 480 = 120000. A known end cuts the span's end but not
// minEnd, hence 479000 beside 504000.
TEST(PlanSpans, Table) {
  const struct {
    const char* name;
    Mask gate;
    std::optional<int64_t> end;
    // Pauses cut at their exact edges, without padding: frames 300 to 399 end one span at 144000
    // and start the next at 192000.
    Mask skips;
    std::vector<Span> spans;
    // For a complete take this is its end. In a growing take the last 450 frames are unsettled,
    // and speech right after the settled ones could start 50 frames earlier, so 1000 frames give
    // (1000 - 500) · 480 = 240000.
    int64_t horizon;
  } cases[] = {
      {"one run in a complete take", maskOf(1000, {{100, 200}}), 480000, {}, {{24000, 120000, 120000}}, 480000},
      {"a gap of 199 frames stays inside", maskOf(1000, {{100, 200}, {399, 451}}), 480000, {},
       {{24000, 240480, 240480}}, 480000},
      {"a gap of 200 frames ends the span", maskOf(1000, {{100, 200}, {400, 451}}), 480000, {},
       {{24000, 120000, 120000}, {168000, 240480, 240480}}, 480000},
      {"speech from frame 10 starts at sample 0", maskOf(1000, {{10, 20}}), 480000, {}, {{0, 33600, 33600}}, 480000},
      {"speech to the last frame is cut at the take's end", maskOf(1000, {{900, 1000}}), 479000, {},
       {{408000, 479000, 504000}}, 479000},
      {"no speech", maskOf(1000, {}), 480000, {}, {}, 480000},
      {"empty complete take", Mask{}, 0, {}, {}, 0},
      {"growing: speech near the end stays open", maskOf(1000, {{500, 521}}), kGrowing, {},
       {{216000, std::nullopt, 274080}}, 240000},
      {"growing: settled speech closes", maskOf(1000, {{100, 121}}), kGrowing, {}, {{24000, 82080, 82080}}, 240000},
      {"growing: a run joined across a gap, then open", maskOf(2000, {{100, 121}, {1400, 1401}, {1500, 1501}}), kGrowing, {},
       {{24000, 82080, 82080}, {648000, std::nullopt, 744480}}, 720000},
      {"growing: unsettled frames are not looked at", maskOf(1000, {{100, 121}, {550, 1000}}), kGrowing, {},
       {{24000, 82080, 82080}}, 240000},
      {"growing: fewer than 451 frames", maskOf(450, {{0, 450}}), kGrowing, {}, {}, 0},
      {"growing: 451 frames", maskOf(451, {{0, 451}}), kGrowing, {}, {{0, std::nullopt, 24480}}, 0},
      {"pause runs are cut out", maskOf(1000, {{100, 700}}), 480000, maskOf(1000, {{300, 400}}),
       {{24000, 144000, 144000}, {192000, 360000, 360000}}, 480000},
      {"pauses past the settled frames are ignored", maskOf(1000, {{100, 500}}), kGrowing,
       maskOf(1000, {{560, 600}}), {{24000, std::nullopt, 264000}}, 240000},
  };
  for (const auto& c : cases) {
    const Plan plan = planSpans(c.gate, c.end, c.skips);
    EXPECT_EQ(plan.spans, c.spans) << c.name;
    EXPECT_EQ(plan.horizon, c.horizon) << c.name;
  }
}

TEST(CutSpans, Table) {
  const struct {
    const char* name;
    std::vector<Span> spans;
    Mask skips;
    // Counted in frames, unlike the spans: with a limit of 300, a pause starting at frame 300 is
    // already ignored.
    int64_t limit;
    // A part that ends at a pause gets that cut as both end and minEnd. An open span stays open
    // after its last pause, even if the pause covers all that was known of it: it resumes at 300 ·
    // 480 = 144000.
    std::vector<Span> expected;
  } cases[] = {
      {"pause inside a closed span", {{24000, 200000, 200000}}, maskOf(500, {{125, 188}}), 500,
       {{24000, 60000, 60000}, {90240, 200000, 200000}}},
      {"the rest takes the larger of minEnd and its start", {{24000, 200000, 30000}}, maskOf(500, {{125, 188}}), 500,
       {{24000, 60000, 60000}, {90240, 200000, 90240}}},
      {"pause covering a closed span's end", {{24000, 100000, 100000}}, maskOf(500, {{100, 300}}), 500,
       {{24000, 48000, 48000}}},
      {"pause covering a closed span's start", {{24000, 100000, 100000}}, maskOf(500, {{0, 100}}), 500,
       {{48000, 100000, 100000}}},
      {"pause covering a whole closed span", {{24000, 100000, 100000}}, maskOf(500, {{10, 300}}), 500, {}},
      {"pause covering the rest of an open span", {{24000, std::nullopt, 100000}}, maskOf(500, {{100, 300}}), 400,
       {{24000, 48000, 48000}, {144000, std::nullopt, 144000}}},
      {"two pauses in an open span", {{0, std::nullopt, 10000}}, maskOf(500, {{10, 20}, {40, 50}}), 500,
       {{0, 4800, 4800}, {9600, 19200, 19200}, {24000, std::nullopt, 24000}}},
      {"pauses outside the spans change nothing", {{48000, 96000, 96000}}, maskOf(500, {{0, 50}, {300, 400}}), 500,
       {{48000, 96000, 96000}}},
      {"pauses at or past the limit are ignored", {{0, 240000, 240000}}, maskOf(500, {{300, 400}}), 300,
       {{0, 240000, 240000}}},
      {"no pause at all", {{0, std::nullopt, 5}}, Mask(100, false), 100, {{0, std::nullopt, 5}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cutSpans(c.spans, c.skips, c.limit), c.expected) << c.name;
}

}  // namespace
}  // namespace nrv::voice::SpanPlan
