/*
 * Keeps one record per client under a single mutex. begin() counts a try as being checked, and
 * failed() or succeeded() must follow to take it off again; failures set the wait that later calls
 * to begin() report.
 */
#include "local/console/sign_in_limit.h"

#include <algorithm>

namespace local::console {

SignInLimit::Record& SignInLimit::recordOf(std::string_view client, Clock::time_point now) {
  if (auto it = clients_.find(client); it != clients_.end()) return it->second;
  // A record with a try still being checked stays, however old, so that its report finds the
  // count.
  std::erase_if(clients_, [now](const auto& c) {
    return c.second.checking == 0 && c.second.lastFailure + kForgetAfter <= now;
  });
  if (clients_.size() >= kMaxClients)
    clients_.erase(std::min_element(clients_.begin(), clients_.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    }));
  Record fresh;
  // Without this a new client would look like the one with the oldest failure and be the first
  // pushed out.
  fresh.lastFailure = now;
  return clients_.emplace(std::string(client), fresh).first->second;
}

std::chrono::seconds SignInLimit::begin(std::string_view client) {
  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  Record& r = recordOf(client, now);
  if (r.checking == 0 && r.lastFailure + kForgetAfter <= now) r.failures = 0;
  if (r.waitUntil > now) return std::chrono::ceil<std::chrono::seconds>(r.waitUntil - now);
  // Past the free failures a try waits for the one being checked, whose failure sets the wait.
  if (r.failures + r.checking >= kFreeFailures && r.checking > 0) return kFirstWait;
  ++r.checking;
  return std::chrono::seconds(0);
}

std::chrono::seconds SignInLimit::failed(std::string_view client) {
  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  Record& r = recordOf(client, now);
  r.checking = std::max(r.checking - 1, 0);
  ++r.failures;
  r.lastFailure = now;
  if (r.failures < kFreeFailures) return std::chrono::seconds(0);
  // 1 s after the fifth failure, doubled with each one after it; the shift stays small.
  int doublings = std::min(r.failures - kFreeFailures, 16);
  // The fifth failure gives 1 s, the eighth 8 s; the eleventh would give 64 s and is cut to 60.
  std::chrono::seconds wait = std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kLongestWait);
  r.waitUntil = now + wait;
  return wait;
}

void SignInLimit::succeeded(std::string_view client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  it->second.checking = std::max(it->second.checking - 1, 0);
  // Other tries of this client may still be in progress; the record then stays for their reports,
  // with its failures and wait cleared.
  if (it->second.checking == 0) {
    clients_.erase(it);
  } else {
    it->second.failures = 0;
    it->second.waitUntil = {};
  }
}

}  // namespace local::console
