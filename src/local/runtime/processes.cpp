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

}  // namespace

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
  auto started = WorkerProcess::start(spec, [this, key](bool error, std::string_view line) {
    output_.append(key, error, line);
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

void abandon(const Live& l) { l.process->kill(); }

}  // namespace local::runtime
