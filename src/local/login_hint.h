// What vmr-local tells the user at start so that `vmr` can talk to it.
#pragma once

#include <string>
#include <string_view>

namespace local {

// "vmr login --base-url http://127.0.0.1:PORT < TOKEN_FILE", the path quoted for a POSIX shell
// when it needs it, ready to paste.
std::string loginCommand(int port, std::string_view tokenFile);

}  // namespace local
