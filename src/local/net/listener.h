// An HTTP server's accept loop on a thread of its own.
#pragma once

#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace local::net {

// Starts the accept loop of `server` (bound already) on `thread` and waits until it accepts
// connections: a stop() that came before the loop started would be lost. False when the loop
// did not start within five seconds; the thread is the caller's to join after stop() either way.
bool startListening(httplib::Server& server, std::thread& thread);

}  // namespace local::net
