// Process start-up: the engine process of an instance, started when it has none that is alive,
// with a fresh token that its requests carry and a bindings channel of its own (descriptor 3) that
// opens that worker's bindings only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "local/runtime/bindings.h"
#include "local/runtime/instance.h"
#include "local/runtime/output_log.h"
#include "local/sandbox/launcher.h"

namespace local::runtime {

struct ProcessSettings {
  std::shared_ptr<const sandbox::Launcher> launcher;
  std::int64_t clockOrigin = 0;  // Unix milliseconds when the runtime started
  int clockScale = 1;
  // Workers whose processes open the engine's inspector (`vmr-local dev --inspect`): none, every
  // one (empty), or the one of that name. Their time limit is lifted, since a request paused at a
  // breakpoint is not one that runs too long.
  std::optional<std::string> inspect;
};

// The time limit of an inspected worker's requests, in place of its timeout_ms.
inline constexpr int kInspectedTimeoutMs = 24 * 60 * 60 * 1000;

// The engine's line that says where its inspector listens, followed by the address to open in a
// browser's developer tools; other lines as they are, and the engine's pointer to its web site
// dropped (nullopt).
std::optional<std::string> inspectorLine(std::string_view line);

class Processes {
 public:
  Processes(ProcessSettings settings, Bindings& bindings, OutputLog& output)
      : settings_(std::move(settings)), bindings_(bindings), output_(output) {}

  // The running process of `inst`, started now when it has none; a failure is logged in the
  // worker's output too.
  std::expected<Live, std::string> ensure(const std::shared_ptr<Instance>& inst);
  // The process of `inst` when it runs and nothing else holds the instance: never waits.
  std::optional<Live> running(const std::shared_ptr<Instance>& inst) const;
  // The instance goes: its process may no longer call bindings.
  void retire(Instance& inst);

 private:
  std::expected<std::string, std::string> startRecord(const Instance& inst) const;

  ProcessSettings settings_;
  Bindings& bindings_;
  OutputLog& output_;
};

// A process ran past its time limit: kill it so that the next call starts afresh.
void abandon(const Live& l);

}  // namespace local::runtime
