// Texts with times in them: Retry-After values (seconds or an HTTP date) and RFC 3339 times from
// the service, and the expiry a user gives for a deploy token. A wait is never negative and never
// beyond the cap; an accepted expiry is written in the one form the service reads, and reads back
// as a time after now.
#include <chrono>

#include "api/exchange.h"
#include "cli/commands/tokens.h"
#include "fuzz_util.h"
#include "support/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  const auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds{1'700'000'000};
  if (auto wait = api::retryAfter(text, now)) {
    FUZZ_CHECK(wait->count() >= 0);
    FUZZ_CHECK(*wait <= api::maxRetryAfter);
  }
  (void)support::parseHttpDate(text);
  (void)support::parseRfc3339(text);
  (void)support::parseRfc3339NoZone(text);
  (void)cli::parseISOTime(text);

  const auto tokenNow = support::SysMicros{} + std::chrono::seconds{1'700'000'000} +
                        std::chrono::milliseconds{250};
  if (auto expires = cli::parseExpires(text, tokenNow); expires && !expires->empty()) {
    FUZZ_CHECK(expires->size() == 25 && expires->ends_with("+00:00"));
    auto back = cli::parseISOTime(*expires);
    FUZZ_CHECK(back && *back > tokenNow);
  }
  return 0;
}
