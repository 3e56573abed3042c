// What `vmr-local dev` prints on standard output, a whole line at a time from any thread: its own
// messages, and, as the runtime's reporter, where workers answer and what they write, led by their
// names (the service of `dev` runs one project's workers, so the name says which). Colour, its own
// and the workers', only when the output is a terminal.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "local/runtime/reporter.h"
#include "local/runtime/request_lines.h"

namespace local::dev {

class Terminal final : public runtime::Reporter, public runtime::RequestReporter {
 public:
  Terminal(std::FILE* out, bool colour) : out_(out), colour_(colour) {}

  void say(std::string_view text);
  void warn(std::string_view text);
  void fail(std::string_view text);
  // "api | text": a line the worker wrote (on standard error when `error`), with its colours on
  // a terminal and without them elsewhere.
  void workerLine(const std::string& key, bool error, std::string_view text) override;
  // "api is live:" and one indented URL a line; a worker without routes says so.
  void workerLive(const runtime::DeployedWorker& worker, int appsPort) override;
  // "api | GET /users/42 200 3 ms": a request the worker answered (or vmr-local for it), its
  // name in the colour of its lines.
  void requestEnded(const std::string& key, const runtime::RequestRecord& record) override;

 private:
  // The worker's name (the last part of its key) in its own colour, the same for the session.
  std::string nameOf(std::string_view key);
  void write(const std::string& text);

  std::FILE* out_;
  bool colour_;
  std::mutex mu_;
  std::map<std::string, std::size_t, std::less<>> colours_;
};

}  // namespace local::dev
