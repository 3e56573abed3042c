// A project folder with a manifest and worker code, a fake service, and a way to run the real
// binary against both with a clean environment (its own HOME, token and service origin).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/json.h"
#include "support/sha256.h"
#include "support/test_util.h"

namespace e2e {

inline const std::string kManifest = R"(version: 1
stack: shop
environments:
  production:
    branch: release
    variables:
      API_URL: https://api.example.com
  staging:
    branch: develop
resources:
  db:
    kind: database
  api:
    kind: worker
    main: src/api.js
    env:
      API_URL: {variable: API_URL}
    bindings:
      DB: {database: db}
)";

inline const std::string kWorkerCode = "export default { fetch() { return new Response('hi'); } };\n";

inline support::Json parse(const std::string& text) {
  auto v = support::parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : support::Json();
}

// The member at a dotted path of a decoded value, or null.
inline support::Json at(const support::Json& v, const std::string& dotted) {
  const support::Json* cur = &v;
  std::size_t start = 0;
  while (cur && start <= dotted.size()) {
    auto end = dotted.find('.', start);
    std::string key = dotted.substr(start, end == std::string::npos ? std::string::npos : end - start);
    cur = cur->find(key);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return cur ? *cur : support::Json();
}

inline std::string str(const support::Json& v) { return v.isString() ? v.asString() : ""; }

class Project : public ::testing::Test {
 protected:
  Project() {
    testutil::writeFile(dir / "velmora.yaml", kManifest);
    std::filesystem::create_directories(dir / "src");
    testutil::writeFile(dir / "src/api.js", kWorkerCode);
  }

  testutil::ProcessOptions options() const {
    testutil::ProcessOptions o;
    o.cwd = dir.str();
    o.clearEnv = true;
    o.env = {{"HOME", home.str()},
             {"VELMORA_TOKEN", "test-token"},
             {"VELMORA_BASE_URL", service.origin()},
             // git must not find a repository that happens to enclose the temp folder.
             {"GIT_CEILING_DIRECTORIES", dir.path().parent_path().string()}};
    return o;
  }

  testutil::ProcessResult vmr(std::vector<std::string> args) const { return vmr(args, options()); }

  testutil::ProcessResult vmr(std::vector<std::string> args, const testutil::ProcessOptions& o) const {
    args.insert(args.begin(), VMR_BINARY);
    return testutil::runProcess(args, o);
  }

  std::string eventsURL(const std::string& id) const {
    return service.origin() + "/api/v1/stacks/shop/deployments/" + id + "/events";
  }

  std::vector<testutil::RecordedRequest> requestsTo(const std::string& method,
                                                    const std::string& path) const {
    std::vector<testutil::RecordedRequest> out;
    for (auto& r : service.requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }

  testutil::TempDir dir{"vmr-project"};
  testutil::TempDir home{"vmr-home"};
  testutil::FakeService service;
};

// Measures how long a block took.
class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace e2e
