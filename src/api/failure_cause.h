// Why a request got no answer, in plain words for the line under "Could not reach ...", and
// whether trying again could help.
#pragma once

#include <curl/curl.h>

#include <string>

namespace api {

// What libcurl reported about a transfer that failed.
struct TransferFacts {
  CURLcode result = CURLE_OK;
  std::string errorText;  // libcurl's error buffer
  long osErrno = 0;       // CURLINFO_OS_ERRNO
  long connectCode = 0;   // the proxy's answer to CONNECT, 0 when there was none
  bool connected = false; // a connection was made (to the server or the proxy)
  bool viaProxy = false;
  std::string proxyName;  // host:port of the proxy, never its credentials
};

struct Cause {
  std::string text;
  // Retrying cannot change the outcome (an untrusted certificate, a proxy asking for
  // credentials): the failure is reported at once.
  bool permanent = false;
};

Cause describeFailure(const TransferFacts& facts);

// The cause when libcurl itself cannot be loaded.
Cause missingLibraryCause();

}  // namespace api
