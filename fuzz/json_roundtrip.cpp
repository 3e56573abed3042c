// The JSON reader behind every service answer and the credentials file, and the writers behind
// request bodies, --json output and hashes: whatever is read must be written back as JSON that
// reads as the same value, and the canonical form must be stable.
#include "fuzz_util.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = support::parseJson(fuzz::asText(data, size));
  if (!value) return 0;
  for (support::EncodeOptions options : {support::EncodeOptions{.escapeHtml = true, .indent = false},
                                         support::EncodeOptions{.escapeHtml = false, .indent = true}}) {
    auto text = support::encode(*value, options);
    if (!text) continue;  // only a non-finite double cannot be written
    FUZZ_CHECK(support::validUtf8(*text));
    auto again = support::parseJson(*text);
    FUZZ_CHECK(again.has_value());
    auto second = support::encode(*again, options);
    FUZZ_CHECK(second.has_value());
    FUZZ_CHECK(*second == *text);
  }
  return 0;
}
