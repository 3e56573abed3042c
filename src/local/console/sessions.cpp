/*
 * Trades the one-time code for a session and keeps the table of live sessions. Both ways in meet
 * in openLocked, which stores an expiry under the session's digest; valid and close digest what
 * they are given to find it again. One mutex guards the table and the code's digest.
 */
#include "local/console/sessions.h"

#include <algorithm>

#include "local/crypto/credentials.h"

namespace local::console {
namespace {

// 128 bits for the code, which works once and only until it is used; 256 for a session.
constexpr std::size_t kCodeBytes = 16;
constexpr std::size_t kSessionBytes = 32;

}  // namespace

std::unique_ptr<Sessions> Sessions::create() {
  auto bytes = crypto::randomBytes(kCodeBytes);
  if (!bytes) return nullptr;
  return std::unique_ptr<Sessions>(new Sessions(crypto::hexEncode(*bytes)));
}

// The digest is taken from code_, not from the moved-out parameter, which works because code_ is
// declared first and so initialised first.
Sessions::Sessions(std::string code) : code_(std::move(code)), codeDigest_(crypto::tokenDigest(code_)) {}

std::optional<std::string> Sessions::redeemCode(std::string_view code) {
  std::lock_guard lock(mu_);
  // Compared as digests, so that the time taken says nothing about how much of a guess matched.
  if (codeDigest_.empty() || code.empty() || crypto::tokenDigest(code) != codeDigest_) return std::nullopt;
  codeDigest_.clear();
  return openLocked();
}

std::optional<std::string> Sessions::open() {
  std::lock_guard lock(mu_);
  return openLocked();
}

// The caller must hold mu_, which cannot be locked twice by one thread.
std::optional<std::string> Sessions::openLocked() {
  auto bytes = crypto::randomBytes(kSessionBytes);
  if (!bytes) return std::nullopt;
  Clock::time_point now = now_();
  // Expired entries go first, so a live session is pushed out only when 64 live ones remain.
  std::erase_if(expiry_, [now](const auto& e) { return e.second <= now; });
  if (expiry_.size() >= kMaxSessions)
    expiry_.erase(std::min_element(expiry_.begin(), expiry_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
  std::string session = crypto::hexEncode(*bytes);
  expiry_[crypto::tokenDigest(session)] = now + kLifetime;
  return session;
}

bool Sessions::valid(std::string_view session) {
  if (session.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = expiry_.find(crypto::tokenDigest(session));
  if (it == expiry_.end()) return false;
  // Use does not extend a session; it ends 12 hours after it was opened, and at that exact moment
  // it is already invalid.
  if (it->second > now_()) return true;
  expiry_.erase(it);
  return false;
}

void Sessions::close(std::string_view session) {
  std::lock_guard lock(mu_);
  if (auto it = expiry_.find(crypto::tokenDigest(session)); it != expiry_.end()) expiry_.erase(it);
}

}  // namespace local::console
