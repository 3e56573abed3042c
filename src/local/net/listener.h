// An HTTP server's listening socket and its accept loop on a thread of its own.
#pragma once

#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace local::net {

// Socket options for a server that must be the only one on its port. The library's default
// (SO_REUSEPORT) lets a second process listen on the same port, and the kernel would then share
// the connections between two services; SO_REUSEADDR alone still allows a quick restart on the
// port just left, and binding beside the start-up's hold of the port. For set_socket_options.
void listenAlone(int sock);

// Starts the accept loop of `server` (bound already) on `thread` and waits until it accepts
// connections: a stop() that came before the loop started would be lost. False when the loop
// did not start within five seconds; the thread is the caller's to join after stop() either way.
bool startListening(httplib::Server& server, std::thread& thread);

}  // namespace local::net
