// The stream command as the desktop application runs it: the real nrv-voice
// with a small random network, following a take that grows on disk, ended by
// "finish", by the end of standard input or by SIGKILL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "nrv_voice/audio/audio_file.h"
#include "nrv_voice/compute/safetensors.h"
#include "nrv_voice/restore/test_weights.h"
#include "tests/json_lines.h"
#include "tests/nrv_voice/session_fixtures.h"
#include "tests/nrv_voice/test_networks.h"
#include "tests/test_support.h"

namespace nrv::voice {
namespace {

using nrv::test::runProcess;
using nrv::test::TempDir;
using Json = nlohmann::json;

// Long enough for a loaded machine or a sanitizer build; the tests never wait
// this long unless something is broken.
constexpr auto kPatience = std::chrono::seconds(600);

// A stream process whose standard input stays open until the test closes it,
// with both output streams collected as they come.
class StreamProcess {
 public:
  explicit StreamProcess(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_ = test::spawnChild(argv, test::ChildOptions::streams(test::ChildStream::descriptor(in[0]),
                                                              test::ChildStream::descriptor(out[1]),
                                                              test::ChildStream::descriptor(err[1])));
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    input_ = in[1];
    reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { collect(outFd, errFd); });
  }

  ~StreamProcess() {
    if (!waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  void send(const std::string& text) {
    if (input_ >= 0 && ::write(input_, text.data(), text.size()) < 0) {
      // The process is gone; what it printed says why.
    }
  }

  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  // Waits until the events printed so far satisfy `done`; false on time-out.
  bool waitForEvents(const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kPatience, [&] { return done(test::jsonLines(completeLines())) || closed_; }) &&
           done(test::jsonLines(completeLines()));
  }

  bool waitForEvent(const std::string& name) {
    return waitForEvents([&](const std::vector<Json>& events) {
      for (const Json& e : events) {
        if (e["event"] == name) return true;
      }
      return false;
    });
  }

  void kill() { ::kill(pid_, SIGKILL); }

  // Exit status, or 128 + the signal number.
  int wait() {
    if (!waited_) {
      closeInput();
      status_ = test::waitChild(pid_);
      reader_.join();
      waited_ = true;
    }
    return status_;
  }

  std::string out() {
    std::lock_guard guard(lock_);
    return out_;
  }
  std::string err() {
    std::lock_guard guard(lock_);
    return err_;
  }
  std::vector<Json> events() {
    std::lock_guard guard(lock_);
    return test::jsonLines(completeLines());
  }

 private:
  std::string completeLines() const { return out_.substr(0, out_.rfind('\n') + 1); }

  void collect(int outFd, int errFd) {
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
      pollfd fds[2];
      int n = 0;
      if (outOpen) fds[n++] = {outFd, POLLIN, 0};
      if (errOpen) fds[n++] = {errFd, POLLIN, 0};
      if (::poll(fds, n, -1) < 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
        std::lock_guard guard(lock_);
        if (r > 0) {
          (fds[i].fd == outFd ? out_ : err_).append(buffer, static_cast<size_t>(r));
        } else {
          (fds[i].fd == outFd ? outOpen : errOpen) = false;
        }
      }
      changed_.notify_all();
    }
    ::close(outFd);
    ::close(errFd);
    std::lock_guard guard(lock_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
  bool waited_ = false;
  int status_ = -1;
};

// Polls `ready` every 10 ms; false when it has not come true in time.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

uintmax_t sizeOf(const std::filesystem::path& file) {
  std::error_code ignored;
  const uintmax_t size = std::filesystem::file_size(file, ignored);
  return ignored ? 0 : size;
}

struct Files {
  TempDir dir;
  std::string model = (dir / "model.safetensors").string();
  Files() { test::saveSmallWeights(model); }

  std::vector<std::string> stream(const std::string& name, const std::string& take) const {
    return {NRV_VOICE_BIN,    "stream", "--input",
            take,             "--model", model,
            "--restored",     (dir / (name + ".restored.f32")).string(),
            "--output",       (dir / (name + ".wav")).string()};
  }
};

// Spoken sentences in faint noise, quiet for a second before and after: the
// speech classifier hears one stretch of speech of `text`'s length.
std::vector<float> spokenTake(const std::string& text) {
  std::vector<float> speech = nrv::test::clip("espeak-ng --stdout '" + text +
                                              "' | sox -t wav - -r 48000 -e floating-point -b 32 -c 1 -t raw -");
  std::vector<float> take(48000);
  for (float x : speech) take.push_back(0.6f * x);
  take.resize(take.size() + 48000);
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  for (float& x : take) x += noise(random);
  return take;
}

// Every key of the "done" event; "roomToneDb" only comes when the chain found
// gaps to fill with room tone.
const std::set<std::string> kDoneKeys = {
    "band",           "chainSeconds",        "eqTiltDb",       "event",  "gpuPeakMemoryMB", "kept",
    "modelBusySeconds", "modelSeconds",      "output",         "pauseSkippedSeconds", "peakResidentMB",
    "pieces",         "scheme",              "seconds",        "sibilanceFrames", "skippedSeconds", "totalSeconds"};

std::set<std::string> keysOf(const Json& event) {
  std::set<std::string> keys;
  for (const auto& [key, value] : event.items()) {
    if (key != "roomToneDb") keys.insert(key);
  }
  return keys;
}

// The recorder's side: a take written at about real speed in 0.1 s chunks,
// created one second after the stream started.
TEST(StreamCommand, FollowsATakeWrittenInRealTimeAndAKilledRunResumesToTheSameClearVoice) {
  Files f;
  // More than 8 s of speech: the voice band is measured and pieces are
  // restored while the take still grows.
  const std::vector<float> take = spokenTake(
      "The clear voice follows the recording while it is still being written. Every piece of speech goes through "
      "the network, and the restored take grows beside the original one, so that a run that stops can go on where "
      "it stopped.");
  const std::string takeFile = (f.dir / "mic-voice.f32").string();

  // A follows the take to its end. B follows it until it has restored a
  // piece of speech (it cannot end on its own: no "finish") and is killed; C
  // then runs B's command again while the take still grows.
  StreamProcess a(f.stream("a", takeFile));
  StreamProcess b(f.stream("b", takeFile));
  std::jthread recorder([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t chunk = 4800;
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0; at < take.size(); at += chunk) {
      const auto from = take.begin() + static_cast<ptrdiff_t>(at);
      test::appendSamples(takeFile,
                          std::vector<float>(from, from + static_cast<ptrdiff_t>(std::min(chunk, take.size() - at))));
      next += std::chrono::milliseconds(100);
      if (at + chunk == 48000) {
        // After the first second the take waits until A has looked at it, so
        // A surely sees it grow.
        a.waitForEvent("progress");
        next = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_until(next);
    }
  });

  const uintmax_t onePiece = 4 * 167040;
  ASSERT_TRUE(eventually([&] {
    return sizeOf(f.dir / "b.restored.f32.json") > 0 && sizeOf(f.dir / "b.restored.f32") >= onePiece;
  })) << b.out() << b.err();
  b.kill();
  EXPECT_EQ(b.wait(), 128 + SIGKILL) << b.out() << b.err();
  EXPECT_FALSE(std::filesystem::exists(f.dir / "b.wav"));
  StreamProcess c(f.stream("b", takeFile));

  recorder.join();
  a.send("finish\n");
  c.send("finish\n");
  ASSERT_EQ(a.wait(), 0) << a.out() << a.err();
  ASSERT_EQ(c.wait(), 0) << c.out() << c.err();

  const std::vector<Json> events = a.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "ready");
  const double seconds = static_cast<double>(take.size()) / 48000;
  EXPECT_EQ(events[1]["event"], "progress");
  EXPECT_LT(events[1]["takeSeconds"].get<double>(), seconds);
  const Json& done = events.back();
  EXPECT_EQ(keysOf(done), kDoneKeys) << done;
  EXPECT_EQ(done["seconds"].get<double>(), seconds);
  EXPECT_EQ(done["output"], (f.dir / "a.wav").string());
  EXPECT_EQ(done["scheme"], "core-175-12");
  EXPECT_GT(done["pieces"].get<int>(), 0);
  EXPECT_EQ(readAudio(f.dir / "a.wav").size(), take.size());

  EXPECT_EQ(c.err().rfind("resumed at ", 0), 0u) << c.err();
  const Json resumed = c.events().back();
  EXPECT_EQ(resumed["event"], "done");
  EXPECT_EQ(resumed["seconds"].get<double>(), seconds);
  EXPECT_LT(resumed["pieces"].get<int>(), done["pieces"].get<int>());
  EXPECT_TRUE(nrv::test::readFile(f.dir / "b.wav") == nrv::test::readFile(f.dir / "a.wav"));
  EXPECT_TRUE(nrv::test::readFile(f.dir / "b.restored.f32") == nrv::test::readFile(f.dir / "a.restored.f32"));
}

// Missing options in the order the command looks for them (input and model
// before "ready", then restored and output), a model file without its arrays,
// and an input that never appears. The runs go on side by side.
TEST(StreamCommand, FailuresBeforeTheSessionInTheirOrder) {
  Files f;
  const std::string take = (f.dir / "mic-voice.f32").string();
  test::appendSamples(take, test::voiceLike(48000));
  auto weights = makeTestWeights({});
  weights.erase("shared.Ekv1");
  const std::string broken = (f.dir / "broken.safetensors").string();
  compute::saveSafetensors(broken, weights);
  const std::string restored = (f.dir / "r.f32").string();
  struct Case {
    std::vector<std::string> args;
    bool ready;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{}, false, "invalid-command", "Missing --input."},
      {{"--input", "none.f32"}, false, "invalid-command", "Missing --model."},
      {{"--input", take, "--model", broken}, false, "model-invalid",
       "The voice model file is incomplete (shared.Ekv1)."},
      {{"--input", take, "--model", f.model}, true, "invalid-command", "Missing --restored."},
      {{"--input", take, "--model", f.model, "--restored", restored}, true, "invalid-command", "Missing --output."},
      {{"--input", take, "--model", f.model, "--restored", take, "--output", (f.dir / "out.wav").string()}, true,
       "invalid-command", "The restored take " + take + " would replace the input."},
      // Refused before the session, not after the recording.
      {{"--input", take, "--model", f.model, "--restored", restored, "--output", (f.dir / "out.xyz").string()},
       true, "failed",
       "The clear voice cannot be saved as a \".xyz\" file: use .m4a (AAC) or .wav, .caf or .aiff (32-bit float "
       "PCM)."},
      // Looked for 50 times, 0.1 s apart.
      {{"--input", (f.dir / "never.f32").string(), "--model", f.model, "--restored", restored, "--output",
        (f.dir / "out.wav").string()},
       false, "audio-unreadable", "The voice file cannot be read."},
  };
  std::vector<std::future<nrv::test::ProcessResult>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {NRV_VOICE_BIN, "stream"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    runs.push_back(std::async(std::launch::async, [argv] { return runProcess(argv, "finish\n"); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto r = runs[i].get();
    EXPECT_EQ(r.status, 1) << cases[i].message;
    const auto events = test::jsonLines(r.out);
    ASSERT_EQ(events.size(), cases[i].ready ? 2u : 1u) << r.out;
    if (cases[i].ready) {
      EXPECT_EQ(events[0]["event"], "ready");
    }
    EXPECT_EQ(events.back()["event"], "error");
    EXPECT_EQ(events.back()["code"], cases[i].code);
    EXPECT_EQ(events.back()["message"], cases[i].message);
  }
  EXPECT_FALSE(std::filesystem::exists(f.dir / "r.f32"));
  EXPECT_EQ(std::filesystem::file_size(take), 4u * 48000u);
}

// How a run ends without "finish": standard input closed gives "aborted";
// with a parent to watch, the end of standard input or a parent that is not
// (or no longer) this process's parent ends it with status 3.
TEST(StreamCommand, EndsWithoutFinish) {
  Files f;
  const std::string take = (f.dir / "mic-voice.f32").string();
  test::appendSamples(take, test::voiceLike(48000));
  auto argv = [&](const std::string& name, std::optional<pid_t> parent) {
    std::vector<std::string> args = f.stream(name, take);
    if (parent) args.insert(args.end(), {"--parent", std::to_string(*parent)});
    return args;
  };
  StreamProcess closed(argv("closed", std::nullopt));
  StreamProcess appGone(argv("gone", ::getpid()));
  StreamProcess otherParent(argv("other", ::getppid()));
  closed.closeInput();
  ASSERT_TRUE(appGone.waitForEvent("ready")) << appGone.out() << appGone.err();
  appGone.closeInput();

  EXPECT_EQ(closed.wait(), 1) << closed.err();
  const Json aborted = closed.events().back();
  EXPECT_EQ(aborted["code"], "aborted");
  EXPECT_EQ(aborted["message"], "The recording ended before the clear voice was made.");
  for (StreamProcess* p : {&appGone, &otherParent}) {
    EXPECT_EQ(p->wait(), 3) << p->out() << p->err();
    EXPECT_EQ(p->err(), "the app is gone: stopping\n");
    for (const Json& e : p->events()) EXPECT_NE(e["event"], "error") << e;
  }
  for (const char* name : {"closed", "gone", "other"}) {
    EXPECT_FALSE(std::filesystem::exists(f.dir / (std::string(name) + ".wav")));
  }
}

}  // namespace
}  // namespace nrv::voice
