/*
 * Reserves a loopback TCP port by binding a socket to it without listening, and words the reason
 * when that fails. holdPort() hands errno to listenError(), which picks advice by error and names
 * the option from the given role.
 */
#include "local/port_hold.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace local {

std::string listenError(int port, int error, PortRole role) {
  std::string why;
  switch (error) {
    case EADDRINUSE:
      why = fmt::format("the port is in use (by another vmr-local or another program); stop that, "
                        "choose another port with {0} N, or use {0} 0 for a free one",
                        role.option);
      break;
    case EACCES:
    case EPERM:
      why = fmt::format("permission denied (ports below 1024 need privileges); choose a port above "
                        "1023 with {0} N, or use {0} 0 for a free one",
                        role.option);
      break;
    default:
      why = fmt::format("{}; use {} 0 for a free port", std::strerror(error), role.option);
  }
  return fmt::format("cannot listen on 127.0.0.1:{}{}: {}", port, role.purpose, why);
}

std::expected<support::UniqueFd, std::string> holdPort(int port, PortRole role) {
  // The empty descriptor is a success here, so callers must test the expected, not valid().
  if (port == 0) return support::UniqueFd();
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(listenError(port, errno, role));
  // The option has to be set before bind() to count for it.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast keeps the low 16 bits, so the caller must pass at most 65535: 65616 would become 80.
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(listenError(port, errno, role));
  return fd;
}

}  // namespace local
