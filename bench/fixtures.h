// Generated inputs for the benchmarks, written to a folder so that the benchmark program, the
// timing script and outside reference tools (sha256sum, jq) all read the very same bytes.
#pragma once

#include <string>
#include <vector>

namespace bench {

inline constexpr int kResources = 50;              // the most an environment can have
inline constexpr int kWorkers = 10;                // the most a stack can have
inline constexpr std::size_t kManifestTarget = 256 * 1024 - 1024;  // just under the cap
inline constexpr std::size_t kWorkerBytes = 1024 * 1024;           // exactly the per-file cap
inline constexpr int kEvents = 50000;
inline constexpr std::size_t kEventsTarget = 16 * 1024 * 1024 - 4096;  // just under the answer cap

// A valid manifest of about 255 KiB with 50 resources, ten of them workers whose code files are
// "src/worker-N.js".
std::string manifestText();

// The code of worker `n`: JavaScript-like UTF-8 text of exactly kWorkerBytes bytes.
std::string workerCode(int n);

// A events answer of about 16 MiB: {"events":[...]} with kEvents events.
std::string eventsAnswer();

struct Layout {
  std::string dir;
  std::string manifest;              // dir/velmora.yaml (1 MiB workers)
  std::vector<std::string> workers;  // dir/src/worker-N.js
  std::string smallDir;              // same manifest, one-line workers: the idle baseline
  std::string smallManifest;
  std::string events;                // dir/events.json
};

Layout layoutOf(const std::string& dir);

// Writes every fixture under `dir` (created when missing) and checks that the manifest loads.
// Returns an error text, empty on success.
std::string writeFixtures(const std::string& dir);

}  // namespace bench
