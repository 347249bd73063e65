// libFuzzer target for the safetensors layout check: whatever the bytes, the
// reader either returns records inside the file or throws std::runtime_error;
// it never reads outside the input. Built and run by .ci/run with clang.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "nrv_voice/compute/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [&](uint64_t offset, size_t count, void* into) {
    if (offset > size || count > size - offset) __builtin_trap();
    std::memcpy(into, data + offset, count);
  };
  try {
    for (const auto& record : nrv::voice::compute::readSafetensorsLayout(read, size)) {
      int64_t elements = 1;
      for (int64_t n : record.shape) elements *= n;
      if (static_cast<uint64_t>(elements) * nrv::voice::compute::sizeOf(record.dtype) != record.size) __builtin_trap();
      std::vector<uint8_t> bytes(static_cast<size_t>(record.size));
      read(record.offset, bytes.size(), bytes.data());
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
