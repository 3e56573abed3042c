// Where a deployment comes from: commit, branch and repository URL, taken from the variables that
// CI systems set and otherwise from `git` in the repository. Nothing here fails: a fact that
// cannot be found is empty.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace gitmeta {

inline constexpr std::chrono::seconds gitTimeout{3};

struct Metadata {
  std::string commit;
  std::string branch;
  std::string repoURL;  // without credentials, query or fragment
  bool operator==(const Metadata&) const = default;
};

Metadata Read(const std::string& dir);

// Whether any of `paths` (relative to `dir`) differs from the last commit: changed, staged,
// new or deleted. False outside a repository and when git fails. The index is not refreshed, so
// that a look does not write into the repository.
bool HasUncommittedChanges(const std::string& dir, const std::vector<std::string>& paths);

// The first of the variables whose value, trimmed, is not empty.
std::string firstEnv(std::initializer_list<std::string_view> names);

// Output of `git <args>` run in `dir`, trimmed; empty when git is missing, fails or hangs.
std::string run(const std::string& dir, const std::vector<std::string>& args);

// An http(s) URL without user, password, query and fragment; any other text unchanged.
std::string sanitise(std::string_view url);

}  // namespace gitmeta
