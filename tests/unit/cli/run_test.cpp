/*
 * Checks how a finished command becomes an exit code and error text, then drives whole command
 * lines through the entry point with in-memory streams. Table cases feed one failure at a time to
 * the handler and compare the full text, so wording, line order and line ends are all pinned. The
 * signal tests raise real signals inside the test process. They need the scope object alive before
 * the raise, and they look at the same context that a waiting command would sleep on.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/signals.h"

namespace cli {
namespace {

using support::Array;
using support::Json;
using support::Object;

// The err field holds the complete expected error text, line ends included. An empty string means
// that nothing may be written.
struct HandleCase {
  std::string name;
  Failure failure;
  int code;
  std::string err;
};

api::Error apiError(int status, std::string code, std::string message, Object payload = {}) {
  return api::Error{status, std::move(code), std::move(message), std::move(payload)};
}

// Details replace the headline of a manifest error: five entries give three lines, because the
// repeated workers.api line appears once and the entry with neither path nor message is dropped.
// The path "<root>" is left out in front of a detail but kept when it belongs to the error itself.
// An API error keeps its headline and appends the details, falling back to the detail's code when
// it has no message, as in "resources.db: unknown".
TEST(Handle, MapsEachErrorClassToLinesAndCode) {
  const std::vector<HandleCase> cases = {
      {"interrupted", support::Interrupted{}, 130, "Interrupted.\n"},
      {"manifest without details", manifest::Error{"manifest_invalid", "", "Bad manifest.", {}}, 2,
       "error: Bad manifest.\n"},
      {"manifest with path", manifest::Error{"x", "<root>", "Top level.", {}}, 2,
       "error: <root>: Top level.\n"},
      {"manifest details",
       manifest::Error{"manifest_invalid",
                       "ignored.path",
                       "ignored message",
                       {{"a", "workers.api", "Set a main file."},
                        {"b", "workers.api", "Set a main file."},
                        {"c", "<root>", "Set a version."},
                        {"d", "", "Plain."},
                        {"e", "", ""}}},
       2,
       "error: workers.api: Set a main file.\nerror: Set a version.\nerror: Plain.\n"},
      {"api conflict any case", apiError(400, "CONFLICT", "Busy."), 3, "error: Busy. (CONFLICT)\n"},
      {"api no status", apiError(0, "invalid_json", "Bad body."), 5, "error: Bad body. (invalid_json)\n"},
      {"api network", apiError(0, "network_error", "Could not reach the service."), 5,
       "error: Could not reach the service.\n"},
      {"api http_error", apiError(500, "http_error", "Server error."), 5, "error: Server error.\n"},
      {"api empty code", apiError(418, "", "Odd."), 5, "error: Odd. ()\n"},
      {"api details",
       apiError(422, "manifest_invalid", "Invalid manifest.",
                Object{{"details",
                        Json(Array{Json(Object{{"path", Json("<root>")}, {"message", Json("Invalid manifest.")}}),
                                   Json("not an object"),
                                   Json(Object{{"path", Json("resources.db")}, {"code", Json("unknown")}}),
                                   Json(Object{{"path", Json("resources.db")}, {"code", Json("unknown")}}),
                                   Json(Object{})})}}),
       2, "error: Invalid manifest. (manifest_invalid)\nerror: resources.db: unknown\n"},
      {"api details not a list", apiError(400, "bad", "Bad.", Object{{"details", Json("x")}}), 2,
       "error: Bad. (bad)\n"},
      {"cli error", CliError{"Choose a stack.", 2}, 2, "error: Choose a stack.\n"},
      {"cli error silent", CliError{"", 3}, 3, ""},
      {"cli error percent", CliError{"100% \x1b done", 1}, 1, "error: 100% \xEF\xBF\xBD done\n"},
      {"plain error", PlainError{"Could not encode the response."}, 1,
       "error: Could not encode the response.\n"},
  };
  for (const auto& c : cases) {
    StringReader in;
    StringWriter out, err;
    Output o{in, out, err};
    // The case is const, so the failure is copied into the status and the table stays intact for
    // the name and text checks.
    EXPECT_EQ(handle(o, Status(std::unexpected(c.failure))), c.code) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }

  // Success is the remaining path: a status that holds no error gives 0 and leaves the error
  // stream empty.
  StringReader in;
  StringWriter out, err;
  Output o{in, out, err};
  EXPECT_EQ(handle(o, Status{}), 0);
  EXPECT_EQ(err.str(), "");
}

// Status 0 comes first, so even "conflict" gives 5 there. Next comes a recognised code, compared
// without regard to case: 401 with "lock_timeout" gives 3 although 401 alone gives 4. The status
// decides when the code says nothing, as with 409 and "z", which gives 3.
TEST(APIExitCode, Precedence) {
  struct Case {
    int status;
    std::string code;
    int want;
  };
  const std::vector<Case> cases = {
      {0, "conflict", 5},          {0, "invalid_token", 5},
      {500, "Invalid_Field", 2},   {409, "quota_exceeded", 2},
      {401, "lock_timeout", 3},    {200, "Environment_Locked", 3},
      {500, "token_revoked", 4},   {401, "whatever", 4},
      {403, "", 4},                {400, "x", 2},
      {404, "not_found", 2},       {413, "too_big", 2},
      {422, "y", 2},               {409, "z", 3},
      {423, "locked", 3},          {429, "rate_limited", 5},
      {503, "unavailable", 5},     {500, "internal", 5},
      {418, "teapot", 5},          {200, "", 5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(apiExitCode(apiError(c.status, c.code, "m")), c.want) << c.status << " " << c.code;
}

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// Builds a new context and new streams per call, so neither a cancellation nor leftover output can
// pass from one command line to the next.
RunResult run(std::vector<std::string> args) {
  support::Context ctx;
  StringReader in;
  StringWriter out, err;
  int code = Run(ctx, args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(Run, AnswersVersionAndHelpItself) {
  // Version wins although help is given first, so the order of the two flags does not matter here.
  auto v = run({"--help", "--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "vmr 1.0.5\n");

  auto h = run({"--help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out, usageRoot());

  auto sub = run({"tokens", "revoke", "--help"});
  EXPECT_EQ(sub.code, 0);
  EXPECT_TRUE(sub.out.starts_with("usage: vmr tokens revoke [options] ID\n\nRevoke a deploy token.\n"));
  EXPECT_EQ(sub.err, "");
}

TEST(Run, ParseErrorLinesAreWrittenAsIs) {
  // The parse error is not cleaned or formatted: the word is already quoted.
  auto r = run({"st%sck"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // The percent sign has to survive: if this line were used as a format string, "%s" would ask for
  // an argument that is not there.
  EXPECT_EQ(r.err, "error: unknown command \"st%sck\"\nRun `vmr --help` for usage.\n");
}

TEST(Run, ParseErrorShowsTheArgumentCleaned) {
  // An argument can come from anywhere a script takes it; its control bytes must not reach the
  // terminal.
  auto r = run({"status", "--bogus\x1b]0;pwned\x07\xff"});
  EXPECT_EQ(r.code, 2);
  // The escape byte, the bell byte and the invalid UTF-8 byte each turn into one U+FFFD, while the
  // printable "]0;pwned" between them stays.
  EXPECT_EQ(r.err,
            "error: unrecognized argument: --bogus\uFFFD]0;pwned\uFFFD\uFFFD\n"
            "Run `vmr --help` for usage.\n");
}

TEST(Dispatch, PathWithoutHandler) {
  support::Context ctx;
  StringReader in;
  StringWriter out, err;
  Output o{in, out, err};
  Parsed p;
  // The path is set by hand, without the parser, so that dispatch itself has to answer for a path
  // it has no handler for.
  p.commandPath = "stack delete";
  auto s = dispatch(ctx, o, p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(std::get<CliError>(s.error()), (CliError{"Unknown command.", 2}));
}

// What a waiting handler does: sleep on the context until it is cancelled.
TEST(Signals, TerminationCancelsTheContextAndEndsAWait) {
  support::Context ctx;
  // Passing a null new action makes sigaction read the current handler without changing it.
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    // The scope must exist before the raise, because the default action of SIGTERM would end the
    // whole test program.
    SignalScope scope(ctx);
    // In the calling thread raise returns after the handler has run, so the cancelled flag can be
    // checked on the next line without waiting.
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(ctx.cancelled());
    // The wait returns at once instead of sleeping for an hour.
    EXPECT_FALSE(ctx.sleep(std::chrono::hours(1)));
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  // The inner block has ended, so the scope is gone and the earlier handler must be back. The
  // flags and the signal mask are not compared.
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  StringReader in;
  StringWriter out, err;
  Output o{in, out, err};
  EXPECT_EQ(handle(o, Failure(support::Interrupted{})), 130);
  EXPECT_EQ(err.str(), "Interrupted.\n");
}

TEST(Signals, InterruptCancelsTheContext) {
  support::Context ctx;
  SignalScope scope(ctx);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(ctx.cancelled());
}

}  // namespace
}  // namespace cli
