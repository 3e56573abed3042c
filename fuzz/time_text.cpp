// Texts with times in them that come from the service: Retry-After values (seconds or an HTTP
// date) and RFC 3339 times. A wait is never negative and never beyond the cap.
#include <chrono>

#include "api/exchange.h"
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
  return 0;
}
