/*
 * Collects the facts about a deployment's source by asking the environment first and starting git
 * only for what is still empty. Failure travels as an empty string: a git run that is not ok
 * yields "", which Read keeps as an unknown fact and HasUncommittedChanges takes as no changes.
 * The remote URL has no environment source and goes through sanitise before it is stored.
 */
#include "gitmeta/gitmeta.h"

#include <curl/curl.h>

#include <cstdlib>

#include "support/curl_api.h"
#include "support/process.h"
#include "support/utf8.h"

namespace gitmeta {

namespace {

constexpr std::string_view headsPrefix = "refs/heads/";

// Only `s` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && support::toLowerAscii(s.substr(0, prefix.size())) == prefix;
}

// Whether the URL names a path at all: after "scheme://", the authority runs up to the first
// "/", "?" or "#", and only a "/" starts a path. libcurl writes an absent path back as "/".
bool hasPath(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return true;
  auto rest = url.substr(start + 3);
  auto end = rest.find_first_of("/?#");
  return end != std::string_view::npos && rest[end] == '/';
}

}  // namespace

std::string firstEnv(std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) continue;
    auto trimmed = support::trimSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::string run(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = support::runProgram(argv, {.dir = dir, .timeout = gitTimeout});
  if (!res.ok()) return {};
  return std::string(support::trimSpace(res.out));
}

std::string sanitise(std::string_view url) {
  if (url.empty()) return {};
  const std::string text(url);
  // Such a URL may carry a token; when it cannot be read it is dropped rather than passed on.
  const bool looksHttp = startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://");

  support::UrlHandle h(support::curl().url());
  if (!h) return looksHttp ? std::string() : text;
  if (support::curl().url_set(h.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return looksHttp ? std::string() : text;

  const std::string scheme = support::toLowerAscii(support::urlPart(h.get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "http" && scheme != "https") return text;

  for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY,
                    CURLUPART_FRAGMENT})
    support::curl().url_set(h.get(), part, nullptr, 0);
  std::string out = support::urlPart(h.get(), CURLUPART_URL).value_or("");
  if (out.empty()) return {};
  if (!hasPath(text) && out.back() == '/') out.pop_back();
  return out;
}

Metadata Read(const std::string& dir) {
  Metadata m;
  m.commit = firstEnv({"GITHUB_SHA", "GITEA_SHA", "CI_COMMIT_SHA"});
  if (m.commit.empty()) m.commit = run(dir, {"rev-parse", "HEAD"});

  m.branch = firstEnv({"GITHUB_REF", "GITEA_REF", "CI_COMMIT_REF_NAME"});
  if (m.branch.empty()) m.branch = run(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (m.branch.starts_with(headsPrefix)) m.branch.erase(0, headsPrefix.size());
  // On a detached checkout, git prints "HEAD" instead of a branch name, so it is treated as no
  // branch.
  if (m.branch == "HEAD") m.branch.clear();

  m.repoURL = sanitise(run(dir, {"remote", "get-url", "origin"}));
  return m;
}

bool HasUncommittedChanges(const std::string& dir, const std::vector<std::string>& paths) {
  // The closing "--" makes git read what follows as paths, even a name that begins with a dash.
  std::vector<std::string> args{"--no-optional-locks", "status", "--porcelain", "--untracked-files=all", "--"};
  args.insert(args.end(), paths.begin(), paths.end());
  return !run(dir, args).empty();
}

}  // namespace gitmeta
