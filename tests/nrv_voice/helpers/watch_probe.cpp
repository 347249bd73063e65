// Runs the voice tool's watchers in a process of their own, so tests can see
// what standard input and the parent watcher do to a whole process.
//
//   watch_probe stdin                 reads standard input to its end, then prints
//                                     {"aborted":..,"event":"stdin","finished":..}
//   watch_probe parent [--parent ID] [--linger-ms N] [--hold-stdin]
//                                     starts the parent watch, waits N ms (default
//                                     1000), then prints {"event":"lingered"};
//                                     --hold-stdin puts a pipe nobody closes on
//                                     standard input first, so it never ends.
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "nrv_voice/entry.h"
#include "nrv_voice/events.h"
#include "nrv_voice/watchers.h"

using namespace nrv::voice;

int main(int argc, char** argv) {
  CommandTable commands = {
      {"stdin",
       [](const Options&, const Flags&) {
         StdinWatcher watcher;
         watcher.run();
         emitEvent({{"event", "stdin"}, {"finished", watcher.finished()}, {"aborted", watcher.aborted()}});
       }},
      {"parent",
       [](const Options& options, const Flags& flags) {
         if (flags.count("hold-stdin")) {
           int held[2];
           if (::pipe(held) != 0 || ::dup2(held[0], STDIN_FILENO) < 0) throw std::runtime_error("pipe failed");
         }
         startParentWatch(options);
         std::this_thread::sleep_for(std::chrono::milliseconds(intOption("linger-ms", options, 1000)));
         emitEvent({{"event", "lingered"}});
       }},
  };
  return runVoiceTool(argc, argv, commands);
}
