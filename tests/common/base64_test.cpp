/*
 * Checks base64 and unbase64 against fixed pairs in both directions, then checks that malformed
 * text decodes to an empty optional.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace nrv {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64, KnownTextsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64(bytesOf(plain)), encoded) << plain;
    EXPECT_EQ(unbase64(encoded), bytesOf(plain)) << encoded;
  }
}

TEST(Base64, RejectsWhatIsNotBase64) {
  // Padding must be complete and come last, a line break is refused even between whole groups, and
  // '-' does not stand in for '+'.
  for (const char* text : {"Zg=", "Zg=\n", "Z===", "Zm9v\nYmFy", "Zm-v", "=Zg="}) {
    EXPECT_FALSE(unbase64(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace nrv
