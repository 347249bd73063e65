// The voice tool's event lines on standard output, and its diagnostics on
// standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/json_writer.h"

namespace nrv::voice {

using ProgressClock = std::chrono::steady_clock;
// A "last progress" time long enough ago that the next progress call prints.
inline constexpr ProgressClock::time_point kDistantPast = ProgressClock::time_point::min();

// Seconds from `since` to now; kDistantPast counts as infinitely long ago.
double secondsSince(ProgressClock::time_point since);

// One JSON object with sorted keys and a line feed, written to descriptor 1 in
// one unbuffered write. A map that cannot be serialised (a NaN, an infinity)
// is dropped silently; nothing is ever raised.
void emitEvent(const json::Object& event);

// One diagnostic line (a line feed is added) on standard error, in one write:
// what the tool tells a person reading its log, never the application.
void diagnostic(std::string_view line);

// A "chain" progress event when more than 2 s passed since `last`, which is
// then set to now; otherwise nothing.
void emitChainProgress(ProgressClock::time_point& last, int64_t restored, double fraction);

}  // namespace nrv::voice
