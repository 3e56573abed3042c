// The real vmr against the real vmr-local from a git repository of the test's making: logged in
// with the personal token, stack "shop" created, files committed on main, and the messages of the
// events that `vmr deploy --wait` prints.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/local_fixture.h"

namespace e2e {

// What `vmr deploy --wait` printed, split up.
struct WaitedDeploy {
  int exitCode = -1;
  std::string out, err;
  std::vector<std::string> events;  // the message of each event line, in the order printed
};

// The messages of the event lines of `out` ("%4s  %-7s  %s"), in order.
inline std::vector<std::string> eventMessages(const std::string& out) {
  static const std::regex line(R"(^ {0,3}\d+  [a-z]+ *  (.+)$)");
  std::vector<std::string> messages;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) messages.push_back(m[1]);
  }
  return messages;
}

// A manifest of stack "shop" with one environment, production, and these `resources` (YAML
// lines indented by two).
inline std::string shopManifest(const std::string& resources) {
  return "version: 1\nstack: shop\nenvironments:\n  production: {}\nresources:\n" + resources;
}

class LocalProject : public LocalService {
 protected:
  void SetUp() override {
    LocalService::SetUp();
    if (HasFatalFailure()) return;
    auto login = vmr({"login", "--base-url", origin(), "--token", personalToken()});
    ASSERT_EQ(login.exitCode, 0) << login.err;
    auto stack = vmr({"stack", "create", "shop"});
    ASSERT_EQ(stack.exitCode, 0) << stack.err;
  }

  // Writes each file (path relative to the repository -> content) and commits them all.
  void commitFiles(const std::map<std::string, std::string>& files, const std::string& message = "Change") {
    for (const auto& [path, content] : files) writeProjectFile(path, content);
    commitAll(message);
  }

  WaitedDeploy deployAndWait() {
    auto r = vmr({"deploy", "--wait"});
    return {r.exitCode, r.out, r.err, eventMessages(r.out)};
  }
};

}  // namespace e2e
