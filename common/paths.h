// Where the programs find the model files that the set-up fetched and converted.
#pragma once

#include <filesystem>

namespace nrv {

// The data folder (NRV_DATA_DIR, fixed at build time). Nothing is downloaded at
// run time: a missing file there means the set-up has not been run.
inline std::filesystem::path dataDirectory() { return NRV_DATA_DIR; }

}  // namespace nrv
