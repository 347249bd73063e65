#include "nrv_voice/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/restore_state.h"
#include "nrv_voice/restore/test_weights.h"
#include "nrv_voice/restore/tf_restormer.h"
#include "nrv_voice/voice_error.h"
#include "tests/json_lines.h"
#include "tests/nrv_voice/restore/restorer_fixtures.h"
#include "tests/nrv_voice/session_fixtures.h"
#include "tests/nrv_voice/test_networks.h"
#include "tests/test_support.h"

extern char** environ;

namespace nrv::voice {
namespace {

using test::RecordingAnalyzer;
using test::StandInNetwork;
using test::voiceLike;

// The integer division drops a trailing partial sample. Copying the bytes avoids reading floats
// through a char buffer that may not be aligned for them.
std::vector<float> readRaw(const std::filesystem::path& file) {
  const std::string bytes = nrv::test::readFile(file);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Everything written to descriptor 1 while it lives.
class CapturedStdout {
 public:
  // Flushing first keeps text that was already buffered out of the capture file. The redirection
  // works on the descriptor itself, so it also catches output written without stdio.
  explicit CapturedStdout(const std::filesystem::path& file) : file_(file) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~CapturedStdout() { restore(); }
  // May be called more than once: the first call puts descriptor 1 back and sets saved_ to -1, and
  // later calls, the destructor's included, return at once.
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  // Ends the capture before reading, so whatever is printed afterwards reaches the real standard
  // output.
  std::vector<nlohmann::json> events() {
    restore();
    return test::jsonLines(nrv::test::readFile(file_));
  }

 private:
  std::filesystem::path file_;
  // -1 means there is no saved descriptor to put back.
  int saved_ = -1;
};

// The order of the members matters: dir comes first because the paths are built from it, and it is
// therefore also destroyed last, after everything that names files inside it.
struct Fixture {
  nrv::test::TempDir dir;
  std::filesystem::path takeFile = dir / "take.f32";
  std::filesystem::path restored = dir / "take.restored.f32";
  std::filesystem::path classes = dir / "take.classes";
  // Shared with each analyzer, so the log can be read whatever the lifetime of the session that
  // fed it.
  std::shared_ptr<RecordingAnalyzer::Log> log = std::make_shared<RecordingAnalyzer::Log>();
  StandInNetwork network{0.5f};

  // The parameter hides the member of the same name. A test that wants its classes file used has
  // to pass f.classes; without it the speech rows come from the analyzer.
  SessionPaths paths(std::optional<std::filesystem::path> classes = std::nullopt) const {
    return {.model = dir / "model.safetensors", .restored = restored, .output = dir / "out.wav", .classes = classes};
  }

  SessionEnvironment environment(bool speech = true) {
    SessionEnvironment env;
    // The lambda holds its own copy of the shared pointer, so the environment does not depend on
    // the fixture for the log.
    env.makeClassifier = [log = log, speech] { return test::recordingClassifier(log, speech); };
    // Reports 2^40 bytes (1 TiB) free, so that only the test that replaces this callback meets a
    // low disk.
    env.capacity = [](const std::filesystem::path&) { return std::optional<int64_t>(int64_t{1} << 40); };
    env.loadFloat32 = [](const std::filesystem::path&) -> std::shared_ptr<PieceNetwork> {
      return std::make_shared<StandInNetwork>();
    };
    return env;
  }
};

// File mode: finished from the start, never aborted.
std::unique_ptr<RestoreSession> fileSession(Fixture& f, FileTake& take, SessionFlags flags,
                                            std::optional<std::filesystem::path> classes,
                                            SessionEnvironment env) {
  // The take and the fixture's network are passed in from outside, so callers keep both alive for
  // as long as the session.
  return std::make_unique<RestoreSession>(
      take, [] { return true; }, [] { return false; }, f.network, f.paths(classes), flags, std::move(env));
}

TEST(RestoreSession, FileModeRestoresTheWholeTakeAndFeedsTheClassifierInBoundedBuffers) {
  Fixture f;
  // This is 25 whole seconds of 48 000 samples and 34 567 more, so the feed has to end on a short
  // buffer.
  const int64_t n = 1'234'567;  // more than two classifier reads, not a whole buffer
  test::appendSamples(f.takeFile, voiceLike(n));
  test::writeClasses(f.classes, {{5.0, 9.0}, {20.0, 24.0}});
  FileTake take(f.takeFile);
  // The analyzer reports no speech at all here, so anything restored must come from the rows of
  // the classes file.
  auto session = fileSession(f, take, {}, f.classes, f.environment(false));
  CapturedStdout out(f.dir / "stdout");
  session->restore();
  out.restore();
  const auto events = out.events();

  EXPECT_EQ(session->restorer().written(), n);
  EXPECT_EQ(std::filesystem::file_size(f.restored), static_cast<uintmax_t>(4 * n));
  // The given rows, not the analyzer's (which found nothing), make the gate.
  EXPECT_GT(session->restorer().pieces(), 0);
  const std::vector<float> restored = readRaw(f.restored);
  EXPECT_EQ(restored[2 * 48000], 0.0f);  // before the first span (4.5 s)
  EXPECT_NE(restored[6 * 48000], 0.0f);  // inside it

  int64_t position = 0;
  // Each buffer has to start where the previous one ended. Together with the total checked after
  // the loop, this proves that every sample was fed once, without gap or overlap, in buffers of at
  // most one second.
  for (auto [length, at] : f.log->buffers) {
    EXPECT_LE(length, 48000);
    EXPECT_EQ(at, position);
    position += length;
  }
  EXPECT_EQ(position, n);
  EXPECT_EQ(f.log->completions, 1);

  // The first turn always reports; the turn that ends the loop does not.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["event"], "progress");
  EXPECT_EQ(events[0]["phase"], "restore");
  EXPECT_DOUBLE_EQ(events[0]["takeSeconds"].get<double>(), n / 48000.0);
  // The state on disk has to agree with the length of the restored file.
  EXPECT_EQ(nlohmann::json::parse(nrv::test::readFile(session->statePath()))["written"], n);
}

TEST(RestoreSession, GrowingTakeThenFinishRestoresEverySample) {
  Fixture f;
  const std::vector<float> all = voiceLike(9 * 48000 + 123);
  // Appending nothing still creates the file, so the take can be opened before its first sample
  // arrives.
  test::appendSamples(f.takeFile, {});
  FileTake take(f.takeFile);
  std::atomic<bool> finished = false;
  RestoreSession session(
      take, [&] { return finished.load(); }, [] { return false; }, f.network, f.paths(), {.gate = true, .stream = true},
      f.environment(true));
  std::thread writer([&] {
    // Blocks of 0.25 s, four times faster than real time, some cut mid-sample.
    for (size_t at = 0; at < all.size();) {
      // The take is 36 blocks of 12 000 samples and a last one of 123.
      const size_t count = std::min<size_t>(12000, all.size() - at);
      std::vector<float> block(all.begin() + at, all.begin() + at + count);
      std::ofstream o(f.takeFile, std::ios::binary | std::ios::app);
      const char* bytes = reinterpret_cast<const char*>(block.data());
      // Two bytes are half a sample. Flushing them separately lets the session see a file length
      // that is not a multiple of four, which it must not take for a whole sample.
      o.write(bytes, 2);
      o.flush();
      o.write(bytes + 2, static_cast<std::streamsize>(count * 4 - 2));
      o.close();
      at += count;
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // Set only once the last block is closed, so a session that sees it finds the complete take on
    // disk.
    finished = true;
  });
  CapturedStdout out(f.dir / "stdout");
  session.restore();
  out.restore();
  // The writer refers to locals of this test, so it has to end before they do.
  writer.join();
  const auto events = out.events();

  const int64_t m = static_cast<int64_t>(all.size());
  EXPECT_EQ(session.take().available(), m);
  EXPECT_GE(session.restorer().written(), m);
  const std::vector<float> restored = readRaw(f.restored);
  ASSERT_GE(restored.size(), all.size());
  // Speech everywhere and a stand-in that keeps the signal roughly: no gap.
  for (int64_t i = 48000; i < m - 48000; i += 4800) EXPECT_NE(restored[static_cast<size_t>(i)], 0.0f) << i;

  ASSERT_GE(events.size(), 2u);
  // Starts below zero so that the first event, at 0 seconds, passes the check that progress does
  // not go backwards.
  double last = -1;
  for (const auto& e : events) {
    EXPECT_EQ(e["phase"], "restore");
    EXPECT_GE(e["restoredSeconds"].get<double>(), last);
    last = e["restoredSeconds"].get<double>();
    EXPECT_LE(e["takeSeconds"].get<double>(), m / 48000.0);
  }
  EXPECT_EQ(events[0]["restoredSeconds"].get<double>(), 0.0);
}

// The stand-in network taking `ms` of wall-clock time a piece.
class SlowNetwork final : public PieceNetwork {
 public:
  explicit SlowNetwork(int ms) : ms_(ms) {}
  compute::Array forward(const compute::Array& spectrum, int64_t band, bool estimate) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
    return inner_.forward(spectrum, band, estimate);
  }
  int64_t estimateBand(const compute::Array& spectrum) override { return inner_.estimateBand(spectrum); }

 private:
  int ms_;
  StandInNetwork inner_;
};

TEST(RestoreSession, StreamModeKeepsTheNetworkBusyAtMostSixtyPercentWhileTheTakeGrows) {
  Fixture f;
  // The take grows 20 times faster than real time and a piece of 3.5 s takes
  // at least 150 ms: unpaced, the network would never rest.
  const std::vector<float> all = voiceLike(120 * 48000);
  test::appendSamples(f.takeFile, {});
  FileTake take(f.takeFile);
  SlowNetwork network(150);
  // These three cross the threads. `looping` tells the writer that the session has started,
  // `pieces` tells it when to stop, and `written` tells the session that the take is complete.
  std::atomic<bool> written = false;
  std::atomic<bool> looping = false;
  std::atomic<int64_t> pieces = 0;
  // Taken on the session's thread (the finished callback), where the counters
  // are stable. The callback is also asked right after a piece, before its
  // pause; only calls at the start of a turn (nothing written since the last
  // call) close whole cycles of piece and pause, so the share is measured
  // between two of those: from the first one after the first piece to the
  // last one before the recording stops.
  struct Mark {
    std::chrono::steady_clock::time_point at;
    double busy;
    int64_t pieces;
  };
  std::optional<Mark> first, last;
  // No written count equals -1, so the first call is not mistaken for the start of a turn that
  // wrote nothing.
  int64_t writtenBefore = -1;
  // Declared ahead of the callback, which reads it by reference. It is null until the session is
  // assigned below, so the callback may run only after that.
  std::unique_ptr<RestoreSession> session;
  auto finished = [&] {
    const Restorer& restorer = session->restorer();
    looping = true;
    pieces = restorer.pieces();
    // An unchanged count since the previous call means no piece was written in between, so any
    // pause that followed the last piece is already over.
    const bool turnStart = restorer.written() == writtenBefore;
    writtenBefore = restorer.written();
    // Returns before touching the marks, so the time after the recording stops, when pacing is no
    // longer expected, stays out of the measurement.
    if (written) return true;
    if (turnStart && restorer.pieces() > 0) {
      const Mark mark{std::chrono::steady_clock::now(), restorer.busySeconds(), restorer.pieces()};
      // The first mark is kept and the last one moves on with each later turn.
      if (!first) first = mark;
      last = mark;
    }
    return false;
  };
  session = std::make_unique<RestoreSession>(
      take, finished, [] { return false; }, network, f.paths(), SessionFlags{.stream = true}, f.environment(true));
  std::thread writer([&] {
    // The recording starts with the session's first turn, as it would live.
    while (!looping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The recording stops once a few pieces were paced.
    for (size_t at = 0; at < all.size() && pieces < 4; at += 12000) {
      test::appendSamples(f.takeFile, std::vector<float>(all.begin() + at, all.begin() + at + 12000));
      // A block is 0.25 s of sound and comes every 12.5 ms, which gives the factor of 20. The loop
      // needs no shorter last block, since the take is exactly 480 blocks long.
      std::this_thread::sleep_for(std::chrono::microseconds(12500));
    }
    written = true;
  });
  CapturedStdout out(f.dir / "stdout");
  session->restore();
  out.restore();
  writer.join();
  ASSERT_TRUE(first && last);
  // At least two whole cycles have to lie between the marks, or the share would say little about
  // pacing.
  EXPECT_GE(last->pieces - first->pieces, 2);
  // Busy time over wall-clock time between the marks. A piece of 150 ms needs a cycle of at least
  // 250 ms to stay within 0.6.
  const double busyShare =
      (last->busy - first->busy) / std::chrono::duration<double>(last->at - first->at).count();
  EXPECT_LE(busyShare, 0.6);
  EXPECT_GE(session->restorer().written(), session->take().available());
}

TEST(RestoreSession, AbortedBeforeTheFirstTurnRestoresNothing) {
  Fixture f;
  // Two seconds of voice are ready, so an empty result is due to the abort and not to missing
  // input.
  test::appendSamples(f.takeFile, voiceLike(96000));
  FileTake take(f.takeFile);
  RestoreSession session(
      take, [] { return false; }, [] { return true; }, f.network, f.paths(), {}, f.environment());
  try {
    session.restore();
    FAIL() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::aborted);
    EXPECT_EQ(e.message(), "The recording ended before the clear voice was made.");
  }
  // The restored file has been created but holds nothing, and its descriptor is closed again even
  // though restore() threw.
  EXPECT_EQ(std::filesystem::file_size(f.restored), 0u);
  EXPECT_TRUE(f.log->buffers.empty());
  EXPECT_EQ(session.restoredDescriptor(), -1);
}

TEST(RestoreSession, GateWithoutRowsWaitsUntilTheTakeIsFinished) {
  Fixture f;
  const int64_t n = 6 * 48000;
  // The whole take is on disk from the start, so what holds the session back is the lack of speech
  // rows and not a lack of samples.
  test::appendSamples(f.takeFile, voiceLike(n));
  FileTake take(f.takeFile);
  std::atomic<bool> finished = false;
  std::atomic<int64_t> sizeBeforeFinish = -1;
  RestoreSession session(
      take, [&] { return finished.load(); }, [] { return false; }, f.network, f.paths(), {.stream = true},
      f.environment(false));
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The size has to be read before the flag is set; afterwards the session is free to write.
    sizeBeforeFinish = static_cast<int64_t>(std::filesystem::file_size(f.restored));
    finished = true;
  });
  CapturedStdout out(f.dir / "stdout");
  session.restore();
  out.restore();
  finisher.join();
  EXPECT_EQ(sizeBeforeFinish.load(), 0);
  // One gate frame covers 480 samples, so 288 000 samples make 600 frames.
  EXPECT_TRUE(session.speechGate().size() == static_cast<size_t>(n / 480));
  const std::vector<float> restored = readRaw(f.restored);
  ASSERT_EQ(restored.size(), static_cast<size_t>(n));
  // The file has its full length, and the gate shows as zeros written out instead of samples left
  // away.
  EXPECT_EQ(std::count(restored.begin(), restored.end(), 0.0f), n);  // no speech: silence
  EXPECT_EQ(session.restorer().pieces(), 0);
}

// A take of `bytes` bytes in file mode with the given flags.
struct GateCase {
  const char* name;
  int64_t bytes;
  SessionFlags flags;
  // Expected length of the speech gate, in frames of 480 samples.
  size_t gateFrames;
  // Whether the analyzer should have received any buffer.
  bool classifierFed;
};

TEST(RestoreSession, GateAndFeedingFollowTheFlags) {
  // 100 000 samples are 208 whole frames and 160 samples over. Without the gate the expected
  // length counts the partial frame and is 209; with the gate it is 208. The classifier goes unfed
  // only when the gate is off and just the model is wanted.
  const GateCase cases[] = {
      {"no-skip", 4 * 100'000, {.gate = false}, 100'000 / 480 + 1, true},
      {"no-skip, model only", 4 * 100'000, {.gate = false, .modelOnly = true}, 100'000 / 480 + 1, false},
      {"pause skip without gate", 4 * 100'000, {.gate = false, .pauseSkip = true}, 100'000 / 480 + 1, true},
      {"gate, model only", 4 * 100'000, {.gate = true, .modelOnly = true}, 100'000 / 480, true},
      {"partial sample", 4 * 100'000 + 3, {.gate = false}, 100'000 / 480 + 1, true},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // The extra sample covers the case with 3 odd bytes: 400 003 bytes are read from a buffer of
    // 400 004.
    std::vector<float> samples = voiceLike(c.bytes / 4 + 1);
    nrv::test::writeFile(f.takeFile, std::string(reinterpret_cast<const char*>(samples.data()),
                                                 static_cast<size_t>(c.bytes)));
    FileTake take(f.takeFile);
    auto session = fileSession(f, take, c.flags, std::nullopt, f.environment(true));
    CapturedStdout out(f.dir / "stdout");
    session->restore();
    out.restore();
    EXPECT_EQ(session->speechGate().size(), c.gateFrames);
    // Asking for pause skipping has no effect on the mask while the gate is off.
    EXPECT_TRUE(session->skipMask().empty());
    EXPECT_EQ(!f.log->buffers.empty(), c.classifierFed);
    EXPECT_EQ(session->take().available(), c.bytes / 4);
    EXPECT_EQ(session->restorer().written(), c.bytes / 4);
    // Dividing and multiplying again rounds down to whole samples, so 400 003 bytes of take give
    // 400 000 restored bytes.
    EXPECT_EQ(std::filesystem::file_size(f.restored), static_cast<uintmax_t>(c.bytes / 4 * 4));
  }
}

TEST(RestoreSession, PauseSkippingBuildsAMaskOverTheGate) {
  Fixture f;
  // 4 s of voice, 6 s of silence, 4 s of voice.
  std::vector<float> samples = voiceLike(4 * 48000);
  // Growing the vector to 10 s appends the 6 s of zeros after the first voice.
  samples.resize(10 * 48000, 0.0f);
  const std::vector<float> tail = voiceLike(4 * 48000);
  samples.insert(samples.end(), tail.begin(), tail.end());
  test::appendSamples(f.takeFile, samples);
  FileTake take(f.takeFile);
  auto session = fileSession(f, take, {.gate = true, .pauseSkip = true}, std::nullopt, f.environment(true));
  CapturedStdout out(f.dir / "stdout");
  session->restore();
  out.restore();
  // The mask has one entry for each frame of the gate.
  EXPECT_EQ(session->skipMask().size(), session->speechGate().size());
  // Skipped pauses still count as written, so the restored take keeps all 14 s.
  EXPECT_EQ(session->restorer().written(), static_cast<int64_t>(samples.size()));
}

// A take of 5 s with speech from 0.5 to 4.5 s, restored once to its end.
void restoreOnce(Fixture& f) {
  test::appendSamples(f.takeFile, voiceLike(5 * 48000));
  test::writeClasses(f.classes, {{0.5, 4.5}});
  FileTake take(f.takeFile);
  CapturedStdout out(f.dir / "stdout");
  // The session is a temporary and is gone at the end of this statement, while the restored file
  // and its state stay on disk for the next session to find.
  fileSession(f, take, {}, f.classes, f.environment())->restore();
}

TEST(RestoreSession, AShortRestoredFileMeansAFreshStart) {
  Fixture f;
  restoreOnce(f);
  const std::string reference = nrv::test::readFile(f.restored);
  // The state says 480 000 samples; the file holds 250 000.
  RestoreState state;
  state.scheme = "core-175-12";
  // 480 000 samples would take 1 920 000 bytes, but the file written below has 1 000 000, so the
  // state cannot be believed.
  state.written = 480000;
  writeRestoreState(stateFileOf(f.restored), state);
  nrv::test::writeFile(f.restored, std::string(1'000'000, '\x7f'));
  FileTake take(f.takeFile);
  auto session = fileSession(f, take, {}, f.classes, f.environment());
  CapturedStdout out(f.dir / "stdout");
  session->restore();
  out.restore();
  EXPECT_GT(session->restorer().pieces(), 0);  // all of it again
  // Equality with the first run also shows that none of the filler bytes survived.
  EXPECT_EQ(nrv::test::readFile(f.restored), reference);
}

TEST(RestoreSession, DiskLowEmptiesTheRestoredFileAndDeletesTheState) {
  Fixture f;
  restoreOnce(f);
  // Both files must exist beforehand, otherwise finding them emptied and deleted would prove
  // nothing.
  ASSERT_GT(std::filesystem::file_size(f.restored), 0u);
  ASSERT_TRUE(std::filesystem::exists(stateFileOf(f.restored)));

  SessionEnvironment env = f.environment();
  std::vector<std::filesystem::path> asked;
  // Records each path it is asked about and reports one byte less than the threshold.
  env.capacity = [&](const std::filesystem::path& p) {
    asked.push_back(p);
    return std::optional<int64_t>(kDiskThreshold - 1);
  };
  FileTake take(f.takeFile);
  auto session = fileSession(f, take, {}, f.classes, env);
  try {
    session->restore();
    FAIL() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::diskLow);
  }
  // Exactly one question, about the restored file's own location.
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{f.restored});
  EXPECT_EQ(std::filesystem::file_size(f.restored), 0u);
  EXPECT_FALSE(std::filesystem::exists(stateFileOf(f.restored)));
  EXPECT_EQ(session->restoredDescriptor(), -1);
}

