// API origins from the command line, the environment and the credentials file. An accepted
// origin is https (or http on a loopback host), carries no user, password, query or fragment,
// and is a fixed point: checking it again gives it back unchanged.
#include "cli/settings.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::asText(data, size);
  if (text.find('\0') != std::string_view::npos) return 0;  // no C string can carry it
  (void)cli::normaliseOrigin(text);
  auto origin = cli::validateBaseURL(text);
  if (!origin) return 0;
  const std::string& o = *origin;
  FUZZ_CHECK(o.starts_with("https://") || o.starts_with("http://"));
  const std::string_view rest = std::string_view(o).substr(o.find("://") + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  FUZZ_CHECK(!authority.empty());
  FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  FUZZ_CHECK(o.find('?') == std::string::npos);
  FUZZ_CHECK(o.find('#') == std::string::npos);
  FUZZ_CHECK(o.back() != '/');
  // Bytes above ASCII may stay (a host may be an international name); nothing that could end a
  // request line or a header may.
  for (unsigned char c : o) FUZZ_CHECK(c > 0x20 && c != 0x7f);
  auto again = cli::validateBaseURL(o);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == o);
  return 0;
}
