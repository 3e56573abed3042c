// Every request a worker answered on the apps port, with what it did: the binding calls it made,
// in order and with their durations, its outbound fetches, and the lines it wrote. Kept in memory
// per worker, newest last, bounded in count and in bytes (docs/local-runtime.md, "Requests").
//
// A record begins when the apps port passes a request on (the runtime gives it an id, which the
// worker's harness gets in the x-vmr-request header and names in each call and trace it sends);
// it ends when the harness reports the worker's answer, or when vmr-local answers the request
// itself (a time-out, a process that ended). Everything a record keeps is masked of the worker's
// env values and cut to kShownBytes (recorded_text.h) before it is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/runtime/recorded_text.h"
#include "support/json.h"

namespace local::runtime {

using RequestClock = std::chrono::steady_clock;

// One binding call or outbound fetch a request made.
struct RecordedCall {
  std::string kind;    // "kv", "database", "bucket", "queue" or "fetch"
  std::string op;      // "get", "put", "all", "run", ...; a fetch's method
  std::string alias;   // the binding's name in env; empty for a fetch
  support::Object detail;  // what it touched (keys, statement, parameters, rows, URL, ...)
  int status = 200;    // a call: 200 or the status of its refusal; a fetch: the HTTP status, 0 when it failed
  std::string error;   // why it failed, when it did
  double ms = 0;       // how long it took
  RequestClock::time_point startedAt{};
};

struct RecordedLine {
  std::string stream;  // "stdout" or "stderr"
  std::string text;    // with its colour sequences, masked and cut
  bool cut = false;
  // Other requests of the worker were open when it was written: it may be theirs.
  bool shared = false;
};

struct RequestRecord {
  std::uint64_t id = 0;    // counts from 1 across all workers, never reused
  std::string method;
  std::string target;      // targetWithoutQueryValues, masked and cut
  std::int64_t unixMs = 0; // when it came in
  RequestClock::time_point startedAt{};
  bool ended = false;
  // A WebSocket asked for: once the worker accepts it, the connection stays open as long as the
  // socket does, so no call or line is placed in it by time, and its end is the socket's.
  bool upgrade = false;
  int status = 0;          // 0 until known
  std::string answeredBy;  // "worker", or "vmr-local" for its own answers (504, 502, ...)
  double ms = 0;           // from when it came in to its answer's end
  std::int64_t requestBytes = -1;  // body bytes; -1 while unknown
  std::int64_t answerBytes = -1;
  support::Json requestBody;  // the first kShownBytes of each body, when the harness sends them
  support::Json answerBody;
  std::vector<RecordedCall> calls;  // in the order they began
  std::size_t callsDropped = 0;
  std::vector<RecordedLine> lines;
  std::size_t linesDropped = 0;
  std::size_t bytes = 0;   // what it holds, as the bounds count it
};

struct RequestLogBounds {
  std::size_t perWorker = 100;             // records kept per worker
  std::size_t bytesPerWorker = 2u << 20;   // what one worker's records may hold
  std::size_t bytesInAll = 32u << 20;      // what every worker's records may hold together
  std::size_t callsPerRequest = 200;       // calls and fetches; past it they are counted
  std::size_t linesPerRequest = 50;
};

class RequestLog {
 public:
  explicit RequestLog(RequestLogBounds bounds = {});

  const RequestLogBounds& bounds() const { return bounds_; }
  // Told each record once it has ended (dev prints a line for it).
  void onEnded(std::function<void(const std::string& worker, const RequestRecord&)> f) { ended_ = std::move(f); }

  // A request for `worker` ("stack/environment/name"), whose env values `env` are masked in
  // all it keeps; returns its id.
  std::uint64_t begin(const std::string& worker, const support::Object& env, std::string_view method,
                      std::string_view target, bool upgrade = false);
  // A call or fetch of request `id`. A call that names no request (a harness that does not say)
  // belongs, when `guess`, to the worker's one open request if it has exactly one; else to none.
  void call(const std::string& worker, std::optional<std::uint64_t> id, RecordedCall c, bool guess = true);
  // The harness's report of the worker's answer to `id`: its status, body sizes and first bytes.
  void answered(const std::string& worker, std::uint64_t id, int status, std::int64_t requestBytes,
                std::int64_t answerBytes, support::Json requestBody, support::Json answerBody);
  // The apps port is done with `id`. `ownStatus` is what vmr-local answered itself, 0 when it
  // passed the worker's answer on (the harness's report then ends the record).
  void passed(const std::string& worker, std::uint64_t id, int ownStatus);
  // A line the worker's process wrote: it goes to each request of the worker open now (or the
  // one that ended last, when it ended a moment ago and none is open: the line crossed its end).
  void line(const std::string& worker, bool error, std::string_view text);
  // Forgets a destroyed worker's records.
  void remove(const std::string& worker);

  // The worker's records, newest first, at most `limit`.
  std::vector<RequestRecord> newest(const std::string& worker, std::size_t limit) const;
  std::optional<RequestRecord> find(const std::string& worker, std::uint64_t id) const;
  // Calls made outside any record (by triggers, or unattributable).
  std::uint64_t unlinkedCalls(const std::string& worker) const;

 private:
  struct Worker {
    std::deque<RequestRecord> records;  // oldest first
    std::size_t bytes = 0;
    std::uint64_t unlinked = 0;
    support::Object env;
    std::shared_ptr<const EnvMask> mask;
  };
  RequestRecord* recordLocked(Worker& w, std::uint64_t id);
  void grow(Worker& w, RequestRecord& r, std::size_t by);
  void trimLocked(Worker& w);
  void finishLocked(const std::string& worker, RequestRecord& r, std::vector<RequestRecord>& tell);
  void tell(const std::string& worker, std::vector<RequestRecord>& records);

  RequestLogBounds bounds_;
  std::function<void(const std::string&, const RequestRecord&)> ended_;
  mutable std::mutex mu_;
  std::uint64_t nextId_ = 1;
  std::size_t bytes_ = 0;
  std::map<std::string, Worker, std::less<>> workers_;
};

// A record as the console and the API show it; `whole` adds its calls, fetches and lines.
support::Json recordJson(const RequestRecord& r, bool whole);
// {"requests": the worker's newest `limit` records (without their calls), "bounds": what is
// kept, "unlinked_calls"}.
support::Json requestListJson(const RequestLog& log, const std::string& worker, std::size_t limit);

// The request a binding call or output line on the current thread belongs to, while the apps
// port passes it on: the runtime opens a scope around each request it hands to a worker, and the
// apps port says through answeredHere() what it answered itself.
class ServingScope {
 public:
  ServingScope(RequestLog& log, std::string worker, std::uint64_t id);
  ~ServingScope();
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;
  int ownStatus() const { return own_; }

 private:
  friend void answeredHere(int status);
  RequestLog& log_;
  std::string worker_;
  std::uint64_t id_;
  int own_ = 0;
  ServingScope* outer_;
};

// Called where vmr-local answers a request it passed to a worker with an answer of its own (a
// 504 when the worker ran past its time limit, a 502 when its process ended); nothing outside a
// ServingScope.
void answeredHere(int status);

}  // namespace local::runtime
