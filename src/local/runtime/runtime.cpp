#include "local/runtime/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <filesystem>

#include <fmt/format.h>

#include "local/crypto/credentials.h"
#include "local/net/listener.h"
#include "local/runtime/bindings.h"
#include "support/file.h"
#include "support/sha256.h"

namespace local::runtime {
namespace fs = std::filesystem;
namespace {

// Hop-by-hop headers, and the harness's own, never pass the proxy.
bool passes(const std::string& name) {
  std::string n;
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n != "connection" && n != "keep-alive" && n != "transfer-encoding" && n != "te" &&
         n != "trailer" && n != "upgrade" && n != "proxy-connection" && n != "content-length" &&
         !n.starts_with("x-vmr-") && n != "proxy-authorization";
}

// The host name of a Host header: no port, lower case, no final dot.
std::string hostOf(std::string host) {
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

std::string findHarness() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const fs::path& candidate :
       {exe.parent_path() / "share/vmr-local/harness.mjs",
        exe.parent_path().parent_path() / "share/vmr-local/harness.mjs"}) {
    if (fs::is_regular_file(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
  }
  return {};
}

Instance::~Instance() {
  idle.clear();
  process.reset();
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

Runtime::Runtime(const RuntimeOptions& options, store::DbPool& pool, const crypto::SecretBox& box)
    : options_(options), pool_(pool), box_(box) {}

Runtime::~Runtime() { stop(); }

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::start(const RuntimeOptions& options,
                                                                    store::DbPool& pool,
                                                                    const crypto::SecretBox& box) {
  std::unique_ptr<Runtime> r(new Runtime(options, pool, box));
  r->clockOrigin_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (r->options_.harness.empty()) r->options_.harness = findHarness();
  if (r->options_.harness.empty())
    return std::unexpected("cannot find share/vmr-local/harness.mjs next to vmr-local");
  // Worker folders live under an owner-only folder; a stale one from an earlier run is cleared.
  std::string root = r->options_.dataDir + "/runtime";
  std::error_code ec;
  fs::remove_all(root + "/workers", ec);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}", root));
  ::mkdir((root + "/workers").c_str(), 0700);

  auto bindings = Bindings::start(r->options_.dataDir);
  if (!bindings) return std::unexpected(bindings.error());
  r->bindings_ = std::move(*bindings);

  r->bindings_->onBucketEvent([raw = r.get()](std::int64_t env, const std::string& bucket,
                                               const support::Json& change) {
    std::lock_guard lock(raw->eventsMu_);
    // Bounded: a worker writing in a loop to a bucket that triggers itself cannot grow this forever.
    if (raw->events_.size() < 10000) raw->events_.push_back({env, bucket, change});
  });
  r->apps_ = std::make_unique<httplib::Server>();
  httplib::Server& apps = *r->apps_;
  apps.set_payload_max_length(32 * 1024 * 1024);
  apps.set_tcp_nodelay(true);
  apps.set_keep_alive_timeout(5);
  auto handler = [raw = r.get()](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res);
  };
  apps.Get(".*", handler);
  apps.Post(".*", handler);
  apps.Put(".*", handler);
  apps.Patch(".*", handler);
  apps.Delete(".*", handler);
  apps.Options(".*", handler);
  if (options.appsPort == 0) {
    r->appsPort_ = apps.bind_to_any_port("127.0.0.1");
    if (r->appsPort_ <= 0) return std::unexpected("cannot listen on 127.0.0.1 for apps");
  } else {
    if (!apps.bind_to_port("127.0.0.1", options.appsPort))
      return std::unexpected(fmt::format("cannot listen on 127.0.0.1:{} for apps", options.appsPort));
    r->appsPort_ = options.appsPort;
  }
  r->sync();
  if (!net::startListening(apps, r->appsThread_)) return std::unexpected("the apps port did not start");
  r->syncThread_ = std::thread([raw = r.get()] { raw->syncLoop(); });
  r->queueThread_ = std::thread([raw = r.get()] { raw->queueLoop(); });
  return r;
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(syncMu_);
    stopping_ = true;
  }
  syncCv_.notify_all();
  if (syncThread_.joinable()) syncThread_.join();
  if (queueThread_.joinable()) queueThread_.join();
  if (apps_) apps_->stop();
  if (appsThread_.joinable()) appsThread_.join();
  std::map<std::string, std::shared_ptr<Instance>> gone;
  {
    std::unique_lock lock(tableMu_);
    gone.swap(instances_);
    hosts_.clear();
  }
  gone.clear();
  bindings_.reset();
}

void Runtime::notify() {
  {
    std::lock_guard lock(syncMu_);
    wake_ = true;
  }
  syncCv_.notify_all();
}

void Runtime::syncLoop() {
  for (;;) {
    {
      std::unique_lock lock(syncMu_);
      syncCv_.wait_for(lock, options_.syncEvery, [this] { return stopping_ || wake_; });
      if (stopping_) return;
      wake_ = false;
    }
    sync();
  }
}

std::shared_ptr<Instance> Runtime::makeInstance(DeployedWorker w) {
  auto inst = std::make_shared<Instance>();
  std::string folder = fmt::format("{}/runtime/workers/{}-{}-{}-{}", options_.dataDir, w.stack,
                                   w.environment, w.name, ++generation_);
  if (::mkdir(folder.c_str(), 0700) != 0) {
    output_.append(w.key(), true, fmt::format("cannot create {}", folder));
    return nullptr;
  }
  inst->folder = folder;
  if (auto wrote = support::writeNewFile(folder + "/worker.mjs", w.code, 0600); !wrote) {
    output_.append(w.key(), true, "cannot write the worker's code");
    return nullptr;
  }
  inst->spec = std::move(w);
  return inst;
}

void Runtime::sync() {
  std::expected<DeployedState, ServiceError> state = std::unexpected(ServiceError{});
  {
    auto lease = pool_.acquire();
    if (!lease) return;
    state = readDeployed(**lease, box_);
  }
  if (!state) {
    std::fprintf(stderr, "runtime: cannot read what is deployed: %s\n", state.error().message.c_str());
    return;
  }

  std::map<std::string, std::shared_ptr<Instance>> next;
  std::vector<std::shared_ptr<Instance>> started;
  {
    std::shared_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (state->settling.contains(inst->spec.environmentId)) next[key] = inst;
  }
  for (auto& w : state->workers) {
    std::string key = w.key();
    if (state->settling.contains(w.environmentId) && next.contains(key)) continue;
    {
      std::shared_lock lock(tableMu_);
      if (auto it = instances_.find(key); it != instances_.end() &&
                                          it->second->spec.fingerprint == w.fingerprint) {
        next[key] = it->second;
        continue;
      }
    }
    auto inst = makeInstance(std::move(w));
    if (!inst) continue;
    // Started before the switch, so that traffic moves to code that is already up.
    (void)ensureProcess(inst);
    next[key] = inst;
  }

  std::map<std::string, std::string> hosts;
  for (const auto& [key, inst] : next) {
    if (inst->spec.builtin) hosts[inst->spec.builtinHost()] = key;
    for (const auto& h : inst->spec.hostnames) hosts.emplace(h, key);
  }
  std::vector<std::string> removed;
  std::map<std::string, std::shared_ptr<Instance>> old;
  {
    std::unique_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (!next.contains(key)) removed.push_back(key);
    old.swap(instances_);
    instances_ = std::move(next);
    hosts_ = std::move(hosts);
    bindings_->setResources(state->resources);
    queues_.clear();
    for (const auto& r : state->resources)
      if (r.kind == "queue") queues_[{r.environmentId, r.name}] = r.config;
  }
  for (auto& [key, inst] : old) {
    auto it = instances_.find(key);
    if (it != instances_.end() && it->second == inst) continue;
    std::lock_guard lock(inst->mu);
    if (!inst->token.empty()) bindings_->revoke(inst->token);
  }
  // Processes of replaced versions end once the requests they are answering let go of them.
  old.clear();
  for (const auto& key : removed) output_.remove(key);
  removeStaleData(*state);
  // Triggers need a running process: bring back one that died or ran out of time.
  std::vector<std::shared_ptr<Instance>> triggered;
  {
    std::shared_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_)
      if (!inst->spec.triggers.empty()) triggered.push_back(inst);
  }
  for (const auto& inst : triggered) (void)ensureProcess(inst);
}

