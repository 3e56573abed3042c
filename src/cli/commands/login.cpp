// `vmr login`: stores a token with the origin it belongs to and a default stack. The service is
// not asked; the token is a secret and appears in no output, message or error.
#include <optional>
#include <string>

#include "cli/commands/commands.h"
#include "cli/settings.h"
#include "credentials/credentials.h"
#include "support/json.h"
#include "support/utf8.h"

namespace cli {

namespace {

// The token to store: the option, else typed without echo at a terminal, else the first line of
// piped input. The environment's token is for commands that run, not something to persist.
Result<std::string> tokenToStore(Output& out, const Parsed& p) {
  std::string token(support::trimSpace(p.value("token")));
  if (token.empty()) {
    auto read = out.interactive ? readSecret(out.in, out.err, "Velmora token: ") : readLine(out.in);
    if (!read) return fail(2, "%s", kNoInput);
    token = support::trimSpace(*read);
  }
  if (token.empty()) return fail(4, "A token is required.");
  return token;
}

Result<std::optional<std::string>> defaultStack(const Parsed& p, const Settings& s) {
  if (p.isSet("stack")) {
    std::string stack(support::trimSpace(p.value("stack")));
    if (stack.empty()) return std::optional<std::string>();
    auto valid = validateSlug(stack);
    if (!valid) return std::unexpected(valid.error());
    return std::optional<std::string>(*valid);
  }
  if (s.Creds.Stack) {
    std::string stack(support::trimSpace(*s.Creds.Stack));
    if (!stack.empty()) return std::optional<std::string>(stack);
  }
  return std::optional<std::string>();
}

}  // namespace

Status cmdLogin(Output& out, const Parsed& p) {
  auto settings = loadSettings(out, p);
  if (!settings) return std::unexpected(settings.error());

  auto token = tokenToStore(out, p);
  if (!token) return std::unexpected(token.error());

  auto stack = defaultStack(p, *settings);
  if (!stack) return std::unexpected(stack.error());

  std::optional<std::string_view> storedStack;
  if (*stack) storedStack = **stack;
  if (auto written = credentials::Write(settings->BaseURL, storedStack, *token); !written)
    return fail(4, "%s", written.error());

  if (out.json) {
    auto path = credentials::Path();
    return out.printJSON(support::Json(support::Object{
        {"base_url", support::Json(settings->BaseURL)},
        {"credentials", support::Json(path.value_or(""))},
        {"logged_in", support::Json(true)},
        {"stack", *stack ? support::Json(**stack) : support::Json(nullptr)},
    }));
  }
  out.printf("Logged in to %s.", settings->BaseURL);
  if (*stack) out.printf("Default stack: %s.", **stack);
  return {};
}

}  // namespace cli
