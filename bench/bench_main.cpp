// Benchmarks of the three places a deploy client spends its time, each beside the physical floor
// it is measured against, in one run:
//   manifest:  Load of the largest manifest       vs  libyaml alone parsing the same bytes
//              (and, beside it, libfyaml alone: the YAML 1.2 parser Load is built on)
//   deploy:    everything deploy does before sending  vs  sha256sum over the same worker files
//   answers:   decoding and printing 16 MiB of events vs  jq -c . over the same bytes
// Usage: vmr_bench --fixtures=DIR [Google Benchmark flags]. Missing fixtures are written first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libfyaml.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api/answers.h"
#include "api/exchange.h"
#include "cli/args.h"
#include "cli/commands/plan_deploy.h"
#include "cli/commands/wait.h"
#include "cli/output.h"
#include "fixtures.h"
#include "gitmeta/gitmeta.h"
#include "manifest/manifest.h"
#include "manifest/pipeline.h"
#include "manifest/yaml.h"
#include "spawn.h"

namespace {

bench::Layout gLayout;

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// ---- manifest ----

void BM_ManifestLibyaml(benchmark::State& state) {
  const std::string bytes = readAll(gLayout.manifest);
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size());
    std::size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        state.SkipWithError("libyaml failed");
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      ++events;
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// The parser the manifest library uses, alone, configured as the library configures it.
void BM_ManifestLibfyaml(benchmark::State& state) {
  const std::string bytes = readAll(gLayout.manifest);
  for (auto _ : state) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, std::size_t) {};
    fy_diag* diag = fy_diag_create(&dcfg);
    const fy_parse_cfg cfg{nullptr,
                           static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                                           FYPCF_JSON_NONE | FYPCF_DISABLE_DEPTH_LIMIT),
                           nullptr, diag};
    fy_parser* parser = fy_parser_create(&cfg);
    fy_parser_set_string(parser, bytes.data(), bytes.size());
    std::size_t events = 0;
    while (fy_event* event = fy_parser_parse(parser)) {
      // Scalars are read as the decoder reads them: their text is produced on demand.
      if (event->type == FYET_SCALAR && event->scalar.value) {
        std::size_t len = 0;
        benchmark::DoNotOptimize(fy_token_get_text(event->scalar.value, &len));
      }
      ++events;
      fy_parser_event_free(parser, event);
    }
    if (fy_parser_get_stream_error(parser)) state.SkipWithError("libfyaml failed");
    fy_parser_destroy(parser);
    fy_diag_destroy(diag);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_ManifestLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = manifest::Load(gLayout.manifest);
    if (!doc) state.SkipWithError("the manifest does not load");
    benchmark::DoNotOptimize(doc);
  }
}

// The two halves of Load, to see where its time goes.
void BM_ManifestDecodeYaml(benchmark::State& state) {
  const std::string bytes = readAll(gLayout.manifest);
  for (auto _ : state) benchmark::DoNotOptimize(manifest::decodeManifestYAML(bytes));
}

void BM_ManifestPipeline(benchmark::State& state) {
  const auto raw = manifest::decodeManifestYAML(readAll(gLayout.manifest));
  for (auto _ : state) benchmark::DoNotOptimize(manifest::parseManifest(*raw));
}

// ---- deploy preparation ----

struct NullStreams {
  cli::StringReader in;
  cli::StringWriter out, err;
  cli::Output output{in, out, err};
};

void BM_DeployPrepare(benchmark::State& state) {
  ::setenv("VELMORA_TOKEN", "bench-token", 1);
  ::setenv("VELMORA_BASE_URL", "http://127.0.0.1:9", 1);
  ::setenv("HOME", gLayout.dir.c_str(), 1);
  const std::vector<std::string> args{"deploy", "--manifest", gLayout.manifest};
  auto parsed = cli::parseArgs(args);
  if (!parsed) {
    state.SkipWithError("cannot parse the command line");
    return;
  }
  NullStreams s;
  std::size_t sent = 0;
  for (auto _ : state) {
    // The steps of cmdDeploy up to the request, in its order; send() encodes the body once.
    auto prep = cli::prepare(s.output, *parsed);
    if (!prep) {
      state.SkipWithError("prepare failed");
      break;
    }
    auto bundles = manifest::WorkerBundles(&prep->doc, prep->doc.root);
    if (!bundles) {
      state.SkipWithError("worker code failed");
      break;
    }
    cli::DeployRequest request =
        cli::deployRequest(*prep, std::move(*bundles), gitmeta::Read(prep->doc.root), {});
    auto encoded = support::encode(support::Json(std::move(request.body)), {.escapeHtml = true});
    sent = encoded ? encoded->size() : 0;
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["body_bytes"] = static_cast<double>(sent);
}

void BM_DeploySha256sum(benchmark::State& state) {
  std::vector<std::string> argv{"sha256sum"};
  argv.insert(argv.end(), gLayout.workers.begin(), gLayout.workers.end());
  for (auto _ : state)
    if (!bench::runTool(argv)) state.SkipWithError("sha256sum failed");
}

// ---- service answers ----

void BM_LogsDecodePrint(benchmark::State& state) {
  api::Answer answer{200, readAll(gLayout.events), false};
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  cli::FdWriter sink(devnull);
  cli::StringReader in;
  cli::StringWriter err;
  cli::Output out{in, sink, err};
  std::size_t printed = 0;
  for (auto _ : state) {
    // What the logs command does with one page: decode, pick the list, drop repeats, print.
    auto value = api::parse(answer, "127.0.0.1");
    if (!value) {
      state.SkipWithError("the answer does not decode");
      break;
    }
    support::Array events = api::List(*value, "events");
    cli::EventLog log;
    printed = 0;
    for (const auto& event : events) {
      if (!event.isObject() || !log.add(event.asObject())) continue;
      cli::printEvent(out, event.asObject());
      ++printed;
    }
  }
  ::close(devnull);
  state.counters["events"] = static_cast<double>(printed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.body.size()));
}

void BM_LogsJq(benchmark::State& state) {
  for (auto _ : state)
    if (!bench::runTool({"jq", "-c", ".", gLayout.events})) state.SkipWithError("jq failed");
}

}  // namespace

BENCHMARK(BM_ManifestLibyaml)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestLibfyaml)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestDecodeYaml)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestPipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeployPrepare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeploySha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogsDecodePrint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogsJq)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dir;
  bool writeOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--fixtures=")) dir = a.substr(11);
    else if (a.starts_with("--write-fixtures=")) dir = a.substr(17), writeOnly = true;
    else {
      std::fprintf(stderr, "usage: vmr_bench --fixtures=DIR [benchmark flags]\n"
                           "       vmr_bench --write-fixtures=DIR\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "vmr_bench: --fixtures=DIR is required\n");
    return 2;
  }
  gLayout = bench::layoutOf(dir);
  struct stat st {};
  if (writeOnly || ::stat(gLayout.events.c_str(), &st) != 0) {
    if (std::string e = bench::writeFixtures(dir); !e.empty()) {
      std::fprintf(stderr, "vmr_bench: %s\n", e.c_str());
      return 1;
    }
  }
  if (writeOnly) return 0;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