void Runtime::removeStaleData(const DeployedState& state) {
  std::set<std::string> keep;
  for (const auto& r : state.resources)
    keep.insert(fmt::format("{}/{}-{}.sqlite", r.environmentId, r.kind, r.name));
  std::error_code ec;
  fs::path root = options_.dataDir + "/runtime/data";
  for (const auto& envDir : fs::directory_iterator(root, ec)) {
    std::string env = envDir.path().filename().string();
    bool settling = false;
    for (std::int64_t id : state.settling)
      if (std::to_string(id) == env) settling = true;
    if (settling) continue;
    std::error_code inner;
    for (const auto& f : fs::directory_iterator(envDir.path(), inner)) {
      std::string name = f.path().filename().string();
      for (const char* suffix : {"-wal", "-shm", "-journal"})
        if (name.ends_with(suffix)) name.resize(name.size() - std::strlen(suffix));
      if (!keep.contains(env + "/" + name)) fs::remove(f.path(), inner);
    }
    if (fs::is_empty(envDir.path(), inner)) fs::remove(envDir.path(), inner);
  }
}

std::expected<Live, std::string> Runtime::ensureProcess(const std::shared_ptr<Instance>& inst) {
  std::lock_guard lock(inst->mu);
  if (inst->process && inst->process->alive()) return Live{inst, inst->process, inst->token};
  if (!inst->token.empty()) bindings_->revoke(inst->token);
  {
    // Connections to the process being replaced would only keep it from being reaped.
    std::lock_guard idleLock(inst->idleMu);
    inst->idle.clear();
  }
  inst->process.reset();
  auto random = crypto::randomBytes(32);
  if (!random) return std::unexpected("no randomness for a process token");
  inst->token = crypto::hexEncode(*random);

  support::Object record;
  record["token"] = inst->token;
  record["control"] = bindings_->url();
  record["module"] = inst->folder + "/worker.mjs";
  record["env"] = inst->spec.env;
  support::Array bindings, producers;
  for (const auto& b : inst->spec.bindings) {
    support::Object o;
    o["type"] = b.type;
    o["alias"] = b.alias;
    bindings.emplace_back(std::move(o));
  }
  for (const auto& t : inst->spec.triggers) {
    const support::Json* type = t.find("type");
    const support::Json* mode = t.find("mode");
    const support::Json* alias = t.find("alias");
    if (type && type->isString() && type->asString() == "queue" && mode && mode->isString() &&
        mode->asString() != "consume" && alias && alias->isString())
      producers.emplace_back(alias->asString());
  }
  support::Object clock;
  clock["origin"] = static_cast<long long>(clockOrigin_);
  clock["scale"] = options_.clockScale;
  record["clock"] = std::move(clock);
  record["triggers"] = inst->spec.triggers;
  record["bindings"] = std::move(bindings);
  record["producers"] = std::move(producers);
  auto text = support::encode(support::Json(std::move(record)));
  if (!text) return std::unexpected("cannot encode the start record");

  LaunchSpec spec;
  spec.node = options_.node;
  spec.harness = options_.harness;
  spec.folder = inst->folder;
  spec.startRecord = std::move(*text);
  spec.memoryMb = inst->spec.memoryMb;
  bindings_->grant(inst->token, inst->spec);
  std::string key = inst->spec.key();
  auto started = WorkerProcess::start(spec, [this, key](bool error, std::string_view line) {
    output_.append(key, error, line);
  });
  if (!started) {
    bindings_->revoke(inst->token);
    output_.append(key, true, fmt::format("The worker could not start: {}", started.error()));
    return std::unexpected(started.error());
  }
  inst->process = std::move(*started);
  return Live{inst, inst->process, inst->token};
}

