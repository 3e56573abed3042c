// Who may look at the console: browsers that traded the one-time code printed at start-up, or
// the personal token, for a session. Sessions live in memory only (a restart signs everyone out
// and prints a new code); the table keeps digests, never the session ids themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local/console/sign_in_limit.h"

namespace local::console {

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::hours kLifetime{12};
  // More sign-ins than this push out the session that ends first.
  static constexpr std::size_t kMaxSessions = 64;

  // Makes the one-time code; null when the system has no randomness to give.
  static std::unique_ptr<Sessions> create();

  // The code to print in the console's address.
  const std::string& code() const { return code_; }

  // A new session for the holder of the code, which then no longer works; nullopt for any other
  // text, or once the code has been used.
  std::optional<std::string> redeemCode(std::string_view code);
  // A new session for a caller who proved who they are some other way (the personal token).
  std::optional<std::string> open();
  bool valid(std::string_view session);
  void close(std::string_view session);
  // How often each client may try the personal token before it gets a session.
  SignInLimit& signIns() { return signIns_; }

  // For tests: what time it is for this table.
  void setClock(Clock::time_point (*now)()) { now_ = now; }

 private:
  explicit Sessions(std::string code);
  std::optional<std::string> openLocked();

  std::mutex mu_;
  std::string code_;
  std::string codeDigest_;  // empty once used
  std::map<std::string, Clock::time_point, std::less<>> expiry_;  // by digest of the session id
  Clock::time_point (*now_)() = &Clock::now;
  SignInLimit signIns_;
};

}  // namespace local::console
