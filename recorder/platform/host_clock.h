// The host clock: the one clock that stamps captured frames, audio buffers
// and input events, whatever the backend.
#pragma once

namespace nrv::recorder {

// Seconds of the host clock. Safe from any thread.
//
// At the default speed of 1 these are the seconds of CLOCK_MONOTONIC. At
// another speed the clock goes on from where it was when the speed was set,
// that many times faster than real time. Sources that pace themselves on
// this clock (the synthetic platform's) then deliver a long recording in a
// fraction of its length.
double hostSeconds();

// Makes hostSeconds() run `speed` times as fast as real time (speed > 0 and
// finite, else std::invalid_argument). Call once at start-up, before any
// thread reads the clock: a clock that changes speed under a running
// recording jumps. Only the synthetic platform's test program calls it; real
// capture devices stamp their own samples in real time.
void setHostClockSpeed(double speed);

// The speed set by setHostClockSpeed(), 1 by default. Sources that pace
// themselves on hostSeconds() sleep a host interval / speed in wall time.
double hostClockSpeed();

}  // namespace nrv::recorder
