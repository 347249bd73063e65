/*
 * Table tests for the command-line helpers: splitting arguments into options and flags, reading an
 * integer with a fallback, and turning an option into a path. The later helpers work on the map
 * that the splitting yields, so the tests hand them such maps directly.
 */
#include "nrv_voice/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "nrv_voice/voice_error.h"

namespace nrv::voice {
namespace {

TEST(ParseOptions, TableOfArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    Options options;
    Flags flags;
  };
  // An argument takes the next one as its value unless that begins with "--"; a single dash, as in
  // "-5", does not prevent it. Otherwise it becomes a flag. The first two characters are dropped
  // unchecked, so "abc" gives the flag "c" and "ab" an empty one.
  const Case cases[] = {
      {{}, {}, {}},
      {{"--input", "a.f32", "--output", "b.m4a"}, {{"input", "a.f32"}, {"output", "b.m4a"}}, {}},
      {{"--input", "a", "--input", "b"}, {{"input", "b"}}, {}},
      {{"--no-skip"}, {}, {"no-skip"}},
      {{"--output"}, {}, {"output"}},
      {{"--input", "--output", "x"}, {{"output", "x"}}, {"input"}},
      {{"--seconds", "-5"}, {{"seconds", "-5"}}, {}},
      {{"abc"}, {}, {"c"}},
      {{"ab"}, {}, {""}},
      {{"x", "--k", "v", "--f"}, {{"k", "v"}}, {"", "f"}},
      {{"--k", "--"}, {}, {"k", ""}},
      {{"--k", ""}, {{"k", ""}}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseOptions(c.args);
    EXPECT_EQ(parsed.options, c.options);
    EXPECT_EQ(parsed.flags, c.flags);
  }
}

TEST(IntOption, TableOfValues) {
  struct Case {
    const char* value;  // nullptr: key absent
    int64_t expected;
  };
  // The whole text must be a number that fits in int64_t. One sign is allowed, but spaces,
  // trailing letters and a decimal point lead to the fallback 4.
  const Case cases[] = {
      {nullptr, 4},
      {"07", 7},
      {"+12", 12},
      {"-3", -3},
      {"0", 0},
      {"12a", 4},
      {"", 4},
      {"+", 4},
      {"-", 4},
      {" 5", 4},
      {"5 ", 4},
      {"+-5", 4},
      {"99999999999999999999", 4},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 4},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 4},
      {"1.5", 4},
  };
  for (const auto& c : cases) {
    Options o;
    // A null value leaves the key out, whereas "" is stored and must lead to the same fallback.
    if (c.value) o["seconds"] = c.value;
    EXPECT_EQ(intOption("seconds", o, 4), c.expected) << (c.value ? c.value : "(absent)");
  }
}

TEST(RequiredPath, MissingKeyRaisesInvalidCommand) {
  try {
    requiredPath("output", {});
    FAIL();
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::invalidCommand);
    EXPECT_EQ(e.message(), "Missing --output.");
  }
  EXPECT_FALSE(optionalPath("output", {}).has_value());
}

TEST(RequiredPath, ExpandsTildeAndResolvesRelativePaths) {
  // This changes the environment of the whole test process, so tests that run later in it see this
  // home directory too.
  setenv("HOME", "/home/someone", 1);
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(requiredPath("k", {{"k", "~/takes/a.f32"}}), "/home/someone/takes/a.f32");
  EXPECT_EQ(requiredPath("k", {{"k", "~"}}), "/home/someone");
  EXPECT_EQ(requiredPath("k", {{"k", "/abs/a.f32"}}), "/abs/a.f32");
  EXPECT_EQ(requiredPath("k", {{"k", "rel/a.f32"}}), cwd / "rel/a.f32");
  EXPECT_EQ(requiredPath("k", {{"k", "a~b"}}), cwd / "a~b");
  // A name after the tilde selects that user's home directory instead of HOME, so this line
  // expects root's to be /root.
  EXPECT_EQ(*optionalPath("k", {{"k", "~root/x"}}), "/root/x");
  // An empty value is given, not absent.
  EXPECT_EQ(requiredPath("k", {{"k", ""}}), cwd);
}

}  // namespace
}  // namespace nrv::voice
