/*
 * Resolves options, environment and stored credentials into Settings, and checks values before
 * commands use them. loadSettings chooses the token first, because its source decides whether the
 * stored origin may be used, and then passes the chosen origin through validateBaseURL, which
 * reads it with libcurl. A missing token or stack is no error at that point: requireToken and
 * resolveStack test for those on the finished Settings. Most inputs are trimmed first, so a blank
 * value counts as absent and the next source is tried.
 */
#include "cli/settings.h"

#include "api/failure_cause.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <re2/re2.h>

#include "support/curl_api.h"
#include "support/home_dir.h"
#include "support/utf8.h"
#include "support/version.h"

namespace cli {

namespace {

// Gives an owned copy, so the result does not depend on the lifetime of the argument.
std::string trimmed(std::string_view s) { return std::string(support::trimSpace(s)); }

// An environment variable, trimmed; blank counts as unset.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : std::string();
}

// Removes every trailing slash, so a text made only of slashes becomes empty.
void stripTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

const char* kStackChoice =
    "Choose a stack with --stack, `vmr login --stack <slug>`, or a manifest stack.";

// The URL parser lets white space and control characters through inside a host or path (a
// no-break space, U+0085, U+3000). None belongs in a URL, and at the end of one they would be
// trimmed away the next time the origin is read, so the origin stored would not be the one used.
bool hasSpaceOrControl(std::string_view s) {
  while (!s.empty()) {
    support::Rune r = support::decodeRune(s);
    if (support::isSpace(r.cp) || support::isControl(r.cp)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

}  // namespace

// The path is lowered along with the host, so the result serves comparison and not requests.
std::string normaliseOrigin(std::string_view origin) {
  std::string s = support::toLowerAscii(support::trimSpace(origin));
  stripTrailingSlashes(s);
  return s;
}

bool isLoopback(std::string_view host) {
  if (support::toLowerAscii(host) == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  unsigned char v4[4];
  if (::inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, kLoopback6, 16) == 0) return true;
  return std::memcmp(v6, kMappedPrefix, 12) == 0 && v6[12] == 127;
}

Result<std::string> validateBaseURL(std::string_view origin) {
  std::string text = trimmed(origin);
  stripTrailingSlashes(text);
  auto notAnURL = [] { return fail(2, "The API URL must be an http:// or https:// URL."); };
  if (hasSpaceOrControl(text)) return notAnURL();
  // URLs are read by the HTTP library, which is only opened now; an installation without it
  // cannot reach the service at all.
  if (!support::curlAvailable()) {
    api::Error e{0, "network_error", "Could not load the HTTP library (libcurl.so.4).", {}};
    e.detail = api::missingLibraryCause().text;
    return std::unexpected<Failure>(std::move(e));
  }

  support::UrlHandle url(support::curl().url());
  // With flags 0 libcurl does not guess a missing scheme, so a bare host name is refused here.
  if (!url || support::curl().url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return notAnURL();
  auto scheme = support::urlPart(url.get(), CURLUPART_SCHEME);
  auto host = support::urlPart(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return notAnURL();
  std::string schemeText = support::toLowerAscii(*scheme);
  if (schemeText != "http" && schemeText != "https") return notAnURL();
  // The parser forgives "https:/host" and "https:///host"; neither names a host where one
  // belongs, so they are refused like any URL without a host.
  std::size_t afterScheme = schemeText.size();
  // Tests the typed text, because the parsed parts no longer show how many slashes there were. For
  // "https" the separator must start at index 5 and index 8 must exist and not be a slash.
  if (text.compare(afterScheme, 3, "://") != 0 || text.size() <= afterScheme + 3 ||
      text[afterScheme + 3] == '/')
    return notAnURL();

  std::string hostName = std::move(*host);
  // libcurl returns an IPv6 host in brackets, while isLoopback expects none: "[::1]" becomes
  // "::1".
  if (hostName.size() >= 2 && hostName.front() == '[' && hostName.back() == ']')
    hostName = hostName.substr(1, hostName.size() - 2);
  if (schemeText == "http" && !isLoopback(hostName))
    return fail(2, "The API URL must use https://. Plain http:// is only allowed for localhost.");

  // Setting a part to null removes it. The path is not in the list, so an origin may keep one.
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                         CURLUPART_FRAGMENT})
    support::curl().url_set(url.get(), part, nullptr, 0);
  support::curl().url_set(url.get(), CURLUPART_SCHEME, schemeText.c_str(), 0);
  auto canonical = support::urlPart(url.get(), CURLUPART_URL);
  if (!canonical) return notAnURL();
  // libcurl writes a bare host with "/" as its path, so slashes are stripped again after
  // rebuilding.
  stripTrailingSlashes(*canonical);
  return std::move(*canonical);
}

Result<Settings> loadSettings(Output& out, const Parsed& p) {
  // Credentials are read even when an option supplies the token, so a failed read ends the command
  // with 4 either way.
  auto stored = credentials::Read();
  if (!stored) return fail(4, "%s", stored.error());

  Settings s;
  s.Creds = stored->creds;

  if (std::string t = trimmed(p.value("token")); !t.empty()) {
    s.Token = t;
  } else if (std::string e = envValue("VELMORA_TOKEN"); !e.empty()) {
    s.Token = e;
  } else {
    s.Token = trimmed(s.Creds.Token);
    // Set even when the stored token is blank; a stored origin then still comes before the
    // environment's.
    s.fromStore = true;
  }

  std::string origin;
  const std::string storedOrigin = trimmed(s.Creds.BaseURL);
  const std::string envOrigin = envValue("VELMORA_BASE_URL");
  // The option wins with any token. The stored origin is used only with the stored token: if
  // VELMORA_TOKEN supplies the token, the choice falls to VELMORA_BASE_URL and then the default.
  if (std::string o = trimmed(p.value("base-url")); !o.empty()) {
    origin = o;
  } else if (s.fromStore && !storedOrigin.empty()) {
    origin = storedOrigin;
    // Origins that differ only in case or trailing slashes cause no warning.
    if (!envOrigin.empty() && normaliseOrigin(envOrigin) != normaliseOrigin(storedOrigin))
      out.warnf("Ignoring VELMORA_BASE_URL because the stored token belongs to %s.", storedOrigin);
  } else if (!envOrigin.empty()) {
    origin = envOrigin;
  } else {
    origin = std::string(support::defaultOrigin);
  }

  auto valid = validateBaseURL(origin);
  if (!valid) return std::unexpected(valid.error());
  s.BaseURL = *valid;

  // The stack is not checked here; resolveStack validates it if it is the one chosen.
  if (s.Creds.Stack) s.Stack = trimmed(*s.Creds.Stack);
  return s;
}

Status requireToken(const Settings& s) {
  if (support::trimSpace(s.Token).empty())
    return fail(4, "Authentication required. Run `vmr login` or set %s.", "VELMORA_TOKEN");
  return {};
}

Result<std::string> validateSlug(std::string_view slug) {
  // One letter plus up to 31 more characters gives at most 32, the same limit that truncateSlug
  // applies. FullMatch anchors both ends.
  static const RE2 pattern("[a-z][a-z0-9-]{0,31}");
  std::string s = trimmed(slug);
  if (s.empty()) return fail(2, "%s", kStackChoice);
  if (!RE2::FullMatch(s, pattern)) return fail(2, "%s", kSlugMessage);
  return s;
}

// The first non-blank candidate is final. An invalid option is reported, even if the stored stack
// would have been valid.
Result<std::string> resolveStack(const Parsed& p, const Settings& s, std::string_view manifestStack) {
  for (std::string candidate : {trimmed(p.value("stack")), s.Stack, trimmed(manifestStack)})
    if (!candidate.empty()) return validateSlug(candidate);
  return fail(2, "%s", kStackChoice);
}

Result<std::string> expandHomeOrFail(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = support::homeDirectory();
  if (!home) return fail(2, "Could not find your home directory.");
  // "~/a/../b" loses two characters and ends as "b" under the home directory. "~" loses one, and
  // joining the empty rest adds a trailing slash, which the loop below removes. A form such as
  // "~user" was already returned unchanged.
  std::filesystem::path joined = std::filesystem::path(*home) / std::string(path.substr(path == "~" ? 1 : 2));
  std::string clean = joined.lexically_normal().string();
  // A cleaned path has no trailing separator, except the root itself.
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

Result<std::string> manifestPath(const Parsed& p) {
  std::string path = p.value("manifest");
  // The option is not trimmed, so only a truly empty value selects the default name.
  if (path.empty()) path = "velmora.yaml";
  return expandHomeOrFail(path);
}

std::string environmentName(const Parsed& p, std::string_view fallback) {
  std::string env = trimmed(p.value("env"));
  return env.empty() ? std::string(fallback) : env;
}

// The id stays text, so a long one cannot overflow and "007" is kept as typed. A sign or an inner
// space is refused.
Result<std::string> parseID(std::string_view text, std::string_view kind) {
  std::string id = trimmed(text);
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
    return fail(2, "The %s id must be a number.", kind);
  return id;
}

api::Client Settings::client() const {
  return api::New(BaseURL, Token, std::string(support::programVersion));
}

}  // namespace cli
