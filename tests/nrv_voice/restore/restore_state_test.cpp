/*
 * Checks that a restoration can stop and go on later: first the state as JSON text, then the state
 * file, then resuming from that file and the restored audio beside it. The state counts written
 * samples, which take 4 bytes each in the audio file and run at 48000 a second, so the two files
 * can be checked against each other. Resuming either moves the Restorer and the open file to the
 * same sample, or leaves both at zero for a fresh start.
 */
#include "nrv_voice/restore/restore_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "restorer_fixtures.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

// A state in the middle of a span under the core scheme, tail of 960 floats.
RestoreState midSpan() {
  RestoreState s{4, "core-175-12", 1234560, 577, 960000, 350, {}};
  std::vector<float> tail(960);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = 0.001f * static_cast<float>(i) - 0.3f;
  // The tail is kept as raw bytes, so 960 floats become 3840 bytes in the machine's own byte
  // order.
  s.tail.resize(3840);
  std::memcpy(s.tail.data(), tail.data(), 3840);
  return s;
}

TEST(RestoreStateJson, RoundTrip) {
  const RestoreState s = midSpan();
  const std::string text = encodeRestoreState(s);
  const auto object = nlohmann::json::parse(text);
  // Base64 turns 3 bytes into 4 characters: 3840 / 3 * 4 = 5120, with no padding.
  EXPECT_EQ(object["tail"].get<std::string>().size(), 5120u);
  EXPECT_EQ(object["written"], 1234560);
  EXPECT_EQ(decodeRestoreState(text), s);

  const RestoreState idle{4, "crossfade-192000-24000", 0, std::nullopt, std::nullopt, std::nullopt, {}};
  // Empty optionals are left out rather than written as null, and the keys come in alphabetical
  // order. An empty tail is still written, since the reader requires the key.
  EXPECT_EQ(encodeRestoreState(idle), R"({"scheme":"crossfade-192000-24000","tail":"","version":4,"written":0})");
  EXPECT_EQ(decodeRestoreState(encodeRestoreState(idle)), idle);
}

TEST(RestoreStateJson, TailIsStandardBase64) {
  RestoreState s{4, "core-175-12", 5, std::nullopt, std::nullopt, std::nullopt, {0x00, 0x01, 0x02, 0xff}};
  // The encoder writes the slash as \/, an escape that JSON allows. The reader must accept the
  // plain slash too, as in the first pair below.
  EXPECT_NE(encodeRestoreState(s).find(R"("tail":"AAEC\/w==")"), std::string::npos);
  // The four texts have two, no and one padding characters, and no characters at all. The second
  // consists only of + and /, the two characters in which the standard alphabet differs from the
  // URL one.
  for (auto [text, bytes] : {std::pair<const char*, std::vector<uint8_t>>{"AAEC/w==", {0, 1, 2, 0xff}},
                             {"+/+/", {0xfb, 0xff, 0xbf}},
                             {"AAE=", {0, 1}},
                             {"", {}}}) {
    const auto state = decodeRestoreState(std::string(R"({"version":4,"scheme":"x","written":0,"tail":")") +
                                          text + "\"}");
    ASSERT_TRUE(state) << text;
    EXPECT_EQ(state->tail, bytes) << text;
  }
}