std::expected<support::Json, std::string> Runtime::trigger(const std::shared_ptr<Instance>& inst,
                                                          const std::string& kind,
                                                          const support::Json& event) {
  auto l = ensureProcess(inst);
  if (!l) return std::unexpected(l.error());
  auto body = support::encode(event);
  if (!body) return std::unexpected("cannot encode the event");
  httplib::Client client("127.0.0.1", l->process->port());
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::milliseconds(inst->spec.timeoutMs));
  httplib::Headers headers = {{"x-vmr-harness", l->token}, {"x-vmr-trigger", kind}};
  auto r = client.Post("/", headers, *body, "application/json");
  if (!r) {
    if (r.error() == httplib::Error::Read) {
      abandon(*l);
      output_.append(inst->spec.key(), true,
                     fmt::format("The {} handler ran past the time limit of {} ms; the worker is "
                                 "restarted.",
                                 kind, inst->spec.timeoutMs));
      return std::unexpected("timed out");
    }
    return std::unexpected("the worker did not answer");
  }
  auto outcome = support::parseJson(r->body);
  if (r->status != 200 || !outcome || !outcome->isObject())
    return std::unexpected(fmt::format("the worker cannot take {} events", kind));
  return *outcome;
}

void Runtime::queueLoop() {
  for (;;) {
    {
      std::unique_lock lock(syncMu_);
      syncCv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
      if (stopping_) return;
    }
    std::vector<std::shared_ptr<Instance>> all;
    {
      std::shared_lock lock(tableMu_);
      for (const auto& [key, inst] : instances_) all.push_back(inst);
    }
    deliverBucketEvents();
    for (const auto& inst : all)
      for (const auto& t : inst->spec.triggers) {
        const support::Json* type = t.find("type");
        const support::Json* mode = t.find("mode");
        if (type && type->isString() && type->asString() == "queue" && mode && mode->isString() &&
            mode->asString() != "send")
          drain(inst, t);
      }
  }
}

