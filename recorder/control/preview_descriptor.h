// Descriptor 3: the phone preview channel, when the desktop application opens
// it for us as a pipe or a socket.
//
// It is claimed first thing in main, before anything can open a file: with
// descriptor 3 free, the first file the recorder opened would get it and the
// preview would write into that file. Anything that is not a pipe or a socket
// (nothing, a file, a terminal) is replaced by /dev/null, which keeps the
// number reserved, and the preview stays unavailable.
#pragma once

namespace nrv::recorder {

inline constexpr int kPreviewDescriptor = 3;

// Claims descriptor 3 as above; returns whether it is a usable channel.
bool claimPreviewDescriptor();

// What the claim found; false before it ran.
bool previewDescriptorAvailable();

}  // namespace nrv::recorder
