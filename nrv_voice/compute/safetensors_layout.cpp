// The safetensors header: parsing and checking. Kept free of the engine's
// kernels so the fuzzer builds it alone.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "nrv_voice/compute/safetensors.h"

namespace nrv::voice::compute {

namespace {

// Being noreturn, it lets the code after each check rely on the checked condition.
[[noreturn]] void bad(const std::string& problem) { throw std::runtime_error(problem); }

// Matches the exact, case-sensitive name; dtype is left untouched when the result is false.
bool parseDtype(const std::string& name, Dtype& dtype) {
  static const std::pair<const char*, Dtype> kTypes[] = {
      {"BOOL", Dtype::boolean}, {"U8", Dtype::uint8},   {"I8", Dtype::int8},         {"U16", Dtype::uint16},
      {"I16", Dtype::int16},    {"U32", Dtype::uint32}, {"I32", Dtype::int32},       {"U64", Dtype::uint64},
      {"I64", Dtype::int64},    {"F16", Dtype::float16}, {"BF16", Dtype::bfloat16}, {"F32", Dtype::float32},
  };
  for (const auto& [text, type] : kTypes) {
    if (name == text) {
      dtype = type;
      return true;
    }
  }
  return false;
}

}  // namespace

// Works in three passes: bound and parse the header, check each entry against the data size, then
// compare the byte ranges of all arrays. Records are returned only if everything passes, so a
// caller can allocate and read from them without repeating the checks.
std::vector<TensorRecord> readSafetensorsLayout(const std::function<void(uint64_t, size_t, void*)>& read,
                                                uint64_t fileSize) {
  // Must come first: fileSize - 8 below would wrap around for a shorter file.
  if (fileSize < 8) bad("the file is too short for a safetensors header (" + std::to_string(fileSize) + " bytes)");
  unsigned char lengthBytes[8];
  read(0, 8, lengthBytes);
  uint64_t headerLength = 0;
  // Starts at the last byte, the most significant one, so the result does not depend on the
  // machine's byte order.
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | lengthBytes[i];
  // Compared by subtraction because headerLength + 8 could wrap: a length of 2^64 - 4 would become
  // 4 and pass. The check also bounds the allocation of the text by the file's size.
  if (headerLength > fileSize - 8) {
    bad("the header length " + std::to_string(headerLength) + " reaches beyond the end of the file (" +
        std::to_string(fileSize) + " bytes)");
  }
  std::string text(static_cast<size_t>(headerLength), '\0');
  if (headerLength > 0) read(8, text.size(), text.data());
  const uint64_t dataStart = 8 + headerLength;
  const uint64_t dataSize = fileSize - dataStart;

  nlohmann::json header;
  try {
    header = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The JSON library's exceptions do not derive from std::runtime_error, the type promised to
    // callers and caught by loadSafetensors.
    bad(std::string("the header is not JSON (") + e.what() + ")");
  }
  if (!header.is_object()) bad("the header is not a JSON object");

  std::vector<TensorRecord> records;
  for (const auto& [name, entry] : header.items()) {
    // This key holds no array, so it yields no record.
    if (name == "__metadata__") continue;
    const std::string where = "array \"" + name + "\": ";
    if (!entry.is_object()) bad(where + "its entry is not an object");
    TensorRecord record;
    record.name = name;
    const auto dtype = entry.find("dtype");
    if (dtype == entry.end() || !dtype->is_string()) bad(where + "no dtype");
    if (!parseDtype(dtype->get<std::string>(), record.dtype)) {
      bad(where + "unknown dtype \"" + dtype->get<std::string>() + "\"");
    }
    const auto shape = entry.find("shape");
    if (shape == entry.end() || !shape->is_array()) bad(where + "no shape list");
    if (shape->size() > static_cast<size_t>(kMaxAxes)) {
      bad(where + "the shape has " + std::to_string(shape->size()) + " axes (at most 5 are supported)");
    }
    // Starting from the element size gives a shape without axes one element. F32 with shape [2, 3]
    // goes 4, 8, 24.
    uint64_t bytes = sizeOf(record.dtype);
    bool overflow = false;
    for (const auto& length : *shape) {
      // The parser stores non-negative integers as unsigned, so -1 and 2.0 are both refused here.
      if (!length.is_number_unsigned()) bad(where + "the shape holds something other than a non-negative integer");
      const uint64_t n = length.get<uint64_t>();
      // Keeps the cast to the signed axis type below from changing the value.
      if (n > static_cast<uint64_t>(INT64_MAX)) bad(where + "an axis length is too large");
      record.shape.push_back(static_cast<int64_t>(n));
      // The flag stays set once a product overflows, since a wrapped value could otherwise match
      // the offsets by chance.
      overflow = overflow || __builtin_mul_overflow(bytes, n, &bytes);
    }
    const auto offsets = entry.find("data_offsets");
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned()) {
      bad(where + "data_offsets is not a pair of non-negative integers");
    }
    const uint64_t begin = (*offsets)[0].get<uint64_t>(), end = (*offsets)[1].get<uint64_t>();
    // With begin <= end <= dataSize, neither end - begin nor dataStart + begin can wrap, and the
    // range ends inside the file.
    if (begin > end || end > dataSize) {
      bad(where + "the data offsets " + std::to_string(begin) + ".." + std::to_string(end) +
          " lie outside the data (" + std::to_string(dataSize) + " bytes)");
    }
    // Equality is required, not just enough room: the loader reads record.size bytes into an array
    // allocated from the shape. For F32 [2, 3], offsets 0..24 pass and 0..28 do not.
    if (overflow || bytes != end - begin) {
      bad(where + "the shape and element type need " + (overflow ? std::string("more") : std::to_string(bytes)) +
          " bytes but the data offsets hold " + std::to_string(end - begin));
    }
    // Header offsets count from the end of the header; records count from the start of the file.
    record.offset = dataStart + begin;
    record.size = end - begin;
    records.push_back(std::move(record));
  }

  // Byte ranges of different arrays must not share a byte.
  std::vector<const TensorRecord*> byOffset;
  // Empty arrays hold no bytes and cannot overlap anything. The pointers stay valid because
  // records no longer grows.
  for (const TensorRecord& r : records) {
    if (r.size > 0) byOffset.push_back(&r);
  }
  std::sort(byOffset.begin(), byOffset.end(),
            [](const TensorRecord* a, const TensorRecord* b) { return a->offset < b->offset; });
  // Once sorted, comparing neighbours is enough: if each range ends by the start of the next, all
  // are disjoint. Ranges 0..24 and 16..32 fail as 16 < 24, while 0..24 and 24..32 pass; gaps are
  // accepted.
  for (size_t i = 1; i < byOffset.size(); ++i) {
    if (byOffset[i]->offset < byOffset[i - 1]->offset + byOffset[i - 1]->size) {
      bad("the data of arrays \"" + byOffset[i - 1]->name + "\" and \"" + byOffset[i]->name + "\" overlap");
    }
  }
  return records;
}

}  // namespace nrv::voice::compute