TEST(RestoreSession, SetUpFailures) {
  Fixture f;
  test::appendSamples(f.takeFile, voiceLike(48000));
  {
    // The classifier cannot start.
    SessionEnvironment env = f.environment();
    // The exception comes from the function that makes the analyzer. Its text has to end up in the
    // message the session reports.
    env.makeClassifier = [] {
      return std::make_unique<SpeechClassifier>(
          [](ResultsObserver&) -> std::unique_ptr<StreamAnalyzer> { throw std::runtime_error("no model"); });
    };
    FileTake take(f.takeFile);
    try {
      fileSession(f, take, {}, std::nullopt, env)->restore();
      FAIL() << "no error";
    } catch (const VoiceError& e) {
      EXPECT_EQ(e.code(), VoiceErrorCode::gateFailed);
      EXPECT_EQ(e.message(), "The speech check could not start: no model");
    }
  }
  {
    // A classes file with a line that is not a row.
    nrv::test::writeFile(f.classes, "{\"start\":0,\"dur\":1,\"speech\":1,\"near\":0}\n{\"start\":1}\n");
    FileTake take(f.takeFile);
    // The first line is a complete row and the second lacks three fields, so a single bad line is
    // enough to stop the session.
    EXPECT_THROW(fileSession(f, take, {}, f.classes, f.environment())->restore(), std::runtime_error);
  }
  {
    // The restored file's folder does not exist.
    FileTake take(f.takeFile);
    // The folder `none` is never created, so the restored file cannot be opened. The error is the
    // system's own and not a VoiceError.
    RestoreSession session(
        take, [] { return true; }, [] { return false; }, f.network,
        SessionPaths{.model = f.dir / "m",
                     .restored = f.dir / "none" / "r.f32",
                     .output = f.dir / "out.wav",
                     .classes = std::nullopt},
        {}, f.environment());
    EXPECT_THROW(session.restore(), std::system_error);
  }
}

