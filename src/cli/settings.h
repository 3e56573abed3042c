// Where a command sends its requests and as whom: origin, token and stack, resolved from options,
// environment variables, the stored credentials and the manifest, with a fixed precedence.
#pragma once

#include <string>
#include <string_view>

#include "api/client.h"
#include "cli/args.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "credentials/credentials.h"

namespace cli {

struct Settings {
  std::string BaseURL;  // validated, canonical, no trailing "/"
  std::string Token;    // trimmed; may be empty (requireToken refuses that)
  std::string Stack;    // the stored default stack, trimmed, or ""
  credentials::Credentials Creds;  // the stored values exactly as read
  bool fromStore = false;          // the token came from the credentials file

  // A new service client for these settings; each call gives an equivalent, independent one.
  api::Client client() const;
};

// A command's settings and the stack it works on.
struct Target {
  Settings settings;
  std::string stack;
};

Result<Settings> loadSettings(Output& out, const Parsed& p);

// Only for comparing two origins: trimmed, lower case, no trailing "/".
std::string normaliseOrigin(std::string_view origin);

// The canonical origin: lower-case scheme, no user, password, query, fragment or trailing "/".
// Plain http only for loopback hosts.
Result<std::string> validateBaseURL(std::string_view origin);

// localhost (any case), 127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6. No brackets.
bool isLoopback(std::string_view host);

Status requireToken(const Settings& s);

// The refusal of a text that cannot be a stack slug.
inline constexpr const char* kSlugMessage =
    "Set a stack slug that starts with a lowercase letter and uses lowercase letters, numbers, "
    "and hyphens.";

Result<std::string> validateSlug(std::string_view slug);

// Option, then stored default, then the manifest's stack; the winner must be a valid slug.
Result<std::string> resolveStack(const Parsed& p, const Settings& s, std::string_view manifestStack);

// As resolveStack, with the stack peeked from the manifest file (not validated).
Result<std::string> lookupStack(const Parsed& p, const Settings& s);

// loadSettings, requireToken, lookupStack.
Result<Target> lookup(Output& out, const Parsed& p);

// The manifest option (as given) or "velmora.yaml", with "~" expanded.
Result<std::string> manifestPath(const Parsed& p);

// "~" or "~/..." with the home directory put in (the path cleaned); every other path unchanged.
// Unlike manifest::expandHome, which leaves the path as it is, an unknown home is an error.
Result<std::string> expandHomeOrFail(std::string_view path);

std::string environmentName(const Parsed& p, std::string_view fallback);

// Digits only (leading zeros kept); kind is "deployment" or "token".
Result<std::string> parseID(std::string_view text, std::string_view kind);

}  // namespace cli
