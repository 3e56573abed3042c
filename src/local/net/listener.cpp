/*
 * Sets a server's socket options and starts its accept loop, polling from the calling thread until
 * it runs.
 */
#include "local/net/listener.h"

#include <sys/socket.h>

#include <httplib.h>

#include <chrono>

namespace local::net {

void listenAlone(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

bool startListening(httplib::Server& server, std::thread& thread) {
  // The thread keeps a reference, so `server` must outlive it.
  thread = std::thread([&server] { server.listen_after_bind(); });
  // 5000 sleeps of 1 ms make up the five seconds.
  for (int i = 0; i < 5000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server.is_running();
}

}  // namespace local::net