TEST(RestoreStateJson, Reading) {
  // The braces are left off so that a case can append keys, or stay unclosed as the last one does.
  const std::string base = R"("version":4,"scheme":"core-175-12","written":480000,"tail":"")";
  // An optional key may be missing or null, but a required one may not, and unknown keys are
  // ignored. Numbers must be written as integers that fit int64_t: 480000.0 is refused although it
  // is whole, and 18446744073709551615 is 2^64 - 1. In Base64, padding may stand only at the very
  // end, and spaces are not skipped.
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"band":null,"spanStart":null,"nextPiece":null})", true},
      {"{" + base + R"(,"comment":"later",  "extra":[1,2]})", true},
      {"{" + base + R"(,"band":577,"spanStart":0,"nextPiece":0})", true},
      // required keys
      {R"({"scheme":"core-175-12","written":480000,"tail":""})", false},
      {R"({"version":4,"written":480000,"tail":""})", false},
      {R"({"version":4,"scheme":"core-175-12","tail":""})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000})", false},
      {R"({"version":4,"scheme":"core-175-12","written":null,"tail":""})", false},
      // types
      {R"({"version":"4","scheme":"core-175-12","written":480000,"tail":""})", false},
      {R"({"version":4,"scheme":4,"written":480000,"tail":""})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000.5,"tail":""})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000.0,"tail":""})", false},
      {R"({"version":4,"scheme":"core-175-12","written":18446744073709551615,"tail":""})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000,"tail":5})", false},
      {"{" + base + R"(,"band":"577"})", false},
      {"{" + base + R"(,"spanStart":true})", false},
      {"{" + base + R"(,"nextPiece":[350]})", false},
      // Base64
      {R"({"version":4,"scheme":"core-175-12","written":480000,"tail":"AAE"})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000,"tail":"A==="})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000,"tail":"AA=A"})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000,"tail":"AA==AAAA"})", false},
      {R"({"version":4,"scheme":"core-175-12","written":480000,"tail":"AA AA=="})", false},
      // not a state at all
      {"", false},
      {"[]", false},
      {"{" + base, false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeRestoreState(c.text).has_value(), c.readable) << c.text;
  // Reading without a check is fine because the table has a row with the same null that must be
  // readable. What matters here is that null gives an empty band and not 0.
  const auto nulls = decodeRestoreState("{" + base + R"(,"band":null})");
  EXPECT_FALSE(nulls->band);
}

TEST(RestoreStateFile, WrittenInOneStep) {
  test::TempDir dir;
  const auto path = stateFileOf(dir / "take.restored.f32");
  // The extension is added to the whole name, so the state file does not replace the .f32 of the
  // audio file.
  EXPECT_EQ(path.filename(), "take.restored.f32.json");
  writeRestoreState(path, midSpan());
  RestoreState later = midSpan();
  later.written += 960;
  // The second write meets an existing file and must replace it completely.
  writeRestoreState(path, later);
  EXPECT_EQ(decodeRestoreState(test::readFile(path)), later);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
  // A missing folder is not created; the failure reaches the caller as an exception.
  EXPECT_THROW(writeRestoreState(dir / "missing" / "x.json", later), std::system_error);
}

// Resuming from the files the last run left behind.
class ResumeFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stft = new ModelSTFT(); }
  static void TearDownTestSuite() { delete stft; }
  static ModelSTFT* stft;

  // What resuming left behind: its result, the Restorer's position, the length and offset of the
  // audio file in bytes, and the exact text on stderr.
  struct Outcome {
    bool resumed;
    int64_t written;
    off_t size, position;
    std::string err;
  };
  // A restored file of `bytes` bytes and a state file holding `state` (none: no file).
  Outcome resume(const PieceScheme& scheme, int64_t bytes, const std::optional<std::string>& state) {
    test::TempDir dir;
    const auto restored = dir / "take.restored.f32";
    test::writeFile(restored, std::string(static_cast<size_t>(bytes), '\x01'));
    if (state) test::writeFile(stateFileOf(restored), *state);
    test::StandInNetwork network;
    Restorer r(network, *stft, scheme, BandMode::once);
    // Opened for writing as well, because resuming may shorten the file through this descriptor.
    const int fd = ::open(restored.c_str(), O_RDWR);
    ::testing::internal::CaptureStderr();
    const bool resumed = resumeRestoredTake(r, fd, stateFileOf(restored));
    // The offset has to be read before the size: the seek to the end on the next line moves it.
    // The size is 0 until then.
    Outcome o{resumed, r.written(), 0, ::lseek(fd, 0, SEEK_CUR), ::testing::internal::GetCapturedStderr()};
    o.size = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return o;
  }
};
ModelSTFT* ResumeFiles::stft = nullptr;