void Runtime::deliverBucketEvents() {
  std::deque<BucketEvent> pending;
  {
    std::lock_guard lock(eventsMu_);
    pending.swap(events_);
  }
  if (pending.empty()) return;
  std::vector<std::shared_ptr<Instance>> all;
  {
    std::shared_lock lock(tableMu_);
    for (const auto& [key, inst] : instances_) all.push_back(inst);
  }
  auto text = [](const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); };
  for (const auto& e : pending) {
    std::string type = text(e.change.find("event")), key = text(e.change.find("key"));
    for (const auto& inst : all) {
      if (inst->spec.environmentId != e.environmentId) continue;
      for (const auto& t : inst->spec.triggers) {
        if (text(t.find("type")) != "event" || text(t.find("ref")) != e.bucket) continue;
        if (!key.starts_with(text(t.find("prefix")))) continue;
        const support::Json* events = t.find("events");
        bool wanted = false;
        if (events && events->isArray())
          for (const auto& name : events->asArray()) wanted = wanted || (name.isString() && name.asString() == type);
        if (!wanted) continue;
        support::Object event;
        event["type"] = type;
        event["bucket"] = e.bucket;
        event["key"] = key;
        if (const support::Json* old = e.change.find("old_key")) event["old_key"] = *old;
        (void)trigger(inst, "bucket", support::Json(std::move(event)));
      }
    }
  }
}

namespace {

std::int64_t intAt(const support::Json* v, std::int64_t fallback) {
  if (v && v->isInt()) return v->asInt();
  if (v && v->isNumberText()) {
    std::int64_t n = 0;
    const std::string& t = v->asNumberText().text;
    if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n); ec == std::errc()) return n;
  }
  return fallback;
}

}  // namespace

void Runtime::drain(const std::shared_ptr<Instance>& inst, const support::Json& t) {
  const support::Json* refJson = t.find("ref");
  if (!refJson || !refJson->isString()) return;
  std::string queue = refJson->asString();
  support::Json config;
  {
    std::shared_lock lock(tableMu_);
    auto it = queues_.find({inst->spec.environmentId, queue});
    if (it == queues_.end()) return;
    config = it->second;
  }
  std::int64_t batch = std::clamp<std::int64_t>(intAt(t.find("batch_size"), 10), 1, 100);
  std::int64_t maxWait = std::clamp<std::int64_t>(intAt(t.find("max_wait_seconds"), 5), 0, 3600);
  std::int64_t hide = std::max<std::int64_t>(intAt(config.find("visibility_seconds"), 30), 1);
  std::int64_t maxAttempts = std::max<std::int64_t>(intAt(config.find("max_attempts"), 5), 1);
  WorkerData& stores = bindings_->data();
  std::int64_t env = inst->spec.environmentId;
  // A bounded number of batches per pass, so one busy queue cannot starve the others.
  for (int round = 0; round < 10; ++round) {
    auto taken = stores.queueTake(env, queue, batch, maxWait * 1000, hide * 1000);
    if (!taken || !taken->isArray() || taken->asArray().empty()) return;
    support::Object event;
    event["queue"] = queue;
    event["messages"] = *taken;
    auto outcome = trigger(inst, "queue", support::Json(std::move(event)));
    std::set<std::string> acked, retried;
    bool ok = outcome && outcome->find("ok") && outcome->find("ok")->isBool() && outcome->find("ok")->asBool();
    if (outcome) {
      for (const char* k : {"acks", "retries"})
        if (const support::Json* ids = outcome->find(k); ids && ids->isArray())
          for (const auto& id : ids->asArray())
            if (id.isString()) (std::string(k) == "acks" ? acked : retried).insert(id.asString());
    }
    support::Array acks, retries;
    for (const auto& m : taken->asArray()) {
      const support::Json* id = m.find("id");
      if (!id || !id->isString()) continue;
      const std::string& s = id->asString();
      // An explicit retry wins; otherwise a handler that returned acknowledges the whole batch.
      if (retried.contains(s) || (!acked.contains(s) && !ok)) retries.emplace_back(s);
      else acks.emplace_back(s);
    }
    auto dropped = stores.queueSettle(env, queue, support::Json(std::move(acks)),
                                      support::Json(std::move(retries)), maxAttempts);
    if (dropped && dropped->isArray())
      for (const auto& id : dropped->asArray())
        output_.append(inst->spec.key(), true,
                       fmt::format("Message {} of queue {} was dropped after {} attempts.",
                                   id.isString() ? id.asString() : "?", queue, maxAttempts));
  }
}

