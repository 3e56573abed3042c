#include "local/runtime/load_failure.h"

#include <charconv>

#include <fmt/format.h>

#include "support/json.h"

namespace local::runtime {
namespace {

std::string text(const support::Json* v) { return v && v->isString() ? v->asString() : std::string(); }

// The line number after "PATH:" when `line` is exactly that, else 0.
int lineAfter(std::string_view line, std::string_view path) {
  if (!line.starts_with(path) || line.size() == path.size() || line[path.size()] != ':') return 0;
  std::string_view digits = line.substr(path.size() + 1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() ? n : 0;
}

}  // namespace

std::string LoadFailure::text() const {
  std::string out = at.empty() ? error : fmt::format("{}: {}", at, error);
  if (hint.empty()) return out;
  return fmt::format("{}{} {}", out, out.ends_with('.') ? "" : ".", hint);
}

LoadFailure readLoadFailure(std::string_view json, const std::vector<std::string>& stderrLines,
                            std::string_view modulePath) {
  LoadFailure f;
  auto v = support::parseJson(json);
  if (!v || !v->isObject()) {
    f.error = "the worker's process said it cannot start, but not why";
    return f;
  }
  f.at = text(v->find("at"));
  f.error = text(v->find("error"));
  f.hint = text(v->find("hint"));
  const support::Json* compile = v->find("compile");
  if (!compile || !compile->isBool() || !compile->asBool()) return f;

  // The engine names the module by its URL, its path or, at times, the sourceURL it ends with.
  const std::string url = "file://" + std::string(modulePath);
  const std::string source = f.at;
  for (std::size_t i = 0; i < stderrLines.size(); ++i) {
    int line = 0;
    for (std::string_view name : {std::string_view(url), modulePath, std::string_view(source)})
      if (line == 0 && !name.empty()) line = lineAfter(stderrLines[i], name);
    if (line == 0) continue;
    f.at += fmt::format(":{}", line);
    // The caret line pads with one space (or tab) per character before the column.
    if (i + 2 < stderrLines.size()) {
      const std::string& caret = stderrLines[i + 2];
      auto column = caret.find('^');
      if (column != std::string::npos && caret.find_first_not_of(" \t") == column)
        f.at += fmt::format(":{}", column + 1);
    }
    break;
  }
  return f;
}

}  // namespace local::runtime
