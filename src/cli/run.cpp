/*
 * Turns one argument list into an exit code. Run answers version and usage requests itself and
 * otherwise hands the parsed command to dispatch, which finds its handler by an exact match on the
 * command path. Handlers give back a Status instead of printing their errors, and handle turns
 * that Status into text on the error stream and a code. One Output, built in Run, is passed
 * through all these steps, so its json and quiet flags must be set before dispatch.
 */
#include "cli/run.h"

#include <set>
#include <string_view>

#include "cli/commands/commands.h"
#include "manifest/error_lines.h"
#include "support/utf8.h"
#include "support/version.h"

namespace cli {

int Run(support::Context& ctx, std::span<const std::string> args, Reader& in, Writer& out,
        Writer& err) {
  Output o{in, out, err};
  o.interactive = isTerminal(in);

  auto parsed = parseArgs(args);
  if (!parsed) {
    // The text holds the user's argument as typed; it is cleaned like everything else shown.
    (void)err.write("error: " + clean(parsed.error()) + "\n");
    (void)err.write("Run `vmr --help` for usage.\n");
    return 2;
  }
  const Parsed& p = *parsed;
  // The version request is tested first, so it needs no command and wins over help. The next test
  // returns when there is no command, which is what makes the later `*p.def` valid.
  if (p.version) {
    o.writeResult("vmr " + std::string(support::programVersion) + "\n");
    return handle(o, o.resultStatus());
  }
  if (!p.def) {
    o.writeResult(usageRoot());
    return handle(o, o.resultStatus());
  }
  if (p.help) {
    o.writeResult(usageFor(p.sub ? *p.sub : *p.def, p.commandPath));
    return handle(o, o.resultStatus());
  }
  o.json = p.has("json");
  // JSON output implies quiet.
  o.quiet = p.has("quiet") || o.json;
  Status result = dispatch(ctx, o, p);
  // A signal that arrived while a prompt was blocked makes the read fail; that failure is the
  // interruption, not missing input.
  if (!result && ctx.cancelled()) result = std::unexpected<Failure>(support::Interrupted{});
  // A command whose result did not reach its reader has not succeeded. A handler's own error
  // says more, so it stays.
  if (result) result = o.resultStatus();
  return handle(o, result);
}

namespace {

using Handler = Status (*)(support::Context&, Output&, const Parsed&);

// `path` is compared whole with the parsed command path, so a nested command is spelled with one
// space, as in "secrets set".
struct Route {
  std::string_view path;
  Handler handler;
};

// init and login never wait on anything, so they do not take the context.
constexpr Route kRoutes[] = {
    {"init", [](support::Context&, Output& o, const Parsed& p) { return cmdInit(o, p); }},
    {"login", [](support::Context&, Output& o, const Parsed& p) { return cmdLogin(o, p); }},
    {"plan", cmdPlan},
    {"deploy", cmdDeploy},
    {"status", cmdStatus},
    {"logs", cmdLogs},
    {"rollback", cmdRollback},
    {"destroy", cmdDestroy},
    {"secrets set", cmdSecretSet},
    {"secrets list", cmdSecretList},
    {"secrets delete", cmdSecretDelete},
    {"tokens create", cmdTokenCreate},
    {"tokens list", cmdTokenList},
    {"tokens revoke", cmdTokenRevoke},
    {"stack list", cmdStackList},
    {"stack create", cmdStackCreate},
    {"stack show", cmdStackShow},
};

using CodeSet = std::set<std::string, std::less<>>;

// Codes that exit with 2. Entries in these three sets must be lower case, because apiExitCode
// lowers the received code before looking it up.
const CodeSet& invalidCodes() {
  static const CodeSet codes = {
      "dependency_cycle", "invalid_field", "invalid_json",    "invalid_reference",
      "invalid_scope",    "manifest_invalid", "quota_exceeded", "secret_missing",
      "size_limit",       "unknown_resource", "unsupported_manifest_version"};
  return codes;
}

// Codes that exit with 3.
const CodeSet& conflictCodes() {
  static const CodeSet codes = {"conflict", "deployment_in_progress", "environment_locked",
                                "lock_timeout", "name_conflict"};
  return codes;
}

// Codes that exit with 4, whatever the HTTP status.
const CodeSet& authCodes() {
  static const CodeSet codes = {
      "invalid_api_key", "invalid_token", "missing_api_key",   "missing_token",
      "personal_token_required", "scope_required", "token_expired", "token_revoked",
      "token_scope_denied", "unauthorized"};
  return codes;
}

}  // namespace

Status dispatch(support::Context& ctx, Output& out, const Parsed& p) {
  for (const auto& r : kRoutes)
    if (r.path == p.commandPath) return r.handler(ctx, out, p);
  return fail(2, "Unknown command.");
}

int handle(Output& out, const Status& status) {
  if (status) return 0;
  return handle(out, status.error());
}

int handle(Output& out, const Failure& failure) {
  if (std::holds_alternative<support::Interrupted>(failure)) {
    (void)out.err.write("Interrupted.\n");
    // 130 is the shell convention for a process ended by SIGINT: 128 plus signal number 2.
    return 130;
  }
  if (auto* e = std::get_if<manifest::Error>(&failure)) {
    reportManifestError(out, *e);
    return 2;
  }
  if (auto* e = std::get_if<api::Error>(&failure)) {
    reportAPIError(out, *e);
    return apiExitCode(*e);
  }
  if (auto* e = std::get_if<CliError>(&failure)) {
    // An empty message sets the exit code without printing anything.
    if (!e->message.empty()) out.errorf("%s", e->message);
    return e->code;
  }
  // PlainError is the last alternative. A new kind of Failure needs its own branch above, since
  // std::get throws on any other alternative.
  out.errorf("%s", std::get<PlainError>(failure).message);
  return 1;
}

void reportManifestError(Output& out, const manifest::Error& e) {
  for (const auto& line : manifest::ErrorLines(e)) out.errorf("%s", line);
}

void reportAPIError(Output& out, const api::Error& e) {
  // For these three codes the message stands alone; any other code follows it in parentheses.
  if (e.code == "http_error" || e.code == "network_error" || e.code == "invalid_response")
    out.errorf("%s", e.message);
  else
    out.errorf("%s (%s)", e.message, e.code);
  // The cause of a transport failure, under the message, indented and cleaned.
  if (!e.detail.empty()) (void)out.err.write("  " + clean(e.detail) + "\n");

  auto details = e.payload.find("details");
  if (details == e.payload.end() || !details->second.isArray()) return;
  // Seeding the set with the main message stops a detail from repeating it. With message A and
  // details A, B, B, only B is printed here, once.
  std::set<std::string, std::less<>> printed = {e.message};
  for (const auto& item : details->second.asArray()) {
    if (!item.isObject()) continue;
    std::string text = issueText(item.asObject());
    if (text.empty() || !printed.insert(text).second) continue;
    out.errorf("%s", text);
  }
}

// The code is tried before the status, so the order of the tests matters: "quota_exceeded" with
// status 403 gives 2, not 4. An unlisted code falls back on the status: 404 gives 2, 423 gives 3
// and 500 gives 5. Status 0 gives 5 before any code is considered.
int apiExitCode(const api::Error& e) {
  if (e.status == 0) return 5;
  std::string code = support::toLowerAscii(e.code);
  if (invalidCodes().contains(code)) return 2;
  if (conflictCodes().contains(code)) return 3;
  if (e.status == 401 || e.status == 403 || authCodes().contains(code)) return 4;
  if (e.status == 400 || e.status == 404 || e.status == 413 || e.status == 422) return 2;
  if (e.status == 409 || e.status == 423) return 3;
  return 5;
}

}  // namespace cli
