#include "local/runtime/bindings.h"

#include <httplib.h>

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "local/net/bearer.h"
#include "local/net/listener.h"

namespace local::runtime {
namespace {

// A call carries at most one value in base64 (a third larger than its bytes) and some JSON.
constexpr std::size_t kMaxCallBytes = WorkerData::kMaxValueBytes / 3 * 4 + 1024 * 1024;

void answer(httplib::Response& res, int status, const support::Json& body) {
  auto text = support::encode(body);
  res.status = text ? status : 500;
  res.set_content(text ? *text : std::string(R"({"error": "the answer cannot be written as JSON"})"),
                  "application/json");
}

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
  b->server_ = std::make_unique<httplib::Server>();
  httplib::Server& server = *b->server_;
  server.set_payload_max_length(kMaxCallBytes);
  server.set_tcp_nodelay(true);
  server.Post(R"(/([a-z]+/[a-z]+))", [raw = b.get()](const httplib::Request& req,
                                                      httplib::Response& res) {
    std::string token = net::bearerToken(req.get_header_value("Authorization"));
    Grant grant;
    {
      std::lock_guard lock(raw->mu_);
      auto it = token.empty() ? raw->grants_.end() : raw->grants_.find(token);
      if (it == raw->grants_.end()) return answer(res, 401, failure("unknown process"));
      grant = it->second;
    }
    auto body = support::parseJson(req.body);
    if (!body || !body->isObject()) return answer(res, 400, failure("the call must be a JSON object"));
    int status = 200;
    std::string encoded;
    support::Json out = raw->dispatch(req.matches[1], grant, *body, status, encoded);
    if (encoded.empty()) return answer(res, status, out);
    // Moved, not copied: a database result may be tens of MiB.
    res.status = status;
    res.body = std::move(encoded);
    res.set_header("Content-Type", "application/json");
  });
  b->port_ = server.bind_to_any_port("127.0.0.1");
  if (b->port_ <= 0) return std::unexpected("cannot listen on 127.0.0.1 for bindings");
  if (!net::startListening(server, b->thread_)) return std::unexpected("the bindings channel did not start");
  return b;
}

Bindings::~Bindings() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Bindings::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Bindings::grant(const std::string& token, const DeployedWorker& worker) {
  Grant g;
  g.environmentId = worker.environmentId;
  g.worker = worker.key();
  g.timeoutMs = worker.timeoutMs;
  g.bindings = worker.bindings;
  for (const QueueProducer& p : worker.triggers.producers) g.producers[p.alias] = p.queue;
  std::lock_guard lock(mu_);
  grants_[token] = std::move(g);
}

void Bindings::setResources(const std::vector<DeployedResource>& resources) {
  std::lock_guard lock(mu_);
  versioned_.clear();
  for (const auto& r : resources) {
    const support::Json* v = r.kind == "bucket" ? r.config.find("versioning") : nullptr;
    if (r.kind == "bucket") versioned_[{r.environmentId, r.name}] = v && v->isBool() && v->asBool();
  }
}

void Bindings::revoke(const std::string& token) {
  std::lock_guard lock(mu_);
  grants_.erase(token);
}

support::Json Bindings::dispatch(const std::string& op, const Grant& g, const support::Json& body,
                                 int& status, std::string& encoded) {
  std::string kind = op.substr(0, op.find('/'));
  std::string verb = op.substr(op.find('/') + 1);
  const support::Json* aliasJson = body.find("alias");
  std::string alias = aliasJson && aliasJson->isString() ? aliasJson->asString() : std::string();
  const support::Json* argsJson = body.find("args");
  support::Json args = argsJson && argsJson->isObject() ? *argsJson : support::Json(support::Object{});
  if (kind == "queue") {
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
  std::string type = kind == "db" ? "database" : kind;
  const Binding* binding = nullptr;
  for (const auto& b : g.bindings)
    if (b.alias == alias && b.type == type) binding = &b;
  if (!binding) {
    status = 403;
    return failure(fmt::format("This worker has no {} binding named {}.", type, alias));
  }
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
        std::lock_guard lock(mu_);
        auto it = versioned_.find({env, ref});
        versioned = it != versioned_.end() && it->second;
      }
      if (versioned) r = data_->bucketRestore(env, ref, args);
      else r = std::unexpected(fmt::format("Bucket {} keeps no versions; turn versioning on to restore.", ref));
    }
    if (r && r->isObject()) {
      const support::Json* event = r->find("event");
      if (event && event->isString() && listener_) listener_(env, ref, *r);
      const support::Json* object = r->find("object");
      r = object ? *object : support::Json(nullptr);
    }
  } else if (kind == "db" && (verb == "all" || verb == "run" || verb == "exec")) {
    auto budget = sqlBudget(g.timeoutMs, body);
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
