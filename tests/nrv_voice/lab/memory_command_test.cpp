/*
 * Checks the memory command at two levels. The generator of its synthetic takes and the parser of
 * its seconds option are called in-process, while the command itself runs as a child process whose
 * last output line is parsed as JSON. The tests that produce files work in a temporary directory
 * of their own, which also lets them check that the command leaves nothing behind.
 */
#include "nrv_voice/lab/memory_command.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "nrv_voice/voice_error.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using test::floatsOf;

TEST(MemoryCommand, SyntheticTakesFollowTheirFormulaAndRepeatByteForByte) {
  test::TempDir dir;
  // Ten whole seconds plus 100 samples, so the take just enters a second ten-second cycle and gets
  // a 51st gate row.
  const int64_t total = 10 * 48000 + 100;
  const std::vector<GateRow> rows = writeSyntheticTakes(dir / "take.f32", dir / "restored.f32", total);
  const std::string takeBytes = test::readFile(dir / "take.f32");
  const std::string restoredBytes = test::readFile(dir / "restored.f32");
  writeSyntheticTakes(dir / "take2.f32", dir / "restored2.f32", total);
  EXPECT_EQ(takeBytes, test::readFile(dir / "take2.f32"));
  EXPECT_EQ(restoredBytes, test::readFile(dir / "restored2.f32"));

  const std::vector<float> take = floatsOf(takeBytes), restored = floatsOf(restoredBytes);
  ASSERT_EQ(static_cast<int64_t>(take.size()), total);
  // The draw order matters: the take's first sample uses the first draw, and the restored take
  // adds the second draw to that same value.
  NormalNoise noise(7);
  const double z1 = noise.next(), z2 = noise.next();
  EXPECT_EQ(take[0], static_cast<float>(0.025 * z1));
  EXPECT_EQ(restored[0], static_cast<float>(0.025 * z1 + 0.002 * z2));
  // Seconds 6 to 9 of the cycle: the take is silent, the restored take holds
  // its own faint noise only.
  double restoredPeak = 0;
  for (int64_t j = 6 * 48000; j < 10 * 48000; ++j) {
    ASSERT_EQ(take[j], 0.0f) << j;
    restoredPeak = std::max(restoredPeak, std::fabs(static_cast<double>(restored[j])));
  }
  EXPECT_GT(restoredPeak, 0.0);
  EXPECT_LT(restoredPeak, 0.002 * 7);
  EXPECT_NE(take[10 * 48000 + 50], 0.0f);  // the next cycle is on again

  // Ten whole seconds of rows, five each, and the first of the eleventh.
  ASSERT_EQ(rows.size(), 51u);
  // Row i belongs to second i / 5, so row 29 is the last with speech 0.9 and row 30, in second 6,
  // the first with 0.01.
  for (size_t i = 0; i < 50; ++i) {
    const int second = static_cast<int>(i / 5);
    EXPECT_EQ(rows[i].speech, second < 6 ? 0.9 : 0.01) << i;
    EXPECT_EQ(rows[i].dur, 0.975);
    if (i % 5 == 0) {
      EXPECT_EQ(rows[i].start, second) << i;
    }
  }
}

nlohmann::json lastLine(const std::string& out) {
  // Trailing newlines are skipped before the search for the line's start. The count given to
  // substr may reach past the line, which leaves just the final newlines for the parser to ignore.
  // Empty output makes parse throw.
  const size_t end = out.find_last_not_of('\n');
  const size_t start = out.rfind('\n', end);
  return nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1, end + 1));
}

TEST(MemoryCommand, RunsTheChainReportsAndLeavesNoFile) {
  test::TempDir dir;
  const auto r = test::runProcess({NRV_VOICE_BIN, "memory", "--seconds", "10", "--dir", (dir / "w").string()});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const nlohmann::json line = lastLine(r.out);
  EXPECT_EQ(line["event"], "memory");
  EXPECT_EQ(line["seconds"], 10);
  // The bounds lie around 0.6, the share of a ten-second cycle that the gate rows mark as speech.
  EXPECT_GT(line["kept"].get<double>(), 0.3);
  EXPECT_LT(line["kept"].get<double>(), 0.8);
  EXPECT_GT(line["peakResidentMB"].get<double>(), 1.0);
  EXPECT_GE(line["chainSeconds"].get<double>(), 0.0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "w"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "w"));
}

TEST(MemoryCommand, SecondsOption) {
  EXPECT_EQ(memorySeconds({}), 3600);
  EXPECT_EQ(memorySeconds({{"seconds", "ten"}}), 3600);
  EXPECT_EQ(memorySeconds({{"seconds", "-5"}}), 0);
  // The largest count whose samples fit in int64_t: times 48000 it is 9223372036854768000, and one
  // second more passes 9223372036854775807.
  EXPECT_EQ(memorySeconds({{"seconds", "192153584101141"}}), 192153584101141);
  EXPECT_THROW(memorySeconds({{"seconds", "192153584101142"}}), VoiceError);
}

TEST(MemoryCommand, SecondsValues) {
  struct Case {
    const char* value;
    int status;
    const char* expect;  // "seconds" of the line, or the error code
  };
  for (const Case& c : {Case{"0", 0, "0"}, Case{"-5", 0, "0"}, Case{"192153584101142", 1, "invalid-command"}}) {
    SCOPED_TRACE(c.value);
    test::TempDir dir;
    const auto r = test::runProcess({NRV_VOICE_BIN, "memory", "--seconds", c.value, "--dir", dir.path().string()});
    ASSERT_EQ(r.status, c.status) << r.err << r.out;
    const nlohmann::json line = lastLine(r.out);
    if (c.status == 0) {
      EXPECT_EQ(line["event"], "memory");
      // Comparing the dumped text shows that -5 is reported as the integer 0, not as -5 or 0.0.
      EXPECT_EQ(line["seconds"].dump(), c.expect);
      EXPECT_EQ(line["kept"], 0);
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    } else {
      EXPECT_EQ(line["code"], c.expect);
    }
  }
}

}  // namespace
}  // namespace nrv::voice