// Collecting the keys in a set makes the comparison independent of their order.
std::set<std::string> keysOf(const json::Object& done) {
  std::set<std::string> keys;
  for (const auto& [key, value] : done) keys.insert(key);
  return keys;
}

TEST(SessionEnd, ModelOnlyWritesTheRestoredTakeAtTheTakesLength) {
  Fixture f;
  // The 5 extra samples keep the length off any whole frame or second, so rounding in the output
  // would show.
  const int64_t n = 3 * 48000 + 5;
  test::appendSamples(f.takeFile, voiceLike(n));
  FileTake take(f.takeFile);
  auto session = fileSession(f, take, {.gate = false, .modelOnly = true}, std::nullopt, f.environment());
  // An output from before must be replaced, not added to or kept.
  nrv::test::writeFile(f.dir / "out.wav", "earlier");
  CapturedStdout out(f.dir / "stdout");
  session->restore();
  const json::Object done = session->finish();
  out.restore();
  EXPECT_EQ(std::filesystem::file_size(f.restored), static_cast<uintmax_t>(4 * n));
  EXPECT_EQ(readAudio(f.dir / "out.wav").size(), static_cast<size_t>(n));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "out.partial.wav"));
  // Compares the complete set, so a key that is added or dropped fails as well.
  EXPECT_EQ(keysOf(done), (std::set<std::string>{"band", "event", "gpuPeakMemoryMB", "modelBusySeconds",
                                                 "modelSeconds", "output", "pauseSkippedSeconds", "peakResidentMB",
                                                 "pieces", "scheme", "seconds", "skippedSeconds", "totalSeconds"}));
  // Serializing gives JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(*json::serialize(done.at("scheme")), "\"core-175-12\"");
  EXPECT_EQ(session->restoredDescriptor(), -1);
}

