// Code that loads but can never answer is refused by the load check: a module without a default
// export (a script, or a bundle written for browsers), and one whose worker has routes while its
// default export has no fetch. `vmr deploy --wait` prints why and what to write. A module with
// trigger handlers only and no routes deploys.
#ifdef VMR_LOCAL_BINARY

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/local_project.h"

namespace e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Each test commits a manifest and a ready-made module to the fixture's project, deploys it with
// deployAndWait() and looks at the exit code and the events printed. The refused modules sit in a
// table that a single test walks, and apiManifest() puts each row's routes text into the manifest.
// The two hints end the expected messages, so a change to their wording in the service must be
// repeated here.
constexpr const char* kNoDefaultHint =
    "Export the handlers as the default export: export default { fetch(request, env, ctx) { ... } }; "
    "a bundler must be told to write an ES module (format \"esm\"), not a script for browsers.";
constexpr const char* kNoFetchHint =
    "Add fetch to the default export: export default { fetch(request, env, ctx) { ... } }; a worker "
    "that only handles triggers takes routes: [].";

struct Unusable {
  const char* name;
  const char* routes;  // the worker's routes line in the manifest, or ""
  const char* code;
  std::string message;  // the whole error event
};

// Leaving routes out still counts as having routes, as the trigger handlers case shows; only an
// explicit empty list means none. A missing default export is refused even with that empty list.
// The exported names are listed in alphabetical order, not source order: x is declared before
// fetch, but the message says "fetch, x". Each message starts with a std::string because two
// character pointers cannot be joined with +.
const std::vector<Unusable> kUnusable = {
    {"a bundle for browsers", "",
     "(() => {\n  const greet = () => 'hi';\n  globalThis.greeting = greet();\n})();\n",
     std::string("Worker 'api' cannot start: dist/index.js: The module has no default export (it exports "
                 "nothing: it reads as a script, not as a module). ") +
         kNoDefaultHint},
    {"named exports only", "", "export const x = 1;\nexport function fetch() { return new Response('x'); }\n",
     std::string("Worker 'api' cannot start: dist/index.js: The module has no default export (it exports "
                 "fetch, x). ") +
         kNoDefaultHint},
    {"no default export, no routes", "    routes: []\n", "export const x = 1;\n",
     std::string("Worker 'api' cannot start: dist/index.js: The module has no default export (it exports x). ") +
         kNoDefaultHint},
    {"trigger handlers behind routes", "",
     "export function fetch() { return new Response('named'); }\nexport default { scheduled() {} };\n",
     std::string("Worker 'api' cannot start: dist/index.js: The worker has routes, but its default export has "
                 "no fetch handler (it is an object with scheduled). ") +
         kNoFetchHint},
    {"a function as the default export", "    routes:\n      - hostname: api.shop.test\n",
     "export default function (request) { return new Response('f'); }\n",
     std::string("Worker 'api' cannot start: dist/index.js: The worker has routes, but its default export has "
                 "no fetch handler (it is a function). ") +
         kNoFetchHint},
};

std::string apiManifest(const std::string& routes) {
  // The routes text lands directly after the main line, inside the api entry, so it must bring its
  // own four-space indent and final line feed. An empty string leaves the key out.
  return shopManifest("  api:\n    kind: worker\n    main: dist/index.js\n" + routes);
}

class ModuleShape : public LocalProject {};

TEST_F(ModuleShape, CodeThatCanNeverAnswerIsRefusedWithWhatToWrite) {
  for (const auto& c : kUnusable) {
    SCOPED_TRACE(c.name);
    // The cases share one project, so each commit replaces the manifest and module of the case
    // before. The case name serves as the commit message.
    commitFiles({{"velmora.yaml", apiManifest(c.routes)}, {"dist/index.js", c.code}}, c.name);
    WaitedDeploy d = deployAndWait();
    EXPECT_NE(d.exitCode, 0) << d.out;
    // Contains with a plain string needs one event equal to the whole message, so extra or missing
    // words fail. These checks do not stop the loop, and the remaining cases still run.
    EXPECT_THAT(d.events, Contains(c.message)) << d.out << d.err;
    EXPECT_THAT(d.events, Contains("Nothing was changed; what ran before keeps serving.")) << d.out;
  }
}

TEST_F(ModuleShape, TriggerHandlersWithoutRoutesDeploy) {
  // The worker has three triggers, an interval, the jobs queue and events of the files bucket, and
  // exports a handler for each kind: scheduled, queue and bucket. It has no fetch, which is
  // accepted only because routes is the empty list.
  commitFiles({{"velmora.yaml",
                shopManifest("  jobs:\n    kind: queue\n  files:\n    kind: bucket\n"
                             "  worker:\n    kind: worker\n    main: dist/worker.js\n    routes: []\n"
                             "    triggers:\n      - interval_minutes: 15\n      - queue: jobs\n        alias: JOBS\n"
                             "      - event:\n          bucket: files\n")},
               {"dist/worker.js",
                "export default {\n  async scheduled() {},\n  async queue(batch) { batch.ackAll(); },\n"
                "  async bucket() {},\n};\n"}});
  WaitedDeploy d = deployAndWait();
  EXPECT_EQ(d.exitCode, 0) << d.out << d.err;
  // Matches the end of the sentence only, as the event has other text before it.
  EXPECT_THAT(d.events, Contains(HasSubstr("succeeded."))) << d.out;
}

}  // namespace
}  // namespace e2e

#endif