TEST_F(ResumeFiles, Table) {
  const PieceScheme core = PieceScheme::core(175, 12);
  // The span starts at the written position and no piece is done yet, so the rows differ only in
  // the count, the tail and the scheme.
  auto state = [](int64_t written, size_t tailBytes, const char* scheme = "core-175-12") {
    return encodeRestoreState({4, scheme, written, 577, written, 0, std::vector<uint8_t>(tailBytes, 0)});
  };
  // 240000 samples need 960000 bytes, so a file of 1000000 loses its last 40000. 480000 samples
  // would need 1920000, more than the file has, and the state is refused. Tails of 0 and 3840
  // bytes pass, 3839 does not. 1234560 / 48000 = 25.72 gives the seconds in the message. A refusal
  // empties the file, puts its offset at 0 and prints nothing.
  const struct {
    const char* name;
    int64_t bytes;
    std::optional<std::string> state;
    Outcome expected;
  } cases[] = {
      {"state and file agree", 960000, state(240000, 3840), {true, 240000, 960000, 960000, "resumed at 5.0 s\n"}},
      {"a longer restored file is cut back", 1000000, state(240000, 0), {true, 240000, 960000, 960000,
                                                                           "resumed at 5.0 s\n"}},
      {"seconds as the shortest decimal", 4938240, state(1234560, 0), {true, 1234560, 4938240, 4938240,
                                                                         "resumed at 25.72 s\n"}},
      {"written 480 000 next to 1 000 000 bytes", 1000000, state(480000, 3840), {false, 0, 0, 0, ""}},
      {"a tail of 3839 bytes", 960000, state(240000, 3839), {false, 0, 0, 0, ""}},
      {"a cross-fade state", 960000, state(240000, 0, "crossfade-192000-24000"), {false, 0, 0, 0, ""}},
      {"an unreadable state file", 960000, std::string("{\"version\":4"), {false, 0, 0, 0, ""}},
      {"no state file", 960000, std::nullopt, {false, 0, 0, 0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = resume(core, c.bytes, c.state);
    EXPECT_EQ(o.resumed, c.expected.resumed);
    EXPECT_EQ(o.written, c.expected.written);
    EXPECT_EQ(o.size, c.expected.size);
    EXPECT_EQ(o.position, c.expected.position);
    EXPECT_EQ(o.err, c.expected.err);
  }
}

TEST_F(ResumeFiles, WithoutBandTheBandIsMeasuredAgain) {
  test::TempDir dir;
  const auto restored = dir / "r.f32";
  test::writeFile(restored, std::string(960000, '\0'));
  // Only the band and the span are left out, so the state still matches the scheme and the 960000
  // bytes.
  writeRestoreState(stateFileOf(restored), {4, "core-175-12", 240000, std::nullopt, std::nullopt, std::nullopt, {}});
  test::StandInNetwork network;
  Restorer r(network, *stft, PieceScheme::core(175, 12), BandMode::once);
  const int fd = ::open(restored.c_str(), O_RDWR);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(resumeRestoredTake(r, fd, stateFileOf(restored)));
  ::close(fd);
  // Resuming does not measure the band itself; it stays empty until the next chunk needs it.
  EXPECT_FALSE(r.band());
  // Speech from the take's start: the band comes from its first 8 s.
  MemoryTake take(test::tones(480000));
  // The take must reach back to its first sample although writing goes on at 240000, because the
  // band is measured from the start.
  ASSERT_TRUE(r.nextChunk(take, Mask(1000, true), {}, 480000));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "resumed at 5.0 s\nvoice band: 400 bins\n");
  // 8 s are 384000 samples, which give (384000 - 1920) / 960 + 1 = 399 frames. The single entry
  // shows that the band was measured once.
  EXPECT_EQ(network.bandFrames, (std::vector<int64_t>{399}));
}

}  // namespace
}  // namespace nrv::voice
