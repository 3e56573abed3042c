// destroy: tear down one environment, or one resource of it. Nothing here can be undone, so every
// refusal comes before the one request, and the user must name the target twice.
#include "cli/commands/commands.h"
#include "cli/settings.h"
#include "support/utf8.h"

namespace cli {

namespace {

// Stack deploy tokens carry this prefix; only a person's own token may destroy.
constexpr std::string_view kDeployTokenPrefix = "vmr_";

}  // namespace

Status cmdDestroy(support::Context& ctx, Output& out, const Parsed& p) {
  auto settings = loadSettings(out, p);
  if (!settings) return std::unexpected(settings.error());
  // The stored token is already trimmed, so a padded deploy token cannot slip past the prefix
  // check and then be sent without its padding.
  const std::string& token = settings->Token;
  if (token.empty())
    return fail(4, "Authentication required. Run `vmr login` or set %s.", "VELMORA_TOKEN");
  if (token.starts_with(kDeployTokenPrefix))
    return fail(4,
                "Destroying an environment requires a personal API token, not a stack deploy "
                "token.");

  const std::string env(support::trimSpace(p.value("env")));
  if (env.empty()) return fail(2, "--env is required.");

  auto stack = lookupStack(p, *settings);
  if (!stack) return std::unexpected(stack.error());

  const std::string expected = *stack + "-" + env;
  if (p.value("confirm") != expected)
    return fail(2, "Pass --confirm %s to destroy %s/%s.", expected, *stack, env);

  if (!p.has("yes")) {
    if (!out.interactive)
      return fail(2, "Pass --yes to confirm the destroy in a non-interactive shell.");
    // The environment name is the user's own text, but it still reaches the terminal cleaned.
    auto answer = promptLine(
        out.in, out.err,
        clean(fmt::sprintf("Destroy %s/%s? This cannot be undone. [y/N] ", *stack, env)));
    if (!answer) return fail(2, "%s", std::string(kNoInput));
    const std::string reply = support::toLowerAscii(support::trimSpace(*answer));
    if (reply != "y" && reply != "yes") {
      out.info("Aborted.");
      return {};
    }
  }

  const std::string resource(support::trimSpace(p.value("resource")));
  support::Object body{{"environment", support::Json(env)}, {"confirm", support::Json(expected)}};
  if (!resource.empty()) body["resource"] = support::Json(resource);

  auto answer = settings->client().Destroy(ctx, *stack, std::move(body));
  if (!answer) return failed(std::move(answer.error()));

  if (out.json) return out.printJSON(*answer);
  out.printf("Destroying %s in %s/%s.", resource.empty() ? std::string("every resource") : resource,
             *stack, env);
  return {};
}

}  // namespace cli
