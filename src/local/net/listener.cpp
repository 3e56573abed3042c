#include "local/net/listener.h"

#include <httplib.h>

#include <chrono>

namespace local::net {

bool startListening(httplib::Server& server, std::thread& thread) {
  thread = std::thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server.is_running();
}

}  // namespace local::net
