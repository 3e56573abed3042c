// How a request's record keeps what it saw (request_log.h): every text masked of the values the
// worker was given in env, then cut to a stated size; a request's target without its query values.
// Masking comes before cutting, so that a cut never leaves the first half of a secret behind.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace local::runtime {

// The most of one text (a key, a statement, a parameter, a URL, a line, a body) a record keeps.
inline constexpr std::size_t kShownBytes = 1024;

// Replaces every env value of a worker found in a text by "[env NAME]". The runtime does not
// tell a secret from a variable here, so every value counts as secret: one of kMinMaskedBytes or
// more wherever it appears in a text, a shorter one when it is the whole text.
class EnvMask {
 public:
  static constexpr std::size_t kMinMaskedBytes = 4;
  EnvMask() = default;
  explicit EnvMask(const support::Object& env);
  std::string operator()(std::string_view text) const;
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;  // value, name: the longest first
};

// `text` cut to at most `limit` bytes, never inside a UTF-8 character; `cut` says whether it was.
std::string cutAt(std::string_view text, std::size_t limit, bool& cut);

// "/users/42?id=…&sort=…": the path as sent, each query parameter by its name alone (its value
// may be a token or anything else a record must not keep).
std::string targetWithoutQueryValues(std::string_view target);
// A URL a worker fetched, the same way, and without the user and password it may name
// ("https://user:pw@host/x?k=v" is "https://host/x?k=…"); its fragment is dropped too.
std::string urlWithoutSecrets(std::string_view url);

}  // namespace local::runtime