std::expected<Live, std::string> Runtime::live(const std::string& key) {
  std::shared_ptr<Instance> inst;
  {
    std::shared_lock lock(tableMu_);
    auto it = instances_.find(key);
    if (it == instances_.end()) return std::unexpected("not deployed");
    inst = it->second;
  }
  return ensureProcess(inst);
}

void Runtime::abandon(const Live& l) {
  l.process->kill();
}

std::string Runtime::listing(const std::string& host) const {
  std::string out = fmt::format("No worker answers at {}.\n", host.empty() ? "(no host)" : host);
  std::shared_lock lock(tableMu_);
  if (hosts_.empty()) return out + "Nothing is deployed.\n";
  out += "Deployed:\n";
  for (const auto& [h, key] : hosts_)
    out += fmt::format("  http://{}:{}/  ({})\n", h, appsPort_, key);
  return out;
}

void Runtime::serve(const httplib::Request& req, httplib::Response& res) {
  std::string host = hostOf(req.get_header_value("Host"));
  std::string key;
  {
    std::shared_lock lock(tableMu_);
    auto it = hosts_.find(host);
    if (it != hosts_.end()) key = it->second;
  }
  if (key.empty()) return plain(res, 404, listing(host));
  auto l = live(key);
  if (!l) return plain(res, 502, "The worker could not start; see vmr-local's log.\n");

  int timeoutMs = l->instance->spec.timeoutMs;
  Instance& inst = *l->instance;
  std::unique_ptr<httplib::Client> pooled;
  {
    std::lock_guard lock(inst.idleMu);
    while (!inst.idle.empty() && !pooled) {
      auto [owner, c] = std::move(inst.idle.back());
      inst.idle.pop_back();
      if (owner == l->process) pooled = std::move(c);
    }
  }
  if (!pooled) {
    pooled = std::make_unique<httplib::Client>("127.0.0.1", l->process->port());
    pooled->set_connection_timeout(std::chrono::seconds(5));
    pooled->set_read_timeout(std::chrono::milliseconds(timeoutMs));
    pooled->set_write_timeout(std::chrono::seconds(30));
    pooled->set_url_encode(false);
    pooled->set_keep_alive(true);
  }
  httplib::Client& client = *pooled;
  httplib::Request out;
  out.method = req.method;
  out.path = req.target.empty() ? req.path : req.target;
  for (const auto& [name, value] : req.headers)
    if (passes(name) && name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT")
      out.headers.emplace(name, value);
  out.headers.emplace("x-vmr-harness", l->token);
  out.body = req.body;
  if (!out.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    out.headers.emplace("Content-Length", std::to_string(out.body.size()));
  auto result = client.send(out);
  if (!result) {
    if (result.error() == httplib::Error::Read) {
      abandon(*l);
      output_.append(l->instance->spec.key(), true,
                     fmt::format("The request ran past the time limit of {} ms; the worker is "
                                 "restarted for the next one.",
                                 timeoutMs));
      return plain(res, 504, "The worker did not answer in time.\n");
    }
    return plain(res, 502, "The worker did not answer.\n");
  }
  {
    // Back to the pool only after a whole exchange; a bounded number per process.
    std::lock_guard lock(inst.idleMu);
    if (inst.idle.size() < 64) inst.idle.emplace_back(l->process, std::move(pooled));
  }
  res.status = result->status;
  for (const auto& [name, value] : result->headers)
    if (passes(name)) res.headers.emplace(name, value);
  res.body = std::move(result->body);
}

}  // namespace local::runtime
