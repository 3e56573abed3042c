// Following a deployment: reading it out of service answers, fetching its events page by page,
// printing them, and polling until it ends. Shared by deploy, status, logs and rollback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "api/client.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "support/context.h"
#include "support/json.h"

namespace cli {

// Waits between polls, used in turn; the last one repeats.
inline constexpr std::array<std::chrono::seconds, 4> pollIntervals{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(3),
    std::chrono::seconds(5)};

inline constexpr std::chrono::minutes waitLimit{20};

inline constexpr std::int64_t eventPageSize = 200;

// Exact, case-sensitive: a status the service spells differently is still in progress.
bool isTerminalStatus(std::string_view status);

// Absent or null: ""; text as it is; numbers as received; anything else in its generic form.
std::string scalarString(const support::Json* value);

struct FoundDeployment {
  support::Object deployment;
  std::string id;
};

// The deployment of a create/rollback answer: its "deployment" object, or the answer itself when
// it has an "id", or the answer with "id" taken from "deployment_id".
Result<FoundDeployment> deploymentFromPayload(const support::Json& answer);

// The deployment of a GetDeployment answer: its non-empty "deployment" object, else the answer.
support::Object deploymentOf(const support::Json& answer);

// The environment name of a deployment: "environment" as text, or its object's "name" or
// "slug", else "environment_name", else "env"; possibly empty.
std::string environmentOf(const support::Object& deployment);

// A decimal integer (optional sign, then digits) held as a number or as text; 0 otherwise.
std::int64_t eventSeq(const support::Json* value);

// Every event object after `after`, fetching further pages while full pages keep advancing.
// The result may repeat events a caller has already handled.
api::Result<support::Array> eventsSince(const support::Context& ctx, api::Client& client,
                                        std::string_view stack, std::string_view id,
                                        std::int64_t after);

// One line "seq  level  message" straight to standard output (quiet mode does not hide events).
void printEvent(const Output& out, const support::Object& event);

// True when the whole duration passed, false when the context ended first.
bool sleepCtx(const support::Context& ctx, std::chrono::nanoseconds d);

// Events already handled in one run, so that each is handled once.
class EventLog {
 public:
  // True when the event is new; it is then recorded.
  bool add(const support::Object& event);
  std::int64_t highest() const { return highest_; }

 private:
  std::set<std::int64_t> seen_;
  std::int64_t highest_ = 0;
};

// Polls the deployment until it ends (exit 0 when it succeeded, 1 otherwise), the wait limit
// passes (exit 3) or the context is cancelled, printing new events as they arrive.
Status waitFor(const support::Context& ctx, const Output& out, api::Client& client,
               std::string_view stack, std::string_view id);

// As waitFor with another limit, so that the time-out path can be tried without a long wait.
Status waitFor(const support::Context& ctx, const Output& out, api::Client& client,
               std::string_view stack, std::string_view id, std::chrono::nanoseconds limit);

}  // namespace cli
