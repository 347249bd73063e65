// Watchers that end the voice tool when the desktop application goes away.
//
// The application talks to the tool on standard input with one command, the
// line "finish". With "--parent <pid>" the tool also stops on its own (status
// 3) once that process is no longer its parent or standard input has ended, so
// a crashed or closed application never leaves a restorer running.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "nrv_voice/options.h"

namespace nrv::voice {

// Shared by its reading thread, the parent watcher and the restore session;
// each flag only ever goes from false to true.
class StdinWatcher {
 public:
  // Reads standard input to its end (the body of the reading thread): a line
  // that is "finish" once spaces and tabs around it are removed sets the
  // finished flag; the end of input sets the closed flag.
  void run();

  bool finished() const;
  bool closed() const;
  // Standard input ended without "finish".
  bool aborted() const { return closed() && !finished(); }

 private:
  mutable std::mutex lock_;
  bool finishedFlag_ = false;
  bool closedFlag_ = false;
};

// Whether one line of standard input (line ending removed) is the "finish"
// command: exactly that word once tabs and Unicode space separators around it
// are trimmed.
bool isFinishLine(std::string_view line);

// With an option "parent" holding a 32-bit decimal process id, starts the
// parent watcher on a detached thread, and a reading thread for a watcher of
// its own when none is given; returns whether it started. Anything else in
// "parent" disables the watcher without a word.
bool startParentWatch(const Options& options, std::shared_ptr<StdinWatcher> watcher = nullptr);

// Looks at once and then every 0.5 s; when the parent is no longer `id` or
// standard input has ended, writes "the app is gone: stopping" to standard
// error and ends the process with status 3 without running exit handlers.
[[noreturn]] void watchParent(pid_t id, std::shared_ptr<StdinWatcher> watcher);

}  // namespace nrv::voice
