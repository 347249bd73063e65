// The host clock: the one clock that stamps captured frames, audio buffers
// and input events, whatever the backend.
#pragma once

namespace nrv::recorder {

// Seconds of the monotonic host clock (CLOCK_MONOTONIC). Safe from any
// thread.
double hostSeconds();

}  // namespace nrv::recorder
