// What a binding call or a harness trace touched, as a request's record keeps it
// (request_log.h): the keys, statement, parameters and counts of a call, read from the call and
// its answer; the URL, status and duration of an outbound fetch. Texts come out whole here; the
// log masks and cuts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local/runtime/request_log.h"
#include "support/json.h"

namespace local::runtime {

// A binding call `op` ("kv/get", "db/all", ...) with its alias and args, and how it ended:
// `status` and `answer` (the value, or the error), or for a database call the answer's JSON text
// in `encoded`, from which the rows and changes are counted.
RecordedCall recordedCall(std::string_view op, const support::Json& call, int status, const support::Json& answer,
                          std::string_view encoded);

// The request a call or trace names (its "request" member, the id of x-vmr-request); none when
// it names none.
std::optional<std::uint64_t> requestOf(const support::Json& call);

// The rows of a database answer's "results" and the "changes" of its meta, counted in its text
// without reading it into values; -1 for what it does not hold.
struct DbCounts {
  std::int64_t rows = -1;
  std::int64_t changes = -1;
};
DbCounts dbCounts(std::string_view encoded);

// A value's first kShownBytes for a record: {"text", "bytes"} when they are UTF-8, else
// {"bytes"} alone. `wire` is {"base64": ...}; null for anything else.
support::Json shownValue(const support::Json& wire);

}  // namespace local::runtime
