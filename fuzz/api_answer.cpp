// Service answers: the status and body of one HTTP answer go through the same decoding, error
// model and lenient readers the commands use, and then through the display code that puts
// service text on the terminal. Input: two bytes of status, one byte of flags, then the body.
#include "api/answers.h"
#include "api/exchange.h"
#include "cli/commands/tokens.h"
#include "cli/commands/wait.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/run.h"
#include "fuzz_util.h"

namespace {

using support::Json;

void display(const Json& value) {
  std::string text = cli::clean(cli::format(value));
  FUZZ_CHECK(fuzz::terminalSafe(text));
  Json flat = cli::stripNewlines(value);
  if (flat.isString()) {
    FUZZ_CHECK(flat.asString().find('\n') == std::string::npos);
    FUZZ_CHECK(fuzz::terminalSafe(flat.asString()));
  }
}

// What the list commands do with each item: pick members, show them in a table.
void readLikeCommands(const Json& answer) {
  const std::vector<std::string> columns = {"id", "name", "status", "created_at", "message"};
  for (const auto& list : {api::List(answer), api::List(answer, "stacks", "items"),
                           api::List(answer, "events"), api::List(answer, "tokens", "secrets")}) {
    std::vector<std::vector<Json>> rows;
    for (const auto& item : list) {
      support::Object m = api::Map(item);
      std::vector<Json> row;
      for (const auto& c : columns) {
        auto it = m.find(c);
        row.push_back(it == m.end() ? Json() : cli::stripNewlines(it->second));
        (void)api::String(m, c);
      }
      rows.push_back(std::move(row));
      display(item);
      std::string issue = cli::clean(cli::issueText(m));
      FUZZ_CHECK(fuzz::terminalSafe(issue));
    }
    if (rows.size() <= 64) FUZZ_CHECK(fuzz::terminalSafe(cli::clean(cli::table(columns, rows))));
  }
  // The deployment and event readers of deploy, status, logs and rollback.
  if (auto found = cli::deploymentFromPayload(answer)) {
    FUZZ_CHECK(!found->deployment.empty());
    (void)cli::environmentOf(found->deployment);
  }
  support::Object deployment = cli::deploymentOf(answer);
  (void)cli::isTerminalStatus(api::String(deployment, "status"));
  (void)cli::environmentOf(deployment);
  {
    cli::StringReader in;
    cli::StringWriter out, err;
    cli::Output o{in, out, err};
    cli::EventLog log;
    for (const auto& event : api::List(answer, "events")) {
      if (!event.isObject()) continue;
      (void)cli::eventSeq(event.find("seq"));
      if (log.add(event.asObject())) cli::printEvent(o, event.asObject());
    }
    FUZZ_CHECK(fuzz::terminalSafe(out.str()));
  }
  // The deploy token readers.
  for (const auto& token : api::List(answer, "tokens")) {
    if (!token.isObject()) continue;
    const auto now = support::SysMicros{} + std::chrono::seconds{1'700'000'000};
    std::string state = cli::tokenStatus(token.asObject(), now);
    FUZZ_CHECK(state == "active" || state == "expired" || state == "revoked");
  }
  (void)cli::rawToken(api::Map(answer));

  support::Object top = api::Map(answer);
  for (const char* key : {"id", "status", "events_url", "url", "message"}) (void)api::String(answer, key);
  for (const auto& [key, member] : top) {
    (void)api::Map(member);
    (void)api::String(member, "id");
  }

  cli::StringReader in;
  cli::StringWriter out, err;
  cli::Output o{in, out, err};
  o.json = true;
  o.quiet = true;
  if (o.printJSON(answer)) {
    FUZZ_CHECK(support::parseJson(out.str()).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  api::Answer answer;
  answer.status = (data[0] << 8 | data[1]) % 600;
  answer.readFailed = (data[2] & 1) != 0;
  answer.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);

  auto parsed = api::parse(answer, "127.0.0.1:8080");
  if (parsed) {
    FUZZ_CHECK(answer.status >= 200 && answer.status <= 299 && !answer.readFailed);
    readLikeCommands(*parsed);
    return 0;
  }

  const api::Error& e = parsed.error();
  FUZZ_CHECK(!e.code.empty());
  FUZZ_CHECK(!e.message.empty());
  cli::StringReader in;
  cli::StringWriter out, err;
  cli::Output o{in, out, err};
  int code = cli::handle(o, cli::Failure(e));
  FUZZ_CHECK(code >= 1 && code <= 5);
  FUZZ_CHECK(out.str().empty());
  FUZZ_CHECK(fuzz::terminalSafe(err.str()));
  readLikeCommands(Json(e.payload));
  return 0;
}