TEST(SessionEnd, TheChainWritesTheClearVoiceAndReportsIt) {
  Fixture f;
  const int64_t n = 4 * 48000;
  test::appendSamples(f.takeFile, voiceLike(n));
  test::writeClasses(f.classes, {{0.5, 3.5}});
  FileTake take(f.takeFile);
  auto session = fileSession(f, take, {}, f.classes, f.environment());
  CapturedStdout out(f.dir / "stdout");
  session->restore();
  const json::Object done = session->finish();
  out.restore();
  EXPECT_EQ(readAudio(f.dir / "out.wav").size(), static_cast<size_t>(n));
  // Only the keys that the chain adds are looked for here; the model-only test above pins its
  // complete set.
  for (const char* key : {"kept", "chainSeconds", "sibilanceFrames", "eqTiltDb"}) EXPECT_TRUE(done.count(key)) << key;
}

// The chain's progress events keep the session's own clock: none within 2 s
// of the session's last progress event, the first at once after a long pause.
TEST(SessionEnd, ChainProgressSharesTheSessionsProgressClock) {
  for (bool recent : {true, false}) {
    SCOPED_TRACE(recent ? "last event just now" : "last event long ago");
    Fixture f;
    const int64_t n = 3 * 48000;
    test::appendSamples(f.takeFile, voiceLike(n));
    test::writeClasses(f.classes, {{0.5, 2.5}});
    FileTake take(f.takeFile);
    auto session = fileSession(f, take, {}, f.classes, f.environment());
    // Restoring has a capture of its own, so its progress events cannot be counted among those of
    // finish().
    CapturedStdout restoring(f.dir / "restore.out");
    session->restore();
    restoring.restore();
    // Has to come after restore(), which moves the clock itself, and before finish(), which reads
    // it. The distant past stands for a long pause without waiting for one.
    session->lastProgress() = recent ? ProgressClock::now() : kDistantPast;
    CapturedStdout finishing(f.dir / "finish.out");
    session->finish();
    const auto events = finishing.events();
    if (recent) {
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(events.empty()) << events.front();
    } else {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0]["phase"], "chain");
      // 3 * 48 000 samples are 3.0 s, so the chain starts its reports with the take fully
      // restored.
      EXPECT_EQ(events[0]["restoredSeconds"], 3.0);
    }
  }
}

