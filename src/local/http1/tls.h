// TLS for a server's connections: the certificate and key loaded once, and a session per
// connection driven without blocking, so that a handshake waits in the event loop as a request's
// head does and a slow client costs no thread while it shakes hands.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace local::http1 {

class TlsContext {
 public:
  // PEM files; the error says what could not be used.
  static std::expected<std::shared_ptr<const TlsContext>, std::string> load(const std::string& certificate,
                                                                           const std::string& key);
  SSL_CTX* get() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, Free> ctx_;
};

// One connection's session, on its non-blocking socket.
class TlsSession {
 public:
  // The server's side of a connection just accepted; null when OpenSSL cannot make one.
  static std::unique_ptr<TlsSession> accept(const TlsContext& context, int fd);

  enum class Step { done, wantRead, wantWrite, failed };
  // Takes the handshake as far as the socket allows.
  Step handshake();
  bool established() const { return established_; }

  // Like recv and send on a non-blocking socket: the bytes moved, 0 when the socket has none to
  // give or no room (wait for it), an error when the connection ended or broke.
  enum class Ended { closed };
  std::expected<std::size_t, Ended> read(char* into, std::size_t size);
  std::expected<std::size_t, Ended> write(const char* from, std::size_t size);
  // Bytes already decrypted and not yet read: a socket wait would not tell of them.
  bool pending() const { return SSL_pending(ssl_.get()) > 0; }
  // Tells the peer that nothing more comes (best effort, without waiting).
  void shutdown();

 private:
  struct Free {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  // What a read or write that returned `rc` after moving `bytes` comes to.
  std::expected<std::size_t, Ended> moved(int rc, std::size_t bytes);
  std::unique_ptr<SSL, Free> ssl_;
  bool established_ = false;
};

}  // namespace local::http1
