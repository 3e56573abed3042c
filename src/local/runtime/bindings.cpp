/*
 * Answers the calls that worker processes make to their databases, key-value stores, buckets and
 * queues. open() gives a process a channel tied to a Grant, and a call on it runs serve(), which
 * hands reports to trace() and the rest to dispatch(). Whose data a call reaches is settled by the
 * Grant made at open(), not by what the process sends. channelsMu_ guards the channels, mu_ the
 * buckets' versioning.
 */
#include "local/runtime/bindings.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "local/runtime/call_record.h"

namespace local::runtime {
namespace {

support::Json failure(std::string message) {
  support::Object o;
  o["error"] = std::move(message);
  return support::Json(std::move(o));
}

// A database call's statements may run for what is left of the request's timeout_ms when the
// call arrives: the harness sends how long the request it serves has run ("request_ms"). Outside
// a request (schedule and interval handlers, work after the answer's head has gone) they have
// this budget. Whatever a process sends, no call gets more than the larger of the two.
constexpr std::chrono::milliseconds kOutsideRequestBudget{5000};

// With a timeoutMs of 30000, a call 1200 ms into its request gets 28800 ms, and one at 31000 gets
// 0. A missing, negative or unreadable request_ms gives the 5000 ms instead. Of a number kept as
// text the leading whole digits count: "1200.7" reads as 1200.
std::chrono::milliseconds sqlBudget(int timeoutMs, const support::Json& body) {
  const support::Json* ran = body.find("request_ms");
  std::int64_t ms = -1;
  if (ran && ran->isInt()) ms = ran->asInt();
  if (ran && ran->isNumberText()) {
    const std::string& t = ran->asNumberText().text;
    if (std::from_chars(t.data(), t.data() + t.size(), ms).ec != std::errc()) ms = -1;
  }
  if (ms < 0) return kOutsideRequestBudget;
  return std::chrono::milliseconds(std::max<std::int64_t>(0, timeoutMs - ms));
}

}  // namespace

std::expected<std::unique_ptr<Bindings>, std::string> Bindings::start(const std::string& dataDir) {
  std::unique_ptr<Bindings> b(new Bindings());
  b->data_ = std::make_unique<WorkerData>(dataDir + "/runtime/data");
  return b;
}

// Calls still running use this object through the callback made in open(), so the channels must be
// gone before the members are. They are moved out under the lock but closed and awaited without
// it.
Bindings::~Bindings() {
  std::vector<std::unique_ptr<Channel>> all;
  {
    std::lock_guard lock(channelsMu_);
    for (auto& [id, c] : channels_) all.push_back(std::move(c));
    channels_.clear();
    for (auto& c : closing_) all.push_back(std::move(c));
    closing_.clear();
  }
  // All are closed before the first is waited for, so that they wind down side by side. Those from
  // closing_ are closed a second time here, so Channel::close() has to bear that.
  for (auto& c : all) c->close();
  // Each waits for its calls, which end by their own deadlines.
  all.clear();
}

// The Grant is a copy of the worker's rights as they are now, kept by the channel's callback: a
// later change to the worker reaches only channels opened after it.
std::expected<ProcessChannel, std::string> Bindings::open(const DeployedWorker& worker) {
  Grant g;
  g.environmentId = worker.environmentId;
  g.worker = worker.key();
  g.timeoutMs = worker.timeoutMs;
  g.bindings = worker.bindings;
  for (const QueueProducer& p : worker.triggers.producers) g.producers[p.alias] = p.queue;
  ChannelLimits limits;
  limits.maxFrameBytes = kMaxCallBytes;
  limits.callsAtOnce = kCallsAtOnce;
  auto opened = Channel::open(limits, [this, g = std::move(g)](const std::string& op, const support::Json& call) {
    return serve(op, g, call);
  });
  if (!opened) return std::unexpected(opened.error());
  // Declared outside the block so that the channels moved here are destroyed at return, with
  // channelsMu_ free again.
  std::vector<std::unique_ptr<Channel>> ended;
  ProcessChannel out;
  {
    std::lock_guard lock(channelsMu_);
    // Channels closed earlier whose threads have all ended go now (their joins do not wait).
    for (auto it = closing_.begin(); it != closing_.end();) {
      if ((*it)->finished()) {
        ended.push_back(std::move(*it));
        it = closing_.erase(it);
      } else {
        ++it;
      }
    }
    out.id = ++lastChannel_;
    channels_[out.id] = std::move(opened->first);
  }
  out.processEnd = std::move(opened->second);
  return out;
}

// Does not destroy the channel, whose calls may still be running: it moves to closing_ for a later
// open() or the destructor. An id unknown or closed before is ignored.
void Bindings::close(std::uint64_t channel) {
  std::lock_guard lock(channelsMu_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) return;
  it->second->close();
  closing_.push_back(std::move(it->second));
  channels_.erase(it);
}

// Replaces the whole map, so a bucket missing from the list no longer counts as versioned. Only
// the boolean true turns versioning on; a string "true" does not.
void Bindings::setResources(const std::vector<DeployedResource>& resources) {
  std::lock_guard lock(mu_);
  versioned_.clear();
  for (const auto& r : resources) {
    const support::Json* v = r.kind == "bucket" ? r.config.find("versioning") : nullptr;
    if (r.kind == "bucket") versioned_[{r.environmentId, r.name}] = v && v->isBool() && v->asBool();
  }
}

ChannelAnswer Bindings::serve(const std::string& op, const Grant& g, const support::Json& call) {
  ChannelAnswer a;
  // These are reports, answered with a null value even when trace() drops them, and not timed as
  // calls themselves.
  if (op.starts_with("trace/")) {
    trace(op, g, call);
    support::Object out;
    out["value"] = nullptr;
    a.body = support::Json(std::move(out));
    return a;
  }
  const auto started = RequestClock::now();
  // dispatch() leaves the status alone on success. A database answer comes back as text in
  // a.encoded with an empty a.body, so recordedCall() gets both.
  a.body = dispatch(op, g, call, a.status, a.encoded);
  if (!requests_ || op == "net/lookup") return a;
  RecordedCall c = recordedCall(op, call, a.status, a.body, a.encoded);
  c.startedAt = started;
  c.ms = std::chrono::duration<double, std::milli>(RequestClock::now() - started).count();
  // A harness that names no request still says when a call serves one (request_ms): it is then
  // the worker's one open request, if it has exactly one.
  requests_->call(g.worker, requestOf(call), std::move(c), call.find("request_ms") != nullptr);
  return a;
}

void Bindings::trace(const std::string& op, const Grant& g, const support::Json& call) {
  auto id = requestOf(call);
  const support::Json* argsJson = call.find("args");
  if (!requests_ || !id || !argsJson || !argsJson->isObject()) return;
  const support::Json& args = *argsJson;
  // Numbers come as the harness wrote them (kept as their text by the channel's reader).
  auto number = [&args](const char* name, double otherwise) {
    const support::Json* v = args.find(name);
    if (v && v->isInt()) return static_cast<double>(v->asInt());
    if (v && v->isDouble()) return v->asDouble();
    if (v && v->isNumberText()) {
      const std::string& t = v->asNumberText().text;
      double d = 0;
      if (std::from_chars(t.data(), t.data() + t.size(), d).ec == std::errc()) return d;
    }
    return otherwise;
  };
  auto integer = [&number](const char* name, std::int64_t otherwise) {
    return static_cast<std::int64_t>(number(name, static_cast<double>(otherwise)));
  };
  auto text = [&args](const char* name) {
    const support::Json* v = args.find(name);
    return v && v->isString() ? v->asString() : std::string();
  };
  if (op == "trace/answer") {
    // The first bytes of a body, with the size of the whole.
    auto body = [&args](const char* name, std::int64_t size) {
      const support::Json* v = args.find(name);
      support::Json shown = v ? shownValue(*v) : support::Json(nullptr);
      // The size reported for the whole body replaces any that shownValue() gave for the piece; -1
      // means none was reported.
      if (shown.isObject() && size >= 0) shown.asObject()["bytes"] = size;
      return shown;
    };
    const std::int64_t in = integer("request_bytes", -1), out = integer("answer_bytes", -1);
    requests_->answered(g.worker, *id, static_cast<int>(integer("status", 0)), in, out, body("request_body", in),
                        body("answer_body", out));
  } else if (op == "trace/fetch") {
    RecordedCall c;
    c.kind = "fetch";
    c.op = text("method").empty() ? "GET" : text("method");
    c.detail["url"] = urlWithoutSecrets(text("url"));
    c.status = static_cast<int>(integer("status", 0));
    c.error = text("error");
    c.ms = number("ms", 0);
    // The report comes once the fetch is over, so its start is counted back from now: 250 ms ago
    // when ms is 250. c.ms has to be set first.
    c.startedAt = RequestClock::now() - std::chrono::duration_cast<RequestClock::duration>(
                                            std::chrono::duration<double, std::milli>(c.ms));
    requests_->call(g.worker, *id, std::move(c), false);
  }
}

support::Json Bindings::dispatch(const std::string& op, const Grant& g, const support::Json& body,
                                 int& status, std::string& encoded) {
  // "db/all" gives db and all. Without a slash, npos + 1 wraps to 0, so kind and verb are both the
  // whole op, and the call is refused further down.
  std::string kind = op.substr(0, op.find('/'));
  std::string verb = op.substr(op.find('/') + 1);
  const support::Json* aliasJson = body.find("alias");
  std::string alias = aliasJson && aliasJson->isString() ? aliasJson->asString() : std::string();
  const support::Json* argsJson = body.find("args");
  support::Json args = argsJson && argsJson->isObject() ? *argsJson : support::Json(support::Object{});
  if (op == "net/lookup") {
    // Not a binding: every worker may ask, and learns only what a request to the apps port
    // would tell it.
    const support::Json* name = args.find("name");
    support::Object value;
    value["local"] = name && name->isString() && answersAt_ && answersAt_(name->asString());
    support::Object out;
    out["value"] = support::Json(std::move(value));
    return support::Json(std::move(out));
  }
  if (kind == "queue") {
    // Queues are granted by the worker's producers, not its bindings. A verb other than send gets
    // the same 403 as an unknown alias.
    auto q = g.producers.find(alias);
    if (q == g.producers.end() || verb != "send") {
      status = 403;
      return failure(fmt::format("This worker sends to no queue named {}.", alias));
    }
    const support::Json* messages = args.find("messages");
    StoreResult r = data_->queueSend(g.environmentId, q->second, messages ? *messages : support::Json());
    if (!r) {
      status = 400;
      return failure(r.error());
    }
    support::Object out;
    out["value"] = nullptr;
    return support::Json(std::move(out));
  }
  // Calls say db where bindings say database. Alias and type must both match, so one alias may
  // name a bucket and a database at once.
  std::string type = kind == "db" ? "database" : kind;
  const Binding* binding = nullptr;
  for (const auto& b : g.bindings)
    if (b.alias == alias && b.type == type) binding = &b;
  if (!binding) {
    status = 403;
    return failure(fmt::format("This worker has no {} binding named {}.", type, alias));
  }
  // Starts as the error, so a verb that no branch below takes falls through to the 400 at the end.
  StoreResult r = std::unexpected(fmt::format("unknown binding operation {}", op));
  bool write = binding->scope == "write";
  if (kind == "kv") {
    if (verb == "get") r = data_->kvGet(g.environmentId, binding->ref, args);
    else if (verb == "put") r = data_->kvPut(g.environmentId, binding->ref, args);
    else if (verb == "delete") r = data_->kvDelete(g.environmentId, binding->ref, args);
    else if (verb == "list") r = data_->kvList(g.environmentId, binding->ref, args);
  } else if (kind == "bucket") {
    std::int64_t env = g.environmentId;
    const std::string& ref = binding->ref;
    if (verb == "put") r = data_->bucketPut(env, ref, args);
    else if (verb == "get") r = data_->bucketGet(env, ref, args, true);
    else if (verb == "head") r = data_->bucketGet(env, ref, args, false);
    else if (verb == "delete") r = data_->bucketDelete(env, ref, args);
    else if (verb == "list") r = data_->bucketList(env, ref, args);
    else if (verb == "rename") r = data_->bucketRename(env, ref, args);
    else if (verb == "restore") {
      bool versioned = false;
      {
        // Held for the lookup only, so that a slow restore does not hold up setResources(). A
        // bucket not in the map counts as unversioned.
        std::lock_guard lock(mu_);
        auto it = versioned_.find({env, ref});
        versioned = it != versioned_.end() && it->second;
      }
      if (versioned) r = data_->bucketRestore(env, ref, args);
      else r = std::unexpected(fmt::format("Bucket {} keeps no versions; turn versioning on to restore.", ref));
    }
    // A result that names an event goes to the listener whole; the worker then gets only its
    // "object", or null. The listener has to run first, as the assignment overwrites what it
    // reads. A result that is not an object passes unchanged.
    if (r && r->isObject()) {
      const support::Json* event = r->find("event");
      if (event && event->isString() && listener_) listener_(env, ref, *r);
      const support::Json* object = r->find("object");
      r = object ? *object : support::Json(nullptr);
    }
  } else if (kind == "db" && (verb == "all" || verb == "run" || verb == "exec")) {
    auto budget = sqlBudget(g.timeoutMs, body);
    // The answer is built as text around what the store writes, with no Json tree for the rows: an
    // empty list would make {"value":[]}. On an error the text is dropped and the usual failure
    // body sent.
    std::string text = R"({"value":)";
    DbOutcome done = verb == "all"   ? data_->dbAll(g.environmentId, binding->ref, write, args, budget, text)
                     : verb == "run" ? data_->dbRun(g.environmentId, binding->ref, write, args, budget, text)
                                     : data_->dbExec(g.environmentId, binding->ref, write, args, budget, text);
    if (done) {
      text += '}';
      encoded = std::move(text);
      return {};
    }
    r = std::unexpected(done.error());
  }
  if (!r) {
    status = 400;
    return failure(r.error());
  }
  support::Object out;
  out["value"] = std::move(*r);
  return support::Json(std::move(out));
}

}  // namespace local::runtime
