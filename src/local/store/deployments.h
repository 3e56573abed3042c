// Deployments, their events and the worker code they carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local/store/db.h"
#include "local/store/results.h"
#include "support/json.h"

namespace local::store {

struct DeploymentRow {
  std::int64_t id = 0;
  std::int64_t stackId = 0;
  std::string stackSlug;
  std::string environment;
  std::string status;
  std::string manifest;    // the manifest as received, JSON text
  std::string normalized;  // canonical JSON of the normalised manifest
  std::string manifestHash;
  std::string commitSha;
  std::string ref;
  std::optional<std::string> repoUrl;
  std::optional<std::int64_t> rollbackOf;
  std::optional<std::string> error;
  std::int64_t createdAt = 0;
  std::optional<std::int64_t> startedAt;
  std::optional<std::int64_t> finishedAt;
  std::optional<std::int64_t> tokenId;  // the token that started it; unknown for old deployments
};

struct NewDeployment {
  std::int64_t stackId = 0;
  std::string environment;
  std::string manifest;
  std::string normalized;
  std::string manifestHash;
  std::string commitSha;
  std::string ref;
  std::optional<std::string> repoUrl;
  std::optional<std::string> idempotencyKey;
  std::optional<std::int64_t> rollbackOf;
  std::int64_t tokenId = 0;
  std::map<std::string, std::string> workers;  // worker name -> code digest (stored blob)
  std::string firstEvent;
};

struct EventRow {
  std::int64_t seq = 0;
  std::string level;
  std::string message;
  std::int64_t createdAt = 0;
};

// Stores worker code once per distinct content, under its SHA-256.
Expected<void> storeBlob(Db& db, std::string_view digest, std::string_view content);

// The code stored under `digest`; nothing when no blob has it.
Expected<std::optional<std::string>> findBlob(Db& db, std::string_view digest);

// Inserts a queued deployment with its workers and its first event; returns it. Its idempotency
// key, when it has one, is taken from the deployment that held it before.
Expected<DeploymentRow> insertDeployment(Db& db, const NewDeployment& d);

Expected<std::optional<DeploymentRow>> findDeployment(Db& db, std::int64_t stackId, std::int64_t id);
Expected<std::optional<DeploymentRow>> findDeploymentById(Db& db, std::int64_t id);
// The deployment that holds `key` in the stack: the newest one made with it.
Expected<std::optional<DeploymentRow>> findDeploymentByKey(Db& db, std::int64_t stackId,
                                                           std::string_view key);
// Newest first; an empty `environment` means every environment.
Expected<std::vector<DeploymentRow>> listDeployments(Db& db, std::int64_t stackId,
                                                     std::string_view environment, std::int64_t limit);
// What the environment runs now: its newest succeeded deployment (a rollback included).
Expected<std::optional<DeploymentRow>> currentDeployment(Db& db, std::int64_t stackId,
                                                         std::string_view environment);
// Its newest deployment that is queued or running.
Expected<std::optional<DeploymentRow>> unfinishedDeployment(Db& db, std::int64_t stackId,
                                                            std::string_view environment);
Expected<std::map<std::string, std::string>> deploymentWorkers(Db& db, std::int64_t id);

// True while a deployment of the environment is queued or running.
Expected<bool> environmentBusy(Db& db, std::int64_t stackId, std::string_view environment);

// Appends an event with the next sequence number and returns that number.
Expected<std::int64_t> appendEvent(Db& db, std::int64_t deploymentId, std::string_view level,
                                   std::string_view message);
// Events with a sequence number above `afterSeq`, ascending, at most `limit`.
Expected<std::vector<EventRow>> listEvents(Db& db, std::int64_t deploymentId, std::int64_t afterSeq,
                                           std::int64_t limit);

// Marks the oldest startable deployment running and returns its id: the oldest queued one whose
// environment has nothing running and nothing older queued.
Expected<std::optional<std::int64_t>> claimNextDeployment(Db& db);
Expected<void> finishDeployment(Db& db, std::int64_t id, std::string_view status,
                                const std::optional<std::string>& error);
// Deployments left running by a service that stopped abruptly; returns their ids.
Expected<std::vector<std::int64_t>> runningDeployments(Db& db);

support::Object deploymentJson(const DeploymentRow& d);
support::Object eventJson(const EventRow& e);

}  // namespace local::store
