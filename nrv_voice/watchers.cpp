/*
 * Listens to standard input and to the parent process, so that the tool learns when the recording
 * is finished and ends when it is left alone. The reading loop cuts the input into lines and sets
 * two flags behind one mutex. The parent watcher polls the closed flag together with the parent's
 * id, and either one can end the whole process. Threads started here are detached and share the
 * StdinWatcher through a shared pointer, so the flags outlive the caller.
 */
#include "nrv_voice/watchers.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "nrv_voice/entry.h"
#include "nrv_voice/events.h"

namespace nrv::voice {

namespace {

// Length in bytes of the tab or Unicode space separator (UTF-8) that starts
// `s`, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (b(0) == 0x20 || b(0) == 0x09) return 1;
  if (b(0) == 0xC2 && b(1) == 0xA0) return 2;                                // U+00A0
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                // U+3000
  return 0;
}

// Length in bytes of the tab or Unicode space separator that ends `s`, or 0.
size_t trailingSpace(std::string_view s) {
  // A suffix counts only when one space fills it exactly: in " a" the two-byte suffix starts with
  // a one-byte space, and since 1 is not 2 nothing is trimmed.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<pid_t> parseProcessId(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is. The
    // extra 1 lets -2147483648 through; 2147483648 without a minus sign fails the range test
    // below.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

}  // namespace

bool isFinishLine(std::string_view line) {
  while (size_t n = leadingSpace(line)) line.remove_prefix(n);
  while (size_t n = trailingSpace(line)) line.remove_suffix(n);
  return line == "finish";
}

void StdinWatcher::run() {
  std::string pending;
  char buffer[4096];
  const auto takeLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isFinishLine(line)) {
      std::lock_guard<std::mutex> guard(lock_);
      finishedFlag_ = true;
    }
  };
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      takeLine(std::string_view(pending).substr(start, end - start));
    }
    // What stays is the start of a line that a later read completes, such as "fin" before "ish".
    pending.erase(0, start);
  }
  // A last line without a line ending still counts. It is handled before the closed flag is set
  // because aborted() asks closed() first and finished() second, and would otherwise report an
  // abort for it.
  if (!pending.empty()) takeLine(pending);
  std::lock_guard<std::mutex> guard(lock_);
  closedFlag_ = true;
}

bool StdinWatcher::finished() const {
  std::lock_guard<std::mutex> guard(lock_);
  return finishedFlag_;
}

bool StdinWatcher::closed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closedFlag_;
}

bool startParentWatch(const Options& options, std::shared_ptr<StdinWatcher> watcher) {
  auto parent = options.find("parent");
  if (parent == options.end() || parent->second.empty()) return false;
  std::optional<pid_t> id = parseProcessId(parent->second);
  if (!id) return false;
  // A watcher passed in gets no reading thread here: its run() must be started elsewhere, or
  // closed() stays false and only a changed parent ends the process.
  if (!watcher) {
    watcher = std::make_shared<StdinWatcher>();
    std::thread([watcher] { watcher->run(); }).detach();
  }
  std::thread([id = *id, watcher] { watchParent(id, watcher); }).detach();
  return true;
}

void watchParent(pid_t id, std::shared_ptr<StdinWatcher> watcher) {
  while (::getppid() == id) {
    if (watcher->closed()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  diagnostic("the app is gone: stopping");
  ::_exit(kExitParentGone);
}

}  // namespace nrv::voice
