// libFuzzer target for the resume path: the bytes are a state file
// ("<restored>.json") that resumeRestoredTake reads beside a restored take,
// for a restorer of each piece scheme (the restore session's and the check
// command's). The restored file is as long as the state says, a bit longer or
// a sample shorter, picked by the input's length. Whatever the bytes, the
// restored file ends up cut to 4 · written() bytes, and a restorer that took
// the state goes on restoring a 10 s take (speech from 2 s to 8 s, a stand-in
// network) chunk by chunk without reading or writing outside its buffers:
// every chunk moves `written` on by its length, up to the take's end. (The
// samples themselves may be anything: a tail of absurd but finite values is
// taken as it stands.) Built and run by .ci/run with clang; run it with
// -close_fd_mask=2, the resumed line and the band line go to standard error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nrv_voice/compute/array.h"
#include "nrv_voice/restore/restore_state.h"
#include "nrv_voice/restore/restorer.h"
#include "nrv_voice/voice_error.h"
#include "tests/nrv_voice/restore/restorer_fixtures.h"

namespace {

using namespace nrv::voice;

constexpr int64_t kTakeSamples = 480000;
constexpr int kChunks = 3;

int memoryFile(const char* name, const void* data, size_t size) {
  const int fd = memfd_create(name, 0);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  compute::setThreadCount(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ModelSTFT stft;
  static const MemoryTake take(nrv::test::tones(kTakeSamples));
  static const Mask gate = nrv::test::gateOf(kTakeSamples / 480, {{200, 800}});

  const int stateFd = memoryFile("state", data, size);
  const std::string statePath = "/proc/self/fd/" + std::to_string(stateFd);
  const std::optional<RestoreState> state =
      decodeRestoreState(std::string_view(reinterpret_cast<const char*>(data), size));
  // Equal, 6 bytes longer (the process stopped after appending), or a
  // sample short of what the state describes.
  int64_t restoredBytes = 4000;
  if (state && state->written >= 0 && state->written <= kTakeSamples) {
    restoredBytes = 4 * state->written + (size % 3 == 1 ? 6 : size % 3 == 2 ? -4 : 0);
  }
  const std::vector<uint8_t> restoredBytesData(static_cast<size_t>(std::max<int64_t>(restoredBytes, 0)), 0);

  for (const PieceScheme& scheme : {PieceScheme::core(175, 12), PieceScheme::crossfade(192000, 24000)}) {
    nrv::test::StandInNetwork network;
    Restorer restorer(network, stft, scheme, BandMode::once);
    const int restoredFd = memoryFile("restored", restoredBytesData.data(), restoredBytesData.size());
    const bool resumed = resumeRestoredTake(restorer, restoredFd, statePath);
    if (lseek(restoredFd, 0, SEEK_END) != 4 * restorer.written() || lseek(restoredFd, 0, SEEK_CUR) != 4 * restorer.written()) {
      __builtin_trap();
    }
    close(restoredFd);
    if (!resumed) continue;
    if (restorer.written() != state->written) __builtin_trap();

    for (int i = 0; i < kChunks; ++i) {
      const int64_t before = restorer.written();
      std::optional<std::vector<float>> chunk;
      try {
        chunk = restorer.nextChunk(take, gate, {}, kTakeSamples);
      } catch (const VoiceError& error) {
        // A running span that is not in the plan.
        if (error.code() != VoiceErrorCode::failed) __builtin_trap();
        break;
      }
      if (!chunk) break;
      if (chunk->empty() || restorer.written() != before + static_cast<int64_t>(chunk->size()) ||
          restorer.written() > kTakeSamples) {
        __builtin_trap();
      }
    }
  }
  close(stateFd);
  return 0;
}
