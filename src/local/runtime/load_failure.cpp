#include "local/runtime/load_failure.h"

#include <charconv>

#include <fmt/format.h>

#include "local/runtime/worker_module.h"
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

// The harness's hint for any TypeScript file, from before the engine erased types.
constexpr std::string_view kCompileTypeScript = "Compile TypeScript to JavaScript before deploying";

}  // namespace

std::string erasureHint(std::string_view error) {
  struct Syntax {
    std::string_view says, hint;
  };
  static constexpr Syntax kSyntax[] = {
      {"TypeScript enum is not supported",
       "Enums cannot be erased; use a union of string literals or an object with `as const`, or compile it first."},
      {"TypeScript namespace declaration is not supported",
       "A namespace that holds code cannot be erased; export its members from the module instead (`declare "
       "namespace` and namespaces of types only are fine), or compile it first."},
      {"`module` keyword is not supported",
       "A `module` block cannot be erased; export its members from the module instead, or compile it first."},
      {"TypeScript parameter property is not supported",
       "Parameter properties cannot be erased; declare the field in the class and assign it in the constructor, "
       "or compile it first."},
      {"TypeScript import equals declaration is not supported",
       "`import x = require(...)` and `import A = B.C` cannot be erased; use `import ... from` or a `const`, or "
       "compile it first."},
      {"TypeScript export assignment is not supported",
       "`export =` cannot be erased; use `export default`, or compile it first."},
      {"angle-bracket syntax for type assertions", "Write `expr as T` instead of `<T>expr`."},
  };
  for (const auto& s : kSyntax)
    if (error.find(s.says) != std::string_view::npos) return std::string(s.hint);
  return {};
}

std::string LoadFailure::text() const {
  std::string out = at.empty() ? error : fmt::format("{}: {}", at, error);
  if (hint.empty()) return out;
  return fmt::format("{}{} {}", out, out.ends_with('.') ? "" : ".", hint);
}

namespace {

// The place in the engine's report of a syntax error: the line after the module's name, the
// column under the caret.
void placeSyntaxError(LoadFailure& f, const std::vector<std::string>& stderrLines, std::string_view modulePath) {
  // The engine names the module by its URL, its path or, at times, the sourceURL it ends with.
  const std::string url = "file://" + std::string(modulePath);
  const std::string source = f.at;
  for (std::size_t i = 0; i < stderrLines.size(); ++i) {
    int line = 0;
    for (std::string_view name : {std::string_view(url), modulePath, std::string_view(source)})
      if (line == 0 && !name.empty()) line = lineAfter(stderrLines[i], name);
    if (line == 0) continue;
    f.at += fmt::format(":{}", line);
    // The caret line pads with one space (or tab) per character before the column; it comes
    // after the line of code, or after two lines when the engine shows the line before as well.
    for (std::size_t c = i + 2; c < stderrLines.size() && c <= i + 3; ++c) {
      const std::string& caret = stderrLines[c];
      auto column = caret.find('^');
      if (column == std::string::npos || caret.find_first_not_of(" \t") != column) continue;
      f.at += fmt::format(":{}", column + 1);
      break;
    }
    break;
  }
}

}  // namespace

LoadFailure readLoadFailure(std::string_view json, const std::vector<std::string>& stderrLines,
                            std::string_view modulePath, const SourcePlaces* places) {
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
  if (compile && compile->isBool() && compile->asBool()) placeSyntaxError(f, stderrLines, modulePath);
  if (!places) return f;
  f.at = places->rewrite(f.at);
  f.error = places->rewrite(f.error);
  // TypeScript whose types erase loads: only what cannot be erased needs compiling.
  if (erasesTypes(places->main())) {
    if (std::string hint = erasureHint(f.error); !hint.empty())
      f.hint = std::move(hint);
    else if (f.hint.starts_with(kCompileTypeScript))
      f.hint.clear();
  }
  return f;
}

}  // namespace local::runtime
