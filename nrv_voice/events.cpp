/*
 * Writes event and diagnostic lines straight to the standard descriptors and limits chain progress
 * events by a time stamp the caller keeps.
 */
#include "nrv_voice/events.h"

#include <unistd.h>

#include <limits>
#include <string>

#include "common/io.h"

namespace nrv::voice {

double secondsSince(ProgressClock::time_point since) {
  // Subtracting the smallest time point from now can overflow the signed tick count, so it is
  // answered without arithmetic.
  if (since == kDistantPast) return std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(ProgressClock::now() - since).count();
}

void emitEvent(const json::Object& event) {
  auto line = json::serialize(event);
  if (!line) return;
  *line += '\n';
  writeFully(STDOUT_FILENO, *line);
}

void diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  writeFully(STDERR_FILENO, text);
}

void emitChainProgress(ProgressClock::time_point& last, int64_t restored, double fraction) {
  // A caller starting from kDistantPast gets infinity here, so its first call prints.
  if (!(secondsSince(last) > 2.0)) return;
  last = ProgressClock::now();
  emitEvent({{"chainFraction", fraction},
             {"event", "progress"},
             {"phase", "chain"},
             {"restoredSeconds", static_cast<double>(restored) / 48000.0}});
}

}  // namespace nrv::voice
