#include "api/failure_cause.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace api {

namespace {

// libcurl's text without its own lead-in, for use after our words.
std::string stripPrefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

std::string connectFailure(long osErrno) {
  switch (osErrno) {
    case ECONNREFUSED: return "connection refused";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "host unreachable";
    case ETIMEDOUT: return "connection timed out";
    case 0: return "could not connect";
    default: return fmt::format("could not connect: {}", std::strerror(static_cast<int>(osErrno)));
  }
}

std::string orGeneric(const std::string& text, std::string_view generic) {
  return text.empty() ? std::string(generic) : text;
}

}  // namespace

Cause describeFailure(const TransferFacts& f) {
  // A proxy that refused the tunnel answered CONNECT itself; whatever code libcurl chose.
  // 407, or 401 from some proxies when the credentials given are wrong: asking again with the
  // same credentials cannot help.
  if (f.viaProxy && (f.connectCode == 407 || f.connectCode == 401))
    return {fmt::format("proxy refused the request ({}): it asks for credentials", f.connectCode),
            true};
  if (f.viaProxy && f.connectCode >= 300)
    return {fmt::format("proxy refused the request ({})", f.connectCode), false};

  switch (f.result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {fmt::format("proxy host name not found ({})", f.proxyName), false};
    case CURLE_COULDNT_RESOLVE_HOST:
      return {"host name not found", false};
    case CURLE_COULDNT_CONNECT:
      if (f.viaProxy)
        return {fmt::format("could not connect to the proxy {}: {}", f.proxyName,
                            connectFailure(f.osErrno)),
                false};
      return {connectFailure(f.osErrno), false};
    case CURLE_OPERATION_TIMEDOUT:
      return {"no answer in time (the limit is 30 seconds per attempt)", false};
    case CURLE_PEER_FAILED_VERIFICATION: {
      // libcurl checks the host name itself; the chain is checked by the TLS library, whose
      // reason follows "SSL certificate problem: ".
      if (f.errorText.find("SSL certificate problem: ") != std::string::npos)
        return {"TLS certificate is not trusted: " +
                    stripPrefix(f.errorText, "SSL certificate problem: "),
                true};
      return {"TLS certificate is for another host name: " +
                  stripPrefix(orGeneric(f.errorText, "name mismatch"), "SSL: "),
              true};
    }
    case CURLE_SSL_CACERT_BADFILE:
      return {"the trusted certificate authorities cannot be read: " +
                  orGeneric(f.errorText, "bad certificate file"),
              true};
    case CURLE_SSL_CONNECT_ERROR:
      if (f.errorText.find("wrong version number") != std::string::npos)
        // A plain-HTTP server answered the handshake: it will do so again.
        return {"TLS handshake failed: the server does not speak TLS on this port (plain HTTP?)",
                true};
      return {"TLS handshake failed: " + orGeneric(f.errorText, "no details"), false};
    case CURLE_GOT_NOTHING:
      return {"the server closed the connection without answering", false};
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (f.osErrno == ECONNRESET) return {"connection reset by the server", false};
      return {orGeneric(f.errorText, "the connection broke"), false};
    case CURLE_WEIRD_SERVER_REPLY:
      return {"the server's answer is not HTTP", false};
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl refuses an answer that does not start with an HTTP status line (it would be
      // HTTP/0.9) with the code it has for a scheme it does not speak. Only a connection that
      // was made can have answered; an SSH banner or another protocol's greeting is no answer.
      if (f.connected)
        return {"the server's answer is not HTTP (is another program listening on this port?)",
                false};
      return {"unsupported URL scheme (use https, or http for this machine)", true};
    default:
      return {orGeneric(f.errorText, "the transfer failed"), false};
  }
}

Cause missingLibraryCause() {
  return {"libcurl.so.4 cannot be loaded; on Debian and Ubuntu it comes with the package "
          "libcurl4 (sudo apt-get install libcurl4)",
          true};
}

}  // namespace api
