// How often one client may try the personal token at the sign-in form. Five failures are free
// (a mistyped token, an old one pasted); from the fifth on, each failure makes the client wait
// before its next try: 1 s, then twice as long after each further failure, up to 60 s. A try
// while it must wait is refused unread (429 with Retry-After) and counts for nothing, so the
// right token works as soon as the wait is over; signing in clears the count, and so do 15
// minutes without a failure. Tries sent side by side are taken one at a time once the free
// ones are used up, so a burst gets no more than its turn. The one-time code of the printed
// address is not counted: a client that guesses tokens cannot keep that address from working.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace local::console {

class SignInLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstWait{1};
  static constexpr std::chrono::seconds kLongestWait{60};
  static constexpr std::chrono::minutes kForgetAfter{15};
  // Clients remembered at once; past it the one whose last failure is oldest is forgotten.
  static constexpr std::size_t kMaxClients = 256;

  // Zero when `client` may try a token now, which it must then report with failed() or
  // succeeded(); otherwise how long it must still wait, in whole seconds rounded up.
  std::chrono::seconds begin(std::string_view client);
  // The token was wrong; returns the wait `client` now has before its next try (zero while its
  // failures are free).
  std::chrono::seconds failed(std::string_view client);
  // The token was right: the client's failures are forgotten.
  void succeeded(std::string_view client);

  // For tests: what time it is for this limit.
  void setClock(Clock::time_point (*now)()) { now_ = now; }

 private:
  struct Record {
    int failures = 0;
    int checking = 0;  // tries begun and not yet reported
    Clock::time_point lastFailure;
    Clock::time_point waitUntil;
  };
  Record& recordOf(std::string_view client, Clock::time_point now);

  std::mutex mu_;
  std::map<std::string, Record, std::less<>> clients_;
  Clock::time_point (*now_)() = &Clock::now;
};

}  // namespace local::console
