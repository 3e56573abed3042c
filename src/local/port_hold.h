// The service's port, taken before anything else happens at start.
#pragma once

#include <expected>
#include <string>

#include "support/file.h"

namespace local {

// Binds a socket to 127.0.0.1:port (without listening) and keeps it while the holder lives, so
// that a start that cannot have its port fails before it writes anything to the data folder. The
// socket allows address reuse, so the HTTP server can still bind the same port next to it. Port 0
// holds nothing: any free port will do. The error says why the port cannot be had and what to do.
std::expected<support::UniqueFd, std::string> holdPort(int port);

// "cannot listen on 127.0.0.1:PORT: REASON; ADVICE" for the errno of a failed bind.
std::string listenError(int port, int error);

}  // namespace local
