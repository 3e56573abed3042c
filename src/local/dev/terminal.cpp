#include "local/dev/terminal.h"

#include <iterator>

#include <fmt/format.h>

#include "local/runtime/host_routing.h"
#include "local/runtime/output_log.h"

namespace local::dev {
namespace {

constexpr const char* kReset = "\x1b[0m";
// Cyan, magenta, green, blue, yellow, bright cyan: readable on dark and light backgrounds.
constexpr const char* kPalette[] = {"\x1b[36m", "\x1b[35m", "\x1b[32m", "\x1b[34m", "\x1b[33m", "\x1b[96m"};

}  // namespace

void Terminal::write(const std::string& text) {
  std::lock_guard lock(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

std::string Terminal::nameOf(std::string_view key) {
  // A key without '/' is taken whole, since npos + 1 wraps to 0; "a/b/api" gives "api".
  std::string_view worker = key.substr(key.rfind('/') + 1);
  if (!colour_) return std::string(worker);
  std::size_t index;
  {
    std::lock_guard lock(mu_);
    auto it = colours_.find(worker);
    // The table's size before the insertion is the new index: the first worker gets 0, and the
    // seventh gets 6, which wraps to the first colour.
    if (it == colours_.end()) it = colours_.emplace(std::string(worker), colours_.size()).first;
    index = it->second;
  }
  return fmt::format("{}{}{}", kPalette[index % std::size(kPalette)], worker, kReset);
}

void Terminal::say(std::string_view text) { write(fmt::format("{}\n", text)); }

void Terminal::warn(std::string_view text) {
  write(colour_ ? fmt::format("\x1b[33mwarning:{} {}\n", kReset, text) : fmt::format("warning: {}\n", text));
}

void Terminal::fail(std::string_view text) {
  write(colour_ ? fmt::format("\x1b[1;31merror:{} {}\n", kReset, text) : fmt::format("error: {}\n", text));
}

void Terminal::workerLine(const std::string& key, bool error, std::string_view text) {
  std::string name = nameOf(key);
  std::string bar = error && colour_ ? fmt::format("\x1b[31m|{}", kReset) : "|";
  // The worker's colours reach a terminal as written, and end with its line; anywhere else they
  // are dropped.
  const bool styled = text.find('\x1b') != std::string_view::npos;
  if (!styled) return write(fmt::format("{} {} {}\n", name, bar, text));
  if (!colour_) return write(fmt::format("{} {} {}\n", name, bar, runtime::withoutStyles(text)));
  write(fmt::format("{} {} {}{}\n", name, bar, text, kReset));
}

void Terminal::requestEnded(const std::string& key, const runtime::RequestRecord& r) {
  // The path is kept as the request sent it, but for control characters, which never reach a
  // terminal.
  bool styled = false;
  std::string path = runtime::withoutStyles(runtime::keptText(r.target, styled));
  write(fmt::format("{} | {} {} {} {:.0f} ms\n", nameOf(key), r.method, path, r.status, r.ms));
}

void Terminal::workerLive(const runtime::DeployedWorker& worker, int appsPort) {
  std::string name = nameOf(worker.key());
  std::vector<std::string> urls = runtime::workerUrls(worker, appsPort);
  if (urls.empty()) return write(fmt::format("{} is live (no routes; it runs on its triggers)\n", name));
  // Heading and URLs go out in one write, so another worker's line cannot fall between them.
  std::string text = fmt::format("{} is live:\n", name);
  for (const auto& u : urls) text += fmt::format("  {}\n", u);
  write(text);
}

}  // namespace local::dev
