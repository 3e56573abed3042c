/*
 * Builds the benchmark inputs in memory, writes them under one folder, then loads the big manifest
 * back to prove that it is usable. writeFixtures drives the rest: layoutOf supplies the paths, the
 * text builders supply the bytes and writeFile stores them. The builders share no state, and each
 * one that needs random numbers starts its own generator from the same seed, so neither the order
 * of calls nor repeated calls change the output. The worker paths named in the manifest and those
 * in layoutOf are built separately and must stay in step.
 */
#include "fixtures.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "manifest/manifest.h"

namespace bench {

namespace {

const char* const kKinds[] = {"database", "kv", "queue", "bucket"};

// Keys and the references to them both go through here, so "db-3" is spelled the same where it is
// declared and where it is bound.
std::string name(const char* kind, int i) { return fmt::format("{}-{}", kind, i); }

// A deterministic pseudo-random source, so every run sees the same bytes.
struct Lcg {
  unsigned long long s = 0x9e3779b97f4a7c15ULL;
  // Steps the state modulo 2^64 through unsigned wrap-around and returns its top 31 bits. The low
  // bits of such a generator repeat after very few steps, which would show in the callers' "% 12"
  // and "% 40".
  unsigned next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<unsigned>(s >> 33);
  }
};

// Appends 4 x 10 plain resources and then 10 workers, which makes the 50 that writeFixtures checks
// for. Changing the kinds or the loop means changing kResources too.
void resources(std::string& y) {
  y += "resources:\n";
  // Ten of each other kind, so that every worker has something to bind and depend on.
  for (int i = 0; i < kWorkers; ++i) {
    y += fmt::format("  {}:\n    kind: database\n    name: \"Orders database {}\"\n", name("db", i), i);
    y += fmt::format("  {}:\n    kind: kv\n    name: Session cache {}\n", name("kv", i), i);
    y += fmt::format(
        "  {}:\n    kind: queue\n    visibility_seconds: 120\n    max_attempts: 5\n"
        "    max_bytes: 262144\n    payload_tier: standard\n",
        name("queue", i));
    y += fmt::format(
        "  {}:\n    kind: bucket\n    public: false\n    versioning: true\n"
        "    billing_mode: plan\n    quota_gb: {}\n",
        name("bucket", i), 10 + i);
  }
  for (int i = 0; i < kWorkers; ++i) {
    y += fmt::format("  {}:\n    kind: worker\n    name: 'API worker {}'\n", name("worker", i), i);
    // Relative to the manifest's folder; the same src/worker-N.js is written beside both the big
    // and the small manifest.
    y += fmt::format("    main: src/worker-{}.js\n    memory_mb: 256\n    timeout_ms: 30000\n", i);
    y += "    cache_enabled: true\n    logs_enabled: true\n    metrics_enabled: false\n";
    y += "    env:\n";
    // SETTING_000 to SETTING_023 are also the first variables that manifestText defines in each
    // environment.
    for (int v = 0; v < 24; ++v) y += fmt::format("      SETTING_{:03}: {{variable: SETTING_{:03}}}\n", v, v);
    for (int v = 0; v < 4; ++v) y += fmt::format("      API_KEY_{}: {{secret: API_KEY_{}}}\n", v, v);
    y += "    bindings:\n";
    y += fmt::format("      DB: {{database: {}, scope: write}}\n", name("db", i));
    // Wraps round, so the last worker, 9, reads db-0 and no reference points past the declared
    // databases.
    y += fmt::format("      REPORTS: {{database: {}, scope: read}}\n", name("db", (i + 1) % kWorkers));
    y += fmt::format("      CACHE: {{kv: {}}}\n", name("kv", i));
    y += fmt::format("      FILES: {{bucket: {}}}\n", name("bucket", i));
    y += "    triggers:\n";
    y += fmt::format("      - queue: {}\n        alias: JOBS\n        mode: consume\n"
                     "        batch_size: 20\n        max_wait_seconds: 3\n",
                     name("queue", i));
    y += "      - schedule: \"*/15 * * * *\"\n        timezone: Europe/Berlin\n";
    y += "      - interval_minutes: 30\n";
    y += fmt::format("      - event:\n          bucket: {}\n          events: [created, deleted]\n"
                     "          prefix: uploads/\n",
                     name("bucket", i));
    y += "    routes:\n      - builtin: true\n";
    for (int r = 0; r < 4; ++r)
      y += fmt::format("      - hostname: w{}-r{}.shop.example.com\n        mode: http\n", i, r);
    y += "    depends_on: [";
    y += fmt::format("{}, {}, {}, {}", name("db", i), name("kv", i), name("queue", i), name("bucket", i));
    // Each worker depends on the one before it, giving a chain ten deep. Worker 0 has no
    // predecessor, so the chain cannot close into a cycle.
    if (i > 0) y += fmt::format(", {}", name("worker", i - 1));
    y += "]\n";
  }
}

}  // namespace

