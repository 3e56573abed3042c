// The resolvers that read the manifest file, kept apart from the ones that only read settings.
#include "cli/settings.h"
#include "manifest/manifest.h"
#include "support/utf8.h"

namespace cli {

Result<std::string> lookupStack(const Parsed& p, const Settings& s) {
  auto path = manifestPath(p);
  if (!path) return std::unexpected(path.error());
  // Only consulted when neither the option nor the stored default names a stack.
  if (!support::trimSpace(p.value("stack")).empty() || !s.Stack.empty())
    return resolveStack(p, s, "");
  return resolveStack(p, s, manifest::PeekStack(*path));
}

Result<Target> lookup(Output& out, const Parsed& p) {
  auto s = loadSettings(out, p);
  if (!s) return std::unexpected(s.error());
  if (auto ok = requireToken(*s); !ok) return std::unexpected(ok.error());
  auto stack = lookupStack(p, *s);
  if (!stack) return std::unexpected(stack.error());
  return Target{std::move(*s), std::move(*stack)};
}

}  // namespace cli
