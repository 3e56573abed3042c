// Certificate authorities that the user adds to the system's: the files named by SSL_CERT_FILE
// and CURL_CA_BUNDLE and the certificates in the folders named by SSL_CERT_DIR (a ":"-separated
// list, as OpenSSL reads it). They are handed to libcurl as one PEM block, next to the store it
// was built with, so a company authority can be trusted without editing the system store.
// Verification itself is never switched off.
#pragma once

#include <expected>
#include <string>

#include "api/proxy_choice.h"

namespace api {

// The PEM text of every added certificate (empty when none of the variables is set), or a
// sentence naming the variable and the path that could not be used.
std::expected<std::string, std::string> addedAuthorities(const EnvReader& env);

}  // namespace api
