// The setting of an end-to-end command test: a fake service on 127.0.0.1, a private home folder
// (so no stored credentials leak in) that is also the working folder (so no manifest is found),
// and the token and origin passed the way CI passes them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/fake_service.h"
#include "support/test_util.h"

namespace e2e {

inline constexpr const char* kPersonalToken = "tok_personal_123";

class ServiceEnv {
 public:
  testutil::FakeService service;
  testutil::TempDir home{"vmr-e2e"};

  // Runs the real binary. Variables in `opts.env` win over the defaults set here.
  testutil::ProcessResult run(std::vector<std::string> args, testutil::ProcessOptions opts = {}) {
    args.insert(args.begin(), VMR_BINARY);
    opts.env.try_emplace("HOME", home.str());
    opts.env.try_emplace("VELMORA_BASE_URL", service.origin());
    opts.env.try_emplace("VELMORA_TOKEN", kPersonalToken);
    if (opts.cwd.empty()) opts.cwd = home.str();
    return testutil::runProcess(args, opts);
  }

  testutil::ProcessResult runWithInput(std::vector<std::string> args, std::string input) {
    testutil::ProcessOptions opts;
    opts.stdinData = std::move(input);
    return run(std::move(args), std::move(opts));
  }

  // Standard input is a terminal; `typed` is entered once standard error shows `prompt`.
  testutil::ProcessResult runAtTerminal(std::vector<std::string> args, std::string typed,
                                        std::string prompt) {
    testutil::ProcessOptions opts;
    opts.ttyInput = std::move(typed);
    opts.ttyWaitFor = std::move(prompt);
    return run(std::move(args), std::move(opts));
  }
};

}  // namespace e2e