std::string manifestText() {
  std::string head =
      "# Generated for the benchmarks: the largest manifest the program accepts.\n"
      "version: 1\nstack: shop\n";
  std::string res;
  resources(res);

  // Environments carry the bulk: plain variables, as a large project has them. They are added
  // until the whole file is just under the cap.
  const char* envs[] = {"production", "staging", "preview"};
  const char* branches[] = {"main", "develop", "preview"};
  // Used only to measure the environment headers; the output below writes the same headers again
  // with the variables in between, so both formats must stay identical for total() to be exact.
  std::string envText = "environments:\n";
  std::string vars[3];
  Lcg rng;
  for (int e = 0; e < 3; ++e) {
    envText += fmt::format("  {}:\n    branch: {}\n    variables:\n", envs[e], branches[e]);
  }
  auto total = [&] {
    return head.size() + envText.size() + vars[0].size() + vars[1].size() + vars[2].size() + res.size();
  };
  // Each pass makes one variable for all three environments and adds all three lines or none, so
  // every environment ends up with the same names.
  for (int v = 0;; ++v) {
    std::string line[3];
    for (int e = 0; e < 3; ++e) {
      std::string value;
      const unsigned len = 40 + rng.next() % 120;
      for (unsigned k = 0; k < len; ++k) value += "abcdefghijklmnopqrstuvwxyz0123456789-_./"[rng.next() % 40];
      // The three branches cover double-quoted, single-quoted and plain scalars; v = 35 fits both
      // tests and takes the first. The 40-character alphabet has no quote, space, colon or '#', so
      // a value needs no escaping in any style.
      if (v % 5 == 0) line[e] = fmt::format("      SETTING_{:03}: \"{}\"\n", v, value);
      else if (v % 7 == 0) line[e] = fmt::format("      SETTING_{:03}: '{} ü'\n", v, value);
      else line[e] = fmt::format("      SETTING_{:03}: https://{}\n", v, value);
    }
    // Tested before appending, so the finished text never exceeds kManifestTarget.
    if (total() + line[0].size() + line[1].size() + line[2].size() > kManifestTarget) break;
    for (int e = 0; e < 3; ++e) vars[e] += line[e];
  }
  std::string out = head + "environments:\n";
  for (int e = 0; e < 3; ++e) {
    out += fmt::format("  {}:\n    branch: {}\n    variables:\n", envs[e], branches[e]);
    out += vars[e];
  }
  out += res;
  return out;
}

std::string workerCode(int n) {
  std::string code;
  code.reserve(kWorkerBytes + 256);
  code += fmt::format("// Worker {} — generated request handlers.\n", n);
  for (int f = 0; code.size() < kWorkerBytes; ++f) {
    code += fmt::format(
        "export async function handler{}(request, env) {{\n"
        "  const url = new URL(request.url);\n"
        "  if (url.pathname === \"/items/{}\") {{\n"
        "    const row = await env.DB.prepare('SELECT * FROM items WHERE id = ?').bind({}).first();\n"
        "    return new Response(JSON.stringify({{ ok: true, id: {}, row }}), {{ headers: {{ \"content-type\": \"application/json\" }} }});\n"
        "  }}\n"
        "\treturn new Response(\"Not found: \\\"\" + url.pathname + \"\\\"\", {{ status: 404 }}); // → next\n"
        "}}\n\n",
        f, f, f, f);
  }
  // The loop stops at the first handler that reaches the size; this cuts off the excess, usually
  // in the middle of that handler.
  code.resize(kWorkerBytes);
  // Never end inside a multi-byte character.
  while (static_cast<unsigned char>(code.back()) >= 0x80) code.back() = '\n';
  return code;
}

