#include "local/runtime/processes.h"

#include <fmt/format.h>

#include "local/crypto/credentials.h"
#include "local/runtime/worker_module.h"

namespace local::runtime {
namespace {

// Kept-alive connections to one process: as many as the apps port serves at once, each dropped
// after idling for less than the harness's own keep-alive time (30 s).
constexpr std::size_t kPooledConnections = 1024;
constexpr std::chrono::milliseconds kPooledIdle{20000};

constexpr std::string_view kListening = "Debugger listening on ws://";

}  // namespace

std::optional<std::string> inspectorLine(std::string_view line) {
  if (line.starts_with("For help, see: ") && line.find("nodejs.org") != std::string_view::npos) return std::nullopt;
  if (!line.starts_with(kListening)) return std::string(line);
  // "ws://127.0.0.1:PORT/ID" as DevTools takes it: without its scheme, after ws=.
  std::string_view address = line.substr(kListening.size());
  return fmt::format("{}\nOpen in Chromium's address bar to debug: devtools://devtools/bundled/js_app.html?ws={}", line,
                     address);
}

std::expected<std::string, std::string> Processes::startRecord(const Instance& inst) const {
  support::Object record;
  record["token"] = inst.token;
  record["channel"] = 3;  // the descriptor the launcher places it at
  record["max_call_bytes"] = static_cast<long long>(Bindings::kMaxCallBytes);
  describeModule(record, settings_.launcher->folderPath(inst.folder), inst.spec);
  record["env"] = inst.spec.env;
  support::Array bindings, producers;
  for (const auto& b : inst.spec.bindings) {
    support::Object o;
    o["type"] = b.type;
    o["alias"] = b.alias;
    bindings.emplace_back(std::move(o));
  }
  for (const auto& p : inst.spec.triggers.producers) producers.emplace_back(p.alias);
  support::Object clock;
  clock["origin"] = static_cast<long long>(settings_.clockOrigin);
  clock["scale"] = settings_.clockScale;
  record["clock"] = std::move(clock);
  record["triggers"] = inst.spec.triggers.all;
  record["bindings"] = std::move(bindings);
  record["producers"] = std::move(producers);
  auto text = support::encode(support::Json(std::move(record)));
  if (!text) return std::unexpected("cannot encode the start record");
  return std::move(*text);
}

std::expected<Live, std::string> Processes::ensure(const std::shared_ptr<Instance>& inst) {
  std::lock_guard lock(inst->mu);
  if (inst->process && inst->process->alive())
    return Live{inst, inst->process, inst->token, inst->connections};
  if (inst->channel) bindings_.close(inst->channel);
  inst->channel = 0;
  // Connections to the process being replaced would only keep it from being reaped.
  if (inst->connections) inst->connections->clear();
  inst->connections.reset();
  inst->process.reset();
  auto random = crypto::randomBytes(32);
  if (!random) return std::unexpected("no randomness for a process token");
  inst->token = crypto::hexEncode(*random);
  auto record = startRecord(*inst);
  if (!record) return std::unexpected(record.error());

  LaunchSpec spec;
  spec.inspect = settings_.inspect && (settings_.inspect->empty() || *settings_.inspect == inst->spec.name);
  // Set before the first request reads it (under inst->mu, as every reader holds the instance).
  if (spec.inspect) inst->spec.timeoutMs = kInspectedTimeoutMs;
  spec.launcher = settings_.launcher;
  spec.folder = inst->folder;
  spec.module = modulePath(settings_.launcher->folderPath(inst->folder), inst->spec.main);
  // Read once per version: a bundle's map can be large.
  if (!inst->places) inst->places = std::make_shared<SourcePlaces>(spec.module, inst->spec.main, inst->spec.code);
  spec.places = inst->places;
  spec.startRecord = std::move(*record);
  spec.memoryMb = inst->spec.memoryMb;
  auto channel = bindings_.open(inst->spec);
  if (!channel) return std::unexpected(channel.error());
  inst->channel = channel->id;
  spec.channel = channel->processEnd.get();
  std::string key = inst->spec.key();
  const bool inspected = spec.inspect;
  auto started = WorkerProcess::start(spec, [this, key, inspected](bool error, std::string_view line) {
    if (!inspected || !error) return output_.append(key, error, line);
    auto shown = inspectorLine(line);
    if (!shown) return;
    // One output line each: the address line, then where to open it.
    std::string_view rest = *shown;
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
      output_.append(key, error, rest.substr(0, nl));
    output_.append(key, error, rest);
  });
  // The process holds its own copy of its end now: this one would keep the channel open after
  // the process ended.
  channel->processEnd.close();
  if (!started) {
    bindings_.close(inst->channel);
    inst->channel = 0;
    output_.append(key, true, fmt::format("The worker could not start: {}", started.error()));
    return std::unexpected(started.error());
  }
  inst->process = std::move(*started);
  inst->connections = std::make_shared<http1::ConnectionPool>(kPooledConnections, kPooledIdle);
  return Live{inst, inst->process, inst->token, inst->connections};
}

// ensure may hold the mutex through a slow start, so an empty result can mean busy as well as not
// running.
std::optional<Live> Processes::running(const std::shared_ptr<Instance>& inst) const {
  std::unique_lock lock(inst->mu, std::try_to_lock);
  if (!lock || !inst->process || !inst->process->alive() || !inst->connections) return std::nullopt;
  return Live{inst, inst->process, inst->token, inst->connections};
}

void Processes::retire(Instance& inst) {
  std::lock_guard lock(inst.mu);
  if (inst.channel) bindings_.close(inst.channel);
  inst.channel = 0;
}

// Leaves the instance's fields as they are: the next ensure finds the process dead and replaces
// it. The kill goes to the process in this Live, not to a newer one the instance may have by now.
void abandon(const Live& l) { l.process->kill(); }

}  // namespace local::runtime
