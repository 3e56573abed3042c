/*
 * Builds one server-side OpenSSL context from a certificate and key, then runs a session for each
 * connection over a descriptor the caller supplies. A session starts in accept state, and
 * handshake() is called again after each wantRead or wantWrite until it reports done. Reads and
 * writes share moved(), which turns OpenSSL's result into a byte count, zero for "wait", or an
 * end.
 */
#include "local/http1/tls.h"

#include <openssl/err.h>

#include <fmt/format.h>

namespace local::http1 {

std::expected<std::shared_ptr<const TlsContext>, std::string> TlsContext::load(const std::string& certificate,
                                                                              const std::string& key) {
  auto fail = [&] {
    ERR_clear_error();
    return std::unexpected(fmt::format(
        "cannot serve HTTPS with the certificate {} and the key {}: both must be readable PEM files, and the key "
        "must belong to the certificate",
        certificate, key));
  };
  auto context = std::make_shared<TlsContext>();
  context->ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context->ctx_.get();
  if (!ctx) return fail();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // No renegotiation (a client could make a write wait for a read), no tickets to send after the
  // handshake (nothing here resumes sessions), and writes that may stop part way and go on from
  // another copy of the same bytes, as a non-blocking socket needs.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The key check comes last because it compares the certificate and key already loaded into the
  // context. Each early return frees the context through its owner.
  if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return fail();
  return std::shared_ptr<const TlsContext>(std::move(context));
}

std::unique_ptr<TlsSession> TlsSession::accept(const TlsContext& context, int fd) {
  SSL* ssl = SSL_new(context.get());
  if (!ssl) return nullptr;
  // The session owns `ssl` from here, so a failure of SSL_set_fd frees it. The descriptor stays
  // the caller's: SSL_free does not close one set this way.
  std::unique_ptr<TlsSession> session(new TlsSession(ssl));
  if (SSL_set_fd(ssl, fd) != 1) return nullptr;
  SSL_set_accept_state(ssl);
  return session;
}

TlsSession::Step TlsSession::handshake() {
  if (established_) return Step::done;
  int rc = SSL_do_handshake(ssl_.get());
  if (rc == 1) {
    established_ = true;
    return Step::done;
  }
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ: return Step::wantRead;
    case SSL_ERROR_WANT_WRITE: return Step::wantWrite;
    // OpenSSL's error queue belongs to the thread, and SSL_get_error consults it. An entry left
    // here could make another session's harmless wait on this thread look like a failure.
    default: ERR_clear_error(); return Step::failed;
  }
}

std::expected<std::size_t, TlsSession::Ended> TlsSession::moved(int rc, std::size_t bytes) {
  if (rc == 1) return bytes;
  switch (SSL_get_error(ssl_.get(), rc)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: return 0;
    // A peer's orderly close lands here as well as a broken connection; callers get the same
    // Ended::closed for both.
    default: ERR_clear_error(); return std::unexpected(Ended::closed);
  }
}

std::expected<std::size_t, TlsSession::Ended> TlsSession::read(char* into, std::size_t size) {
  std::size_t got = 0;
  int rc = SSL_read_ex(ssl_.get(), into, size, &got);
  return moved(rc, got);
}

std::expected<std::size_t, TlsSession::Ended> TlsSession::write(const char* from, std::size_t size) {
  if (size == 0) return 0;
  std::size_t sent = 0;
  int rc = SSL_write_ex(ssl_.get(), from, size, &sent);
  return moved(rc, sent);
}

void TlsSession::shutdown() {
  // Called once, this sends the close notice without waiting for the peer's. Before the handshake
  // is done it would be an error, hence the check.
  if (established_) (void)SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace local::http1
