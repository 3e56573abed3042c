// The service's ports, taken before anything else happens at start.
#pragma once

#include <expected>
#include <string>

#include "support/file.h"

namespace local {

// Which of the service's ports: how a message names it, and the option that chooses it.
struct PortRole {
  const char* purpose;  // "" for the API port, " for workers" for the apps port
  const char* option;   // "--port", "--apps-port"
};
inline constexpr PortRole kApiPort{"", "--port"};
inline constexpr PortRole kAppsPort{" for workers", "--apps-port"};

// Binds a socket to 127.0.0.1:port (without listening) and keeps it while the holder lives, so
// that a start that cannot have its port fails before it writes anything to the data folder. The
// socket allows address reuse, so the HTTP server can still bind the same port next to it. Port 0
// holds nothing: any free port will do. The error says why the port cannot be had and what to do.
std::expected<support::UniqueFd, std::string> holdPort(int port, PortRole role = kApiPort);

// "cannot listen on 127.0.0.1:PORT[ for workers]: REASON; ADVICE" for the errno of a failed bind.
std::string listenError(int port, int error, PortRole role = kApiPort);

}  // namespace local
