/*
 * Checks that arrays survive a save and load bit for bit, that a hand-built bfloat16 file reads
 * correctly, and that damaged files are refused with a telling message. The round trip writes with
 * saveSafetensors and compares shape, dtype and raw bytes after loadSafetensors. The other file
 * images are put together in memory, mostly by fileBytes, and written into a temporary directory
 * before loading. The error table holds the loader to a std::runtime_error whose text carries both
 * the path and the specific fault.
 */
#include "nrv_voice/compute/safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "tests/test_support.h"

namespace nrv::voice::compute {
namespace {

// The file starts with the header length as eight little-endian bytes, built by shifts so host
// byte order plays no part: a 300-byte header (0x012C) gives 0x2C, 0x01 and six zeros. The payload
// is filler for tests that need only its size.
std::string fileBytes(const std::string& header, size_t dataBytes) {
  std::string out(8, '\0');
  const uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + header + std::string(dataBytes, '\x01');
}

TEST(Safetensors, SavedArraysLoadBackExactly) {
  nrv::test::TempDir dir;
  const auto path = dir.path() / "w.safetensors";
  std::map<std::string, Array> arrays;
  // 65504 is the largest finite float16 and 1e-7 falls in its subnormal range. Rounding happens
  // here, before saving, so the later byte comparison can still be exact.
  arrays["a.half"] = fromValues(std::vector<float>{1.5f, -2.25f, 3.0f, 65504.0f, 1e-7f, 0.0f}, {2, 3}, Dtype::float16);
  arrays["b.float"] = fromValues(std::vector<float>{0.1f, 0.2f}, {2});
  arrays["c.int"] = astype(fromValues(std::vector<float>{-7, 9, 11}, {3, 1, 1, 1, 1}), Dtype::int32);
  // No elements means nbytes() is 0 and memcmp compares nothing; shape and dtype carry the check
  // for this array.
  arrays["d.empty"] = zeros({0, 4}, Dtype::uint8);
  saveSafetensors(path, arrays);
  const std::string bytes = nrv::test::readFile(path);
  uint64_t headerLength = 0;
  std::memcpy(&headerLength, bytes.data(), 8);
  // The data begins at 8 + headerLength, so a multiple of 8 keeps its start 8-byte aligned within
  // the file.
  EXPECT_EQ(headerLength % 8, 0u);

  const auto loaded = loadSafetensors(path);
  ASSERT_EQ(loaded.size(), arrays.size());
  for (const auto& [name, a] : arrays) {
    const Array& b = loaded.at(name);
    EXPECT_EQ(b.shape(), a.shape()) << name;
    EXPECT_EQ(b.dtype(), a.dtype()) << name;
    EXPECT_EQ(std::memcmp(a.bytes(), b.bytes(), a.nbytes()), 0) << name;
  }
}

TEST(Safetensors, ReadsBfloat16AndSkipsMetadata) {
  nrv::test::TempDir dir;
  const auto path = dir.path() / "bf.safetensors";
  std::string data = fileBytes(
      R"({"__metadata__":{"format":"pt"},"x":{"dtype":"BF16","shape":[2],"data_offsets":[0,4]}})", 0);
  // The explicit length is needed because the literal holds a zero byte; without it the string
  // would end after two bytes.
  data += std::string("\x80\x3f\x00\xc0", 4);  // 1.0, -2.0
  nrv::test::writeFile(path, data);
  const auto loaded = loadSafetensors(path);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(toFloats(loaded.at("x")), (std::vector<float>{1.0f, -2.0f}));
}

TEST(Safetensors, MalformedFilesNameTheProblem) {
  const std::string one = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  std::string lengthOnly(8, '\0');
  lengthOnly[0] = static_cast<char>(200);
  // Payload sizes mostly fit the offsets, so the named fault is the one met. Eight 0xff bytes make
  // a length of 2^64 - 1, where adding 8 wraps to 7, and 4294967296 squared is 2^64, which wraps
  // to 0; both need checks that don't trust the wrapped result.
  const std::vector<Case> cases = {
      {"short file", "abc", "too short"},
      {"header length beyond the file", lengthOnly + "{}", "reaches beyond the end of the file"},
      {"huge header length", std::string(8, '\xff') + "{}", "reaches beyond the end of the file"},
      {"header not JSON", fileBytes("{\"x\": [1,", 0), "not JSON"},
      {"header not an object", fileBytes("[1,2]", 0), "not a JSON object"},
      {"entry not an object", fileBytes(R"({"x":3})", 0), "not an object"},
      {"unknown dtype", fileBytes(R"({"x":{"dtype":"F8","shape":[2],"data_offsets":[0,2]}})", 2), "unknown dtype \"F8\""},
      {"missing dtype", fileBytes(R"({"x":{"shape":[2],"data_offsets":[0,8]}})", 8), "no dtype"},
      {"negative axis", fileBytes(R"({"x":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "non-negative integer"},
      {"fractional axis", fileBytes(R"({"x":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", 8), "non-negative integer"},
      {"six axes", fileBytes(R"({"x":{"dtype":"U8","shape":[1,1,1,1,1,1],"data_offsets":[0,1]}})", 1), "6 axes"},
      {"offsets outside the data", fileBytes(one, 4), "outside the data (4 bytes)"},
      {"offsets reversed", fileBytes(R"({"x":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8), "outside the data"},
      {"offsets not a pair", fileBytes(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0]}})", 8), "not a pair"},
      {"shape and size disagree", fileBytes(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "need 12 bytes but the data offsets hold 8"},
      {"shape overflows", fileBytes(R"({"x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8),
       "need more bytes"},
      {"overlapping arrays",
       fileBytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8),
       "\"a\" and \"b\" overlap"},
  };
  nrv::test::TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir.path() / "bad.safetensors";
    nrv::test::writeFile(path, c.bytes);
    try {
      loadSafetensors(path);
      // Reached only when the load returns normally, so a file accepted by mistake fails under its
      // case name.
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("cannot load " + path.string() + ": "), std::string::npos) << c.what << ": " << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    }
  }
  EXPECT_THROW(loadSafetensors(dir.path() / "missing.safetensors"), std::runtime_error);
  // A directory exists but can't be read as a file, so it must throw just as a missing path does.
  EXPECT_THROW(loadSafetensors(dir.path()), std::runtime_error);
}

}  // namespace
}  // namespace nrv::voice::compute