std::string eventsAnswer() {
  std::string out = "{\"events\":[";
  out.reserve(kEventsTarget + 1024);
  const char* levels[] = {"info", "info", "info", "warn", "error", "debug"};
  Lcg rng;
  for (int i = 1; i <= kEvents; ++i) {
    if (i > 1) out += ',';
    std::string msg = fmt::format("worker-{} step {}: ", i % 10, i);
    // Message length chosen so that the whole answer lands just under 16 MiB.
    const std::size_t len = (kEventsTarget - 40) / kEvents - 150 + rng.next() % 20;
    // With the present constants 16773080 / 50000 is 335, so len runs from 185 to 204; the 150
    // taken off leaves room for the other members of the event. Pieces are added whole, so a
    // message may pass len by up to 15 bytes but never ends inside an escape.
    while (msg.size() < len) {
      switch (rng.next() % 12) {
        case 0: msg += "\\\"quoted\\\" "; break;
        case 1: msg += "\\n"; break;
        case 2: msg += "\\t"; break;
        case 3: msg += "café "; break;
        case 4: msg += "\\u00e9 "; break;
        default: msg += "uploaded bundle "; break;
      }
    }
    // Times repeat after 3600 events, so only seq tells events apart.
    out += fmt::format(
        "{{\"seq\":{},\"level\":\"{}\",\"message\":\"{}\",\"created_at\":\"2024-05-01T12:{:02}:{:02}Z\","
        "\"resource\":\"worker-{}\",\"deployment_id\":42}}",
        i, levels[i % 6], msg, (i / 60) % 60, i % 60, i % 10);
  }
  out += "]}";
  return out;
}

Layout layoutOf(const std::string& dir) {
  Layout l;
  l.dir = dir;
  l.manifest = dir + "/big/velmora.yaml";
  for (int i = 0; i < kWorkers; ++i) l.workers.push_back(fmt::format("{}/big/src/worker-{}.js", dir, i));
  l.smallDir = dir + "/small";
  l.smallManifest = dir + "/small/velmora.yaml";
  l.events = dir + "/events.json";
  return l;
}

namespace {

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

}  // namespace

std::string writeFixtures(const std::string& dir) {
  const Layout l = layoutOf(dir);
  // Parents come before children because mkdir creates one level. Its result is ignored: an
  // existing folder is fine, and a missing one makes the writes below fail.
  for (const std::string& d : {dir, dir + "/big", dir + "/big/src", dir + "/small", dir + "/small/src"})
    ::mkdir(d.c_str(), 0755);
  const std::string yaml = manifestText();
  if (!writeFile(l.manifest, yaml) || !writeFile(l.smallManifest, yaml)) return "cannot write the manifest";
  for (int i = 0; i < kWorkers; ++i) {
    if (!writeFile(l.workers[i], workerCode(i))) return "cannot write worker code";
    if (!writeFile(fmt::format("{}/src/worker-{}.js", l.smallDir, i), "export default {};\n"))
      return "cannot write worker code";
  }
  // Keep this the last file written: vmr_bench looks only for it when deciding whether the
  // fixtures exist.
  if (!writeFile(l.events, eventsAnswer())) return "cannot write the events";

  auto doc = manifest::Load(l.manifest);
  if (!doc) return "the generated manifest does not load: " + doc.error().message +
                    (doc.error().details.empty() ? "" : " " + doc.error().details[0].path + ": " +
                                                            doc.error().details[0].message);
  std::size_t resources = 0;
  if (auto it = doc->normalized.find("resources"); it != doc->normalized.end())
    resources = it->second.asObject().size();
  // A manifest that loads but lost or merged entries would make the timings meaningless, so the
  // count is checked as well; a missing "resources" member counts as 0.
  if (resources != kResources) return fmt::format("the manifest has {} resources", resources);
  auto bundles = manifest::WorkerBundles(&*doc, doc->root);
  if (!bundles || bundles->size() != kWorkers) return "the worker code does not load";
  return {};
}

}  // namespace bench
