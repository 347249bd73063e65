// Runs one restore session in file mode in a process of its own, so tests can
// kill it anywhere and start it again on the same files.
//
//   session_probe <take.f32> <restored.f32> <classes> <weights.safetensors>
//
// The network is loaded from the weights file; the speech rows come from the
// classes file (the classifier is a stand-in that finds nothing). Exits 0 once
// the take is restored to its end, 1 on an error.
#include <cstdio>

#include "nrv_voice/restore/tf_restormer.h"
#include "nrv_voice/session.h"
#include "tests/nrv_voice/session_fixtures.h"

using namespace nrv::voice;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: session_probe <take> <restored> <classes> <weights>\n");
    return 2;
  }
  try {
    TFRestormer model(argv[4], compute::Dtype::float16);
    TFRestormerNetwork network(model);
    FileTake take(argv[1]);
    SessionEnvironment env;
    auto log = std::make_shared<nrv::test::RecordingAnalyzer::Log>();
    env.makeClassifier = [log] { return nrv::test::recordingClassifier(log, false); };
    RestoreSession session(
        take, [] { return true; }, [] { return false; }, network,
        SessionPaths{.model = argv[4], .restored = argv[2], .output = "out.wav", .classes = argv[3]}, {}, env);
    session.restore();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
