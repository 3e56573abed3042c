#pragma once

#include <string_view>

#include "build_config.h"

namespace support {

// The one place the version text lives: --version, the User-Agent and generated workflows read it.
inline constexpr std::string_view programVersion = VMR_VERSION_TEXT;

// The hosted service's origin when nothing else names one.
inline constexpr std::string_view defaultOrigin = VMR_DEFAULT_ORIGIN_TEXT;

// Where released binaries are downloaded from (the workflow written by `init`).
inline constexpr std::string_view releaseOrigin = VMR_RELEASE_ORIGIN_TEXT;

}  // namespace support
