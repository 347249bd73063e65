/*
 * Compares the output of serialize byte for byte, so a change in key order, escaping or number
 * format fails here. Further cases cover numbers JSON cannot express: one NaN or infinity, even
 * deep inside nested values, leaves the result empty instead of giving partial text. The indented
 * form from serializePretty is fixed by one small nested example.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nrv::json {
namespace {

TEST(JsonWriter, ByteExactTable) {
  struct Case {
    Value value;
    std::string text;
  };
  // In the "bad" case \xFF and \xC3 each become their own U+FFFD. A float prints with the digits
  // of its double value, so 0.1f gives 0.10000000149011612 while the double 0.1 stays 0.1.
  const Case cases[] = {
      {Object{}, "{}"},
      {Array{}, "[]"},
      {Object{{"event", "ready"}}, R"({"event":"ready"})"},
      // Sorted by character codes: capitals before lower case, shorter prefix first.
      {Object{{"modelSeconds", 1}, {"modelBusySeconds", 2}, {"event", "x"}, {"chainFraction", 0.5}, {"Z", true}},
       R"({"Z":true,"chainFraction":0.5,"event":"x","modelBusySeconds":2,"modelSeconds":1})"},
      {Object{{"b", Object{{"y", 1}, {"x", Object{{"q", nullptr}, {"p", false}}}}}, {"a", Array{3, "s"}}},
       R"({"a":[3,"s"],"b":{"x":{"p":false,"q":null},"y":1}})"},
      {Value("a/b\\c\"d"), R"("a\/b\\c\"d")"},
      {Value("\n\r\t\b\f\x01\x1f"), R"("\n\r\t\b\f\u0001\u001f")"},
      {Value("h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x8E\xA4"), "\"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x8E\xA4\""},
      {Value("bad \xFF\xC3 end"), "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
      {Array{1, 1.0, 12.0, 0.1, -0.5, 1e21, 1.5e-7, 123456789012345678LL, -0.0},
       "[1,1,12,0.1,-0.5,1e+21,1.5e-07,123456789012345678,-0]"},
      {Value(std::vector<double>{0.25, 4.02, 1.0 / 3.0}), "[0.25,4.02,0.3333333333333333]"},
      {Value(static_cast<float>(0.1f)), "0.10000000149011612"},
      {Array{Value::unsignedInteger(std::numeric_limits<uint64_t>::max()), Value::unsignedInteger(7),
             std::numeric_limits<long long>::min()},
       "[18446744073709551615,7,-9223372036854775808]"},
  };
  for (const auto& c : cases) {
    auto s = serialize(c.value);
    // Ends the test on an empty result, because the next line dereferences it.
    ASSERT_TRUE(s.has_value()) << c.text;
    EXPECT_EQ(*s, c.text);
  }
}

TEST(JsonWriter, OnlyIntegersBeyondInt64AreHeldUnsigned) {
  EXPECT_EQ(*Value::unsignedInteger(7).asInt(), 7);
  EXPECT_EQ(Value::unsignedInteger(7).asLargeUnsigned(), nullptr);
  // 2^63 is one more than the largest int64_t, so it is the smallest value that needs the unsigned
  // form.
  EXPECT_EQ(*Value::unsignedInteger(uint64_t{1} << 63).asLargeUnsigned(), uint64_t{1} << 63);
}

TEST(JsonWriter, NonFiniteNumberAnywhereFailsTheWholeLine) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(serialize(Object{{"event", "x"}, {"v", nan}}));
  EXPECT_FALSE(serialize(Object{{"a", Object{{"b", Array{1, -inf}}}}}));
  EXPECT_FALSE(serialize(Value(std::vector<double>{1.0, inf})));
  // The largest finite double still serialises: size alone is no reason to refuse a number.
  EXPECT_TRUE(serialize(Object{{"v", std::numeric_limits<double>::max()}}));
}

TEST(JsonWriter, PrettyFormHasOneMemberPerLine) {
  EXPECT_EQ(*serializePretty(Object{{"b", Array{1}}, {"a", Object{}}}), "{\n  \"a\" : {},\n  \"b\" : [\n    1\n  ]\n}");
}

}  // namespace
}  // namespace nrv::json
