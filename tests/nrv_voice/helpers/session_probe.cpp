// Runs one restore session in file mode in a process of its own, so tests can
// kill it anywhere and start it again on the same files.
//
//   session_probe <take.f32> <restored.f32> <classes>
//
// The network is a deterministic stand-in that takes 80 ms a piece, like a
// small real network; the speech rows come from the classes file. Exits 0 once the take is restored to its end, 1 on an error.
#include <chrono>
#include <cstdio>
#include <thread>

#include "nrv_voice/session.h"
#include "tests/nrv_voice/restore/restorer_fixtures.h"
#include "tests/nrv_voice/session_fixtures.h"

using namespace nrv::voice;

namespace {

class SlowNetwork final : public PieceNetwork {
 public:
  compute::Array forward(const compute::Array& spectrum, int64_t band, bool estimate) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    return inner_.forward(spectrum, band, estimate);
  }
  int64_t estimateBand(const compute::Array& spectrum) override { return inner_.estimateBand(spectrum); }

 private:
  testing::StandInNetwork inner_{0.5f};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: session_probe <take> <restored> <classes>\n");
    return 2;
  }
  try {
    SlowNetwork network;
    FileTake take(argv[1]);
    SessionEnvironment env;
    auto log = std::make_shared<testing::RecordingAnalyzer::Log>();
    env.makeClassifier = [log] { return testing::recordingClassifier(log, false); };
    env.loadFloat32 = [](const std::filesystem::path&) -> std::shared_ptr<PieceNetwork> { return nullptr; };
    RestoreSession session(
        take, [] { return true; }, [] { return false; }, network, "model", argv[2], "out.wav",
        std::filesystem::path(argv[3]), {}, env);
    session.restore();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