TEST(SessionEnd, AClassifierFailureLeavesAnEarlierOutputAlone) {
  Fixture f;
  test::appendSamples(f.takeFile, voiceLike(48000));
  SessionEnvironment env = f.environment();
  // A borrowed pointer: the session owns the classifier, so it may be used only while the session
  // is alive.
  SpeechClassifier* classifier = nullptr;
  env.makeClassifier = [&] {
    auto c = test::recordingClassifier(f.log, true);
    classifier = c.get();
    return c;
  };
  FileTake take(f.takeFile);
  auto session = fileSession(f, take, {}, std::nullopt, env);
  nrv::test::writeFile(f.dir / "out.wav", "earlier");
  CapturedStdout out(f.dir / "stdout");
  session->restore();
  out.restore();
  // Reported after restore() has returned, so finish() is the one that has to notice it.
  classifier->didFail("the analyzer stopped");
  try {
    session->finish();
    FAIL() << "no error";
  } catch (const VoiceError& e) {
    EXPECT_EQ(e.code(), VoiceErrorCode::gateFailed);
    EXPECT_EQ(e.message(), "The speech check failed: the analyzer stopped");
  }
  // The failure comes before the output is replaced, and no partial file stays behind.
  EXPECT_EQ(nrv::test::readFile(f.dir / "out.wav"), "earlier");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "out.partial.wav"));
}

