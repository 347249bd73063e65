/*
 * Tables for turning confidence rows into a per-frame mask at 100 frames per second. speechGate
 * marks speech rows, adds near rows close to them and fills short gaps; padGate marks both kinds
 * on their own, widens them and fills nothing. Masks are compared as spans of true frames built
 * through runs, so a change in runs affects both tables.
 */
#include "nrv_voice/dsp/speech_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nrv::voice {
namespace {

// The true frames of a mask as runs start ..< end.
std::vector<std::pair<int64_t, int64_t>> trueSpans(const Mask& mask) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const Run& r : runs(mask)) {
    if (r.value) out.emplace_back(r.start, r.end);
  }
  return out;
}

using Spans = std::vector<std::pair<int64_t, int64_t>>;

// 0.9 passes the speech threshold of 0.25. The near row's 0.1 does not, so only its 0.5 can mark
// frames.
GateRow speechRow(double start, double dur) { return {start, dur, 0.9, 0}; }
GateRow nearRow(double start, double dur) { return {start, dur, 0.1, 0.5}; }

TEST(Runs, CoverTheMaskExactly) {
  // voice::Run is qualified because a TEST body is a member of a class derived from testing::Test,
  // whose own member Run would hide the type.
  EXPECT_EQ(runs({true, true, false}), (std::vector<voice::Run>{{0, 2, true}, {2, 3, false}}));
  EXPECT_TRUE(runs({}).empty());
  EXPECT_EQ(runs({false}), (std::vector<voice::Run>{{0, 1, false}}));
  EXPECT_EQ(runs({false, true, false, false}),
            (std::vector<voice::Run>{{0, 1, false}, {1, 2, true}, {2, 4, false}}));
}

TEST(SpeechGate, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Gaps are filled after near rows are added: the near row at 7.4 s is 1.4 s after the speech end
  // at 6 s, so frames 740 to 790 are marked and the 140-frame gap before them closes, giving 500
  // to 790. A time of 1e300 s is finite but has no 64-bit frame number, so it is skipped like NaN.
  const struct {
    const char* name;
    std::vector<GateRow> rows;
    // Length of the take in frames. Times are truncated to frames: 5.234 s to 5.734 s gives 523 to
    // 573, end excluded.
    int64_t frames;
    Spans expected;
  } cases[] = {
      {"a speech row marks its frames, truncated", {speechRow(5.234, 0.5)}, 1000, {{523, 573}}},
      {"speech at 0.25 counts, below does not", {{5, 1, 0.25, 0}, {10, 1, 0.2499, 0}}, 2000, {{500, 600}}},
      {"near row 1.4 s after a speech end", {speechRow(5, 1), nearRow(7.4, 0.5)}, 2000, {{500, 790}}},
      {"near row 1.6 s from every start and end", {speechRow(5, 1), nearRow(7.6, 0.5)}, 2000, {{500, 600}}},
      {"near row within 1.5 s of a speech start", {speechRow(10, 1), nearRow(8.6, 0.3)}, 2000, {{860, 1100}}},
      {"near row just below its threshold", {speechRow(5, 1), {6.5, 0.5, 0, 0.3499}}, 2000, {{500, 600}}},
      {"near rows need a speech row", {nearRow(5, 1)}, 2000, {}},
      {"leading gap of 200 frames is filled", {speechRow(2, 1)}, 1000, {{0, 300}}},
      {"leading gap of 300 frames stays", {speechRow(3, 1)}, 1000, {{300, 400}}},
      {"gap of 299 frames is filled", {speechRow(5, 1), speechRow(8.99, 1)}, 2000, {{500, 999}}},
      {"gap of 300 frames stays", {speechRow(5, 1), speechRow(9, 1)}, 2000, {{500, 600}, {900, 1000}}},
      {"trailing gap shorter than 300 frames is filled", {speechRow(5, 1)}, 800, {{500, 800}}},
      {"a take shorter than 300 frames is all speech", {}, 250, {{0, 250}}},
      {"rows outside the take are clipped", {speechRow(-1, 6), speechRow(19.5, 10)}, 2000, {{0, 500}, {1950, 2000}}},
      {"rows with unusable times are skipped",
       {speechRow(5, 1), speechRow(NAN, 1), speechRow(inf, 1), speechRow(1e300, 1), speechRow(8, NAN),
        nearRow(-inf, 1e300)},
       2000, {{500, 600}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trueSpans(speechGate(c.rows, c.frames)), c.expected) << c.name;
  }
  EXPECT_TRUE(speechGate({speechRow(0, 1)}, 0).empty());
}

TEST(PadGate, Table) {
  const struct {
    const char* name;
    std::vector<GateRow> rows;
    int64_t frames;
    Spans expected;
  } cases[] = {
      {"speech row at 0.1 s for 0.2 s", {speechRow(0.1, 0.2)}, 1000, {{0, 60}}},
      {"near rows count without speech nearby", {nearRow(5, 1)}, 1000, {{470, 630}}},
      {"rows below both thresholds do not", {{5, 1, 0.2, 0.3}}, 1000, {}},
      {"no gap filling", {speechRow(1, 1), speechRow(4, 1)}, 1000, {{70, 230}, {370, 530}}},
      {"clipped at the end", {speechRow(9.9, 1)}, 1000, {{960, 1000}}},
      {"unusable times skipped", {speechRow(NAN, 1), speechRow(-1e300, 1)}, 1000, {}},
  };
  for (const auto& c : cases) {
    // The pad is 30 frames: 0.1 s to 0.3 s is 10 to 30, widened to -20 to 60 and clipped to 0 to
    // 60.
    EXPECT_EQ(trueSpans(padGate(c.rows, c.frames, 30)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nrv::voice
