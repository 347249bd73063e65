// Safetensors files: the weights format of the restoration network.
//
// A file is an 8-byte little-endian header length, a JSON header naming every
// array with its element type, shape and byte range ("data_offsets", relative
// to the end of the header), then the data. Reading checks the whole layout
// against the file before any data is read: every malformed file gives a
// std::runtime_error whose description names the file and the problem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "nrv_voice/compute/array.h"

namespace nrv::voice::compute {

// All arrays of the file by name. Element types F16, BF16, F32, BOOL, U8, I8,
// U16, I16, U32, I32, U64 and I64 are read; others are refused.
std::map<std::string, Array> loadSafetensors(const std::filesystem::path& path);

// Writes the arrays (keys sorted, data in key order, header padded with
// spaces to a multiple of 8 bytes). Throws std::runtime_error on failure.
void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays);

// One array of a file's layout: `offset` counts from the start of the file.
struct TensorRecord {
  std::string name;
  Dtype dtype = Dtype::float32;
  Shape shape;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Reads and checks the header of a file of `fileSize` bytes. `read(offset,
// count, into)` reads exactly `count` bytes at `offset`; it is only asked for
// bytes inside the file. Throws std::runtime_error naming the problem (without
// the file name).
std::vector<TensorRecord> readSafetensorsLayout(const std::function<void(uint64_t, size_t, void*)>& read,
                                                uint64_t fileSize);

}  // namespace nrv::voice::compute
