// libFuzzer target for the classes file: the bytes are the file, read by
// readClassRows, and the rows it gives make the speech gate and the pause
// pad the way the restore session makes them. A file either reads or throws
// std::runtime_error; the gates always have the asked length, and their runs
// cover them exactly. Built and run by .ci/run with clang.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "nrv_voice/dsp/speech_classifier.h"
#include "nrv_voice/dsp/speech_gate.h"

namespace {

using nrv::voice::GateRow;
using nrv::voice::Mask;

void checkRuns(const Mask& mask) {
  int64_t at = 0;
  for (const nrv::voice::Run& run : nrv::voice::runs(mask)) {
    if (run.start != at || run.end <= run.start || mask[static_cast<size_t>(run.start)] != run.value) __builtin_trap();
    at = run.end;
  }
  if (at != static_cast<int64_t>(mask.size())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file lives in memory; the reader opens it by its /proc name.
  const int fd = memfd_create("classes", 0);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  std::vector<GateRow> rows;
  try {
    rows = nrv::voice::readClassRows("/proc/self/fd/" + std::to_string(fd));
  } catch (const std::runtime_error&) {
  }
  close(fd);

  // A take as long as the rows reach, within a minute of frames, so marking
  // stays cheap; rows far outside it must simply mark nothing.
  double reach = 0;
  for (const GateRow& row : rows) {
    if (std::isfinite(row.start + row.dur)) reach = std::max(reach, row.start + row.dur);
  }
  const int64_t frames = static_cast<int64_t>(std::min(reach * 100 + 1, 6000.0));
  for (const Mask& mask : {nrv::voice::speechGate(rows, frames), nrv::voice::padGate(rows, frames, 30)}) {
    if (static_cast<int64_t>(mask.size()) != frames) __builtin_trap();
    checkRuns(mask);
  }
  return 0;
}
