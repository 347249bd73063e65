#include "recorder/control/command_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "common/io.h"
#include "recorder/capture/recorder_error.h"

namespace nrv::recorder {

std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

namespace {

// The one writer of standard output: lines wait in order and a thread of its
// own writes them. The writer lives as long as the process: at exit it may
// still be blocked on a reader that stopped reading.
class OutputWriter {
 public:
  OutputWriter() { std::thread([this] { run(); }).detach(); }

  void push(std::string text, OutputPriority priority) {
    std::function<void()> overflow;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (priority == OutputPriority::droppable && lines_.size() >= kOutputDropDroppableAt) return;
      bytes_ += text.size();
      lines_.push_back(std::move(text));
      if (bytes_ > kOutputBacklogLimit && !overflowed_) {
        overflowed_ = true;
        overflow = overflow_;
      }
    }
    ready_.notify_all();
    if (overflow) overflow();
  }

  void setOverflow(std::function<void()> overflow) {
    std::lock_guard<std::mutex> hold(mutex_);
    overflow_ = std::move(overflow);
  }

  bool flush(double timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    return drained_.wait_for(hold, std::chrono::duration<double>(timeout),
                             [this] { return lines_.empty() && !writing_; });
  }

 private:
  void run() {
    for (;;) {
      std::string text;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait(hold, [this] { return !lines_.empty(); });
        text = std::move(lines_.front());
        lines_.pop_front();
        writing_ = true;
      }
      bool written;
      {
        std::lock_guard<std::mutex> hold(outputLock());
        written = writeFully(STDOUT_FILENO, text);
      }
      // SIGPIPE is ignored, so a reader that has gone shows up here. Say so
      // once; the end of input that follows ends the process.
      if (!written && !reported_) {
        reported_ = true;
        std::string message = "nrv-recorder: cannot write to standard output: " + std::string(strerror(errno)) + "\n";
        writeFully(STDERR_FILENO, message);
      }
      {
        std::lock_guard<std::mutex> hold(mutex_);
        bytes_ -= text.size();
        // A reader that caught up may stall again later in the process, with
        // another recording to end: once half the backlog is gone the next
        // stall is reported too.
        if (bytes_ <= kOutputBacklogLimit / 2) overflowed_ = false;
        writing_ = false;
        if (lines_.empty()) drained_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  size_t bytes_ = 0;
  bool writing_ = false;
  bool overflowed_ = false;
  bool reported_ = false;  // writer thread only
  std::function<void()> overflow_;
};

OutputWriter& outputWriter() {
  static OutputWriter* writer = new OutputWriter;
  return *writer;
}

}  // namespace

void emit(const json::Object& line, OutputPriority priority) {
  std::optional<std::string> text = json::serialize(line);
  if (!text) return;
  text->push_back('\n');
  outputWriter().push(std::move(*text), priority);
}

void setOutputOverflowHandler(std::function<void()> overflow) { outputWriter().setOverflow(std::move(overflow)); }

bool flushOutput(double timeout) { return outputWriter().flush(timeout); }

bool requiredBool(const nlohmann::json& command, std::string_view key) {
  if (command.is_object()) {
    auto it = command.find(key);
    if (it != command.end() && it->is_boolean()) return it->get<bool>();
  }
  throw RecorderError(RecorderErrorCode::invalidCommand, "Send a boolean for " + std::string(key) + ".");
}

std::string textArgument(const nlohmann::json& command, std::string_view key, std::string fallback) {
  if (command.is_object()) {
    auto it = command.find(key);
    if (it != command.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool boolArgument(const nlohmann::json& command, std::string_view key, bool fallback) {
  if (command.is_object()) {
    auto it = command.find(key);
    if (it != command.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback;
}

void CommandStream::offer(std::string line) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) return;
    lines_.push_back(std::move(line));
  }
  ready_.notify_one();
}

void CommandStream::end() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

std::optional<std::string> CommandStream::next() {
  std::unique_lock<std::mutex> hold(mutex_);
  ready_.wait(hold, [&] { return ended_ || !lines_.empty(); });
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

namespace {

// Deeper lines are refused before parsing: the id is echoed, and converting
// and writing it back recurses once per level.
constexpr int kMaxNesting = 512;

bool nestedTooDeep(std::string_view line) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : line) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

RecorderError notACommand() { return RecorderError(RecorderErrorCode::invalidCommand, "Send a JSON command."); }

}  // namespace

json::Value jsonValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return static_cast<long long>(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return json::Value::unsignedInteger(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return v.get<double>();
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      json::Array out;
      out.reserve(v.size());
      for (const auto& item : v) out.push_back(jsonValue(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      json::Object out;
      for (const auto& [key, item] : v.items()) out.emplace(key, jsonValue(item));
      return out;
    }
    default:
      return nullptr;
  }
}

std::optional<json::Object> handleLine(std::string_view line, Commands& commands) {
  json::Value id = nullptr;
  try {
    if (nestedTooDeep(line)) throw notACommand();
    nlohmann::json command = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!command.is_object()) throw notACommand();
    auto cmd = command.find("cmd");
    if (cmd == command.end() || !cmd->is_string()) throw notACommand();
    if (auto it = command.find("id"); it != command.end()) id = jsonValue(*it);
    CommandResult result = commands.run(cmd->get<std::string>(), command);
    if (!result) return std::nullopt;
    return json::Object{{"id", id}, {"ok", true}, {"result", std::move(*result)}};
  } catch (...) {
    RecorderError error = mappedError(std::current_exception());
    return json::Object{{"id", id},
                        {"ok", false},
                        {"error", json::Object{{"code", std::string(codeText(error.code()))},
                                               {"message", error.message()}}}};
  }
}

namespace {

// SIGTERM and SIGINT only end the command stream. Their handler writes one
// byte into this pipe; a watcher thread reads it and ends the stream. A
// handler (not a blocked mask and sigwait) keeps child processes free of any
// inherited signal state: exec resets handled signals to their default.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(signalPipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

class SignalWatch {
 public:
  explicit SignalWatch(std::shared_ptr<CommandStream> stream) {
    if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([stream = std::move(stream)] {
      for (;;) {
        char byte = 0;
        ssize_t n = read(signalPipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        stream->end();
      }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  // Stops watching: the signals are ignored again and the watcher ends.
  ~SignalWatch() {
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    if (!thread_.joinable()) return;
    char stop = 0;
    writeFully(signalPipe[1], &stop, 1);
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Reads standard input to its end, offering every line without its "\n" or
// "\r\n" (an empty line too, and a last line without a line feed), then ends
// the stream.
void readLines(const std::shared_ptr<CommandStream>& stream) {
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = pending.size();
    pending.append(buffer, static_cast<size_t>(n));
    size_t from = 0;
    for (size_t nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', nl + 1)) {
      size_t end = nl;
      if (end > from && pending[end - 1] == '\r') --end;
      stream->offer(pending.substr(from, end - from));
      from = nl + 1;
    }
    pending.erase(0, from);
  }
  if (!pending.empty()) stream->offer(std::move(pending));
  stream->end();
}

}  // namespace

int runRecorder(Platform platform) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  // Shared with the reader, which may still be blocked on input when the
  // process exits.
  auto stream = std::make_shared<CommandStream>();
  {
    SignalWatch watch(stream);
    std::thread([stream] { readLines(stream); }).detach();
    emit({{"event", "ready"}, {"version", helperVersion}});

    Commands commands(std::move(platform), [stream](std::string line) { stream->offer(std::move(line)); });
    // A parent that stops reading must not make the output grow without
    // limit: the recording ends and is saved.
    setOutputOverflowHandler([&commands] {
      commands.failRecording(std::make_exception_ptr(
          RecorderError(RecorderErrorCode::writerFailed, "The desktop application stopped reading the recorder.")));
    });
    while (std::optional<std::string> line = stream->next()) {
      if (std::optional<json::Object> reply = handleLine(*line, commands)) emit(*reply);
    }
    commands.shutdown();
    setOutputOverflowHandler(nullptr);
  }
  // What is still queued for a reader that is there.
  flushOutput(5);
  return 0;
}

}  // namespace nrv::recorder
