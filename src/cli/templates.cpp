/*
 * Produces the starter manifest and CI workflow, and derives a stack slug from a folder name. Both
 * texts are literals with marks in double braces, which replaceAll fills: the stack mark from the
 * caller's slug, the version mark from the program's own version. slugify maps characters through
 * slugCharOf and finishes with truncateSlug, so its result fits the pattern that validateSlug
 * enforces and can be passed to manifestFor. Nothing is written to disk here and no state is kept
 * between calls.
 */
#include "cli/templates.h"

#include <algorithm>

#include "support/utf8.h"
#include "support/version.h"

namespace cli {

namespace {

// The indentation is YAML structure and must survive edits. The stack mark must stay spelled as in
// manifestFor, because replaceAll leaves the text unchanged when it finds no match.
constexpr std::string_view kManifest =
    "# Velmora Dorazi manifest.\n"
    "# Commit this file at the repository root and deploy it from CI.\n"
    "version: 1\n"
    "stack: {{STACK}}\n"
    "\n"
    "environments:\n"
    "  production:\n"
    "    branch: main\n"
    "    variables: {}\n"
    "\n"
    "resources:\n"
    "  api:\n"
    "    kind: worker\n"
    "    main: ./dist/api.js\n"
    "    memory_mb: 128\n"
    "    timeout_ms: 10000\n"
    "    # Connect secrets and variables without committing their values:\n"
    "    # env:\n"
    "    #   API_TOKEN: {secret: API_TOKEN}\n"
    "    #   LOG_LEVEL: {variable: LOG_LEVEL}\n"
    "    routes:\n"
    "      - builtin: true\n";

// The install step checks the downloaded binary against the published checksum list before it
// is made executable; the digest line is matched at its end so that no other file's line counts.
std::string workflowText() {
  // Expressions such as `${{ github.ref }}` belong to the CI system and pass through untouched,
  // because only the exact version mark is replaced. The checksum list names the binary with
  // version and platform, but it is saved as `vmr`, so the script takes just the digest and builds
  // a new line for `sha256sum -c`, with the two spaces that format needs.
  return std::string(
             "name: Velmora deploy\n"
             "\n"
             "on:\n"
             "  push:\n"
             "    branches: [\"main\"]\n"
             "  pull_request:\n"
             "    branches: [\"main\"]\n"
             "  workflow_dispatch:\n"
             "\n"
             "concurrency:\n"
             "  group: velmora-${{ github.ref }}\n"
             "  cancel-in-progress: false\n"
             "\n"
             "jobs:\n"
             "  deploy:\n"
             "    runs-on: ubuntu-latest\n"
             "    steps:\n"
             "      - uses: actions/checkout@v4\n"
             "\n"
             "      # Adjust the next two steps to match how this repository builds its Workers.\n"
             "      - uses: actions/setup-node@v4\n"
             "        with:\n"
             "          node-version: \"20\"\n"
             "      - name: Build Workers\n"
             "        run: |\n"
             "          npm ci\n"
             "          npm run build\n"
             "\n"
             "      - name: Install vmr\n"
             "        run: |\n"
             "          base=\"") +
         std::string(support::releaseOrigin) +
         "/downloads/vmr/{{VERSION}}\"\n"
         "          curl -fsSL \"$base/linux-amd64\" -o vmr\n"
         "          curl -fsSL \"$base/SHA256SUMS\" -o SHA256SUMS\n"
         "          expected=\"$(grep ' vmr_{{VERSION}}_linux_amd64$' SHA256SUMS | cut -d ' ' -f 1)\"\n"
         "          echo \"$expected  vmr\" | sha256sum -c -\n"
         "          chmod +x vmr\n"
         "          sudo mv vmr /usr/local/bin/vmr\n"
         "\n"
         "      - name: Plan\n"
         "        if: github.event_name == 'pull_request'\n"
         "        run: vmr plan --env production\n"
         "        env:\n"
         "          VELMORA_TOKEN: ${{ secrets.VELMORA_TOKEN }}\n"
         "\n"
         "      - name: Deploy\n"
         "        if: github.event_name != 'pull_request'\n"
         "        run: vmr deploy --wait\n"
         "        env:\n"
         "          VELMORA_TOKEN: ${{ secrets.VELMORA_TOKEN }}\n";
}

// A hyphen is not accepted here, so slugify treats one in a folder name as a separator like any
// other.
bool isSlugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Returns a view into the argument, empty when it holds only hyphens.
std::string_view trimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// The lower-case form of a character when that form is an ASCII letter or digit, else 0. Two
// non-ASCII capitals lower-case to ASCII letters: the Kelvin sign and I with a dot above.
char slugCharOf(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp - 'A' + 'a');
  // The range test must come before the cast: U+0161 cut to one byte would be 0x61 and pass as
  // "a".
  if (cp < 0x80 && isSlugChar(static_cast<char>(cp))) return static_cast<char>(cp);
  if (cp == 0x212A) return 'k';
  if (cp == 0x0130) return 'i';
  return 0;
}

}  // namespace

std::string_view providerName(CiSystem ci) { return ci == CiSystem::gitea ? "Gitea" : "GitHub"; }

std::string_view ciFolder(CiSystem ci) { return ci == CiSystem::gitea ? ".gitea" : ".github"; }

std::string_view manifestTemplate() { return kManifest; }

// The slug is inserted as given, without a check.
std::string manifestFor(std::string_view slug) { return replaceAll(kManifest, "{{STACK}}", slug); }

std::string workflowTemplate(CiSystem) {
  return replaceAll(workflowText(), "{{VERSION}}", support::programVersion);
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // An empty `from` would match at position 0 forever without shortening the text.
  if (from.empty()) return std::string(text);
  for (;;) {
    auto at = text.find(from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out.append(to);
    // Skips the whole match, so inserted text is never searched again: replacing "a" by "aa" in
    // "aba" gives "aabaa" and stops.
    text.remove_prefix(at + from.size());
  }
  out.append(text);
  return out;
}

std::string truncateSlug(std::string_view slug) {
  // Cuts before trimming, because the cut can expose a hyphen: 31 letters, a hyphen and "x" are
  // cut to 32 bytes and then trimmed to the 31 letters.
  return std::string(trimHyphens(slug.substr(0, std::min<std::size_t>(slug.size(), 32))));
}

// A run of unusable characters is only remembered, and becomes one hyphen when the next usable
// character arrives. "My  App!" gives "my-app": the two spaces become one hyphen before "a", and
// the mark at the end is never written out.
std::string slugify(std::string_view name) {
  std::string s;
  bool pendingHyphen = false;
  while (!name.empty()) {
    support::Rune r = support::decodeRune(name);
    name.remove_prefix(r.size);
    // Bytes that are not valid UTF-8 separate words too, instead of failing.
    char c = r.valid ? slugCharOf(r.cp) : 0;
    if (c == 0) {
      pendingHyphen = true;
      continue;
    }
    if (pendingHyphen && !s.empty()) s += '-';
    pendingHyphen = false;
    s += c;
  }
  // Hyphens never lead or trail here: a run is written only between two kept characters.
  s = truncateSlug(s);
  // A slug must start with a letter, so "2024 site" becomes "stack-2024-site". The prefix adds six
  // bytes, hence the second truncation. An empty slug becomes "stack-", which trimming turns into
  // "stack".
  if (s.empty() || s.front() < 'a' || s.front() > 'z') s = truncateSlug("stack-" + s);
  return s.empty() ? "stack" : s;
}

}  // namespace cli