// Where a run of the probe is killed: once the restored file holds at least
// `bytes` bytes, `after` later.
struct KillPoint {
  // 0 is reached as soon as the restored file exists, even while it is empty.
  uintmax_t bytes = 0;
  std::chrono::milliseconds after{0};
};

// Starts the probe on the files and SIGKILLs it at the kill point unless it
// ends first. Returns its exit status, or -1 when it was killed.
int runProbe(const Fixture& f, std::optional<KillPoint> kill, std::string& err) {
  const std::string probe = std::string(NRV_TEST_BIN_DIR) + "/session_probe";
  const std::filesystem::path errFile = f.dir / "probe.err";
  const pid_t pid = test::spawnChild({probe, f.takeFile, f.restored, f.classes, f.dir / "model.safetensors"},
                                     test::ChildOptions::streams({}, test::ChildStream::toFile("/dev/null"),
                                                                 test::ChildStream::toFile(errFile)));
  int status = 0;
  bool killed = false;
  if (kill) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // With WNOHANG waitpid returns 0 while the child runs. If the probe ends by itself, this call
    // collects its status and the loop stops without a kill.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      std::error_code ignored;
      // The file may not exist yet. file_size then sets the error and returns the largest possible
      // value, which would pass the comparison, so the error has to be checked too. The deadline
      // is set once and does not move afterwards.
      if (!deadline && std::filesystem::file_size(f.restored, ignored) >= kill->bytes && !ignored) {
        deadline = std::chrono::steady_clock::now() + kill->after;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // The probe may have ended just before the signal. Its status then shows a normal exit,
        // and the run does not count as killed.
        killed = WIFSIGNALED(status);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    ::waitpid(pid, &status, 0);
  }
  err = nrv::test::readFile(errFile);
  if (killed) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RestoreSession, KilledAnywhereAndStartedAgainGivesTheSameRestoredTake) {
  Fixture f;
  // Two spans of one piece each, silence between.
  const int64_t n = 8 * 48000 + 77;
  test::appendSamples(f.takeFile, voiceLike(n));
  test::writeClasses(f.classes, {{0.5, 2.5}, {5.5, 8.0}});
  test::saveSmallWeights(f.dir / "model.safetensors");
  std::string err;
  ASSERT_EQ(runProbe(f, std::nullopt, err), 0) << err;
  const std::string reference = nrv::test::readFile(f.restored);
  ASSERT_EQ(reference.size(), static_cast<size_t>(4 * n));
  ASSERT_EQ(runProbe(f, std::nullopt, err), 0) << err;
  EXPECT_EQ(err.rfind("resumed at 8.0016", 0), 0u) << err;  // a finished restore only resumes
  // Both files go, so the first killed run starts from nothing.
  std::filesystem::remove(f.restored);
  std::filesystem::remove(stateFileOf(f.restored));

  // Kill points anywhere in the restored take (the first while nothing is
  // written yet), some of them between a piece and its state; the last run
  // goes to its end. A run may finish before its kill point comes (how fast
  // depends on the machine's load): the next one then resumes a finished
  // restore, which must leave it as it is.
  std::mt19937 random(7);
  std::uniform_int_distribution<uintmax_t> bytes(0, reference.size());
  std::uniform_int_distribution<int> after(0, 60);
  int kills = 0;
  int resumed = 0;
  // Runs 0 to 7 have a kill point and run 8 has none. Nothing is cleaned up in between, so each
  // run starts from what the one before it left.
  for (int run = 0; run <= 8; ++run) {
    std::optional<KillPoint> kill;
    if (run == 0) kill = KillPoint{0, std::chrono::milliseconds(after(random))};
    else if (run < 8) kill = KillPoint{bytes(random), std::chrono::milliseconds(after(random))};
    const int status = runProbe(f, kill, err);
    // Counted before the status is looked at, because a run that is killed later may have resumed
    // first.
    if (err.rfind("resumed at ", 0) == 0) ++resumed;
    if (status == -1) {
      ++kills;
      continue;
    }
    ASSERT_EQ(status, 0) << err;
  }
  // These minimums only make sure that the loop really exercised killing and resuming; the exact
  // numbers depend on the speed of the machine.
  EXPECT_GE(kills, 3);
  EXPECT_GE(resumed, 1);
  // Compared inside EXPECT_TRUE, so a mismatch does not print some 1.5 MB of raw samples.
  EXPECT_TRUE(nrv::test::readFile(f.restored) == reference);
}

}  // namespace
}  // namespace nrv::voice
