/*
 * Turns the text of a secrets file into a map, works out what differs between two such maps, and
 * picks the names of unset secrets out of text lines. It also asks git whether the file may be
 * read, and adds it to the repository's exclude file when nothing ignores it yet. The functions
 * share no state and none of them opens the secrets file: that is left to the caller, who has to
 * heed the git verdict first.
 */
#include "local/dev/secrets_file.h"

#include <filesystem>
#include <fstream>

#include <re2/re2.h>
#include <fmt/format.h>

#include "manifest/patterns.h"
#include "support/process.h"

namespace local::dev {
namespace fs = std::filesystem;
namespace {

support::RunResult git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return support::runProgram(argv);
}

}  // namespace

std::expected<SecretValues, std::vector<std::string>> parseSecrets(std::string_view text) {
  SecretValues values;
  std::vector<std::string> problems;
  int number = 0;
  while (!text.empty()) {
    ++number;
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes all the remaining text with it, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For a line of blanks the search gives npos; the min turns that into the line's length, so
    // substr yields an empty view instead of throwing.
    std::string_view trimmed = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      problems.push_back(fmt::format("line {}: expected NAME=value", number));
      continue;
    }
    // The name is cut from the untrimmed line at the first '=': "A=b=c" sets A to "b=c", and
    // blanks around a name reach the name check.
    std::string_view name = line.substr(0, eq);
    if (!manifest::isVariableName(name)) {  // the service's rule for secret names
      problems.push_back(fmt::format(
          "line {}: a secret's name starts with an uppercase letter and uses uppercase letters, numbers and "
          "underscores",
          number));
      continue;
    }
    if (values.contains(std::string(name))) {
      problems.push_back(fmt::format("line {}: {} is set twice", number, name));
      continue;
    }
    values.emplace(std::string(name), std::string(line.substr(eq + 1)));
  }
  // One bad line withholds all the values, so a caller never acts on half a file.
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return values;
}

// From {A=1, B=2} to {B=3, C=4}, `set` holds B=3 and C=4 and `removed` holds A.
SecretChanges secretChanges(const SecretValues& before, const SecretValues& after) {
  SecretChanges changes;
  for (const auto& [name, value] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != value) changes.set.emplace(name, value);
  }
  for (const auto& [name, value] : before)
    if (!after.contains(name)) changes.removed.push_back(name);
  return changes;
}

GitStanding keepOutOfGit(const std::string& dir) {
  auto top = git(dir, {"rev-parse", "--show-toplevel"});
  if (!top.ok()) return {};  // not a repository (or no git): nothing to keep it out of
  std::string root = top.out.substr(0, top.out.find('\n'));
  std::string relative = fs::relative(fs::path(dir) / kSecretsFileName, root).generic_string();
  // Asked before the ignore rules, since those have no effect on a file that git already tracks.
  if (git(dir, {"ls-files", "--error-unmatch", "--", kSecretsFileName}).ok())
    return {false, fmt::format("{} is tracked by git, so its values would be in every clone: dev reads no "
                               "secrets from it. Take it out of git (git rm --cached {}) and change the values.",
                               relative, relative)};
  if (git(dir, {"check-ignore", "-q", "--", kSecretsFileName}).ok()) return {};
  auto exclude = git(dir, {"rev-parse", "--git-path", "info/exclude"});
  if (!exclude.ok()) return {false, "cannot find the repository's exclude file; dev reads no secrets"};
  fs::path file = exclude.out.substr(0, exclude.out.find('\n'));
  // git ran in `dir`, so a relative answer counts from there and not from this process's own
  // directory.
  if (file.is_relative()) file = fs::path(dir) / file;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::app);
  // The leading newline guards against an exclude file whose last line is unterminated. The slash
  // ties the pattern to the top of the repository, as in /app/.velmora.secrets.
  out << "\n# kept out of git by vmr-local dev: secret values for development\n/" << relative << "\n";
  if (!out) return {false, fmt::format("cannot write {}; dev reads no secrets until {} is ignored", file.string(),
                                       relative)};
  return {true, fmt::format("{} is kept out of git through {}", relative, file.string())};
}

std::vector<std::string> missingSecrets(const std::vector<std::string>& lines) {
  static const RE2 missing(R"(Secret '([A-Z][A-Z0-9_]*)' is not set)");
  std::vector<std::string> names;
  for (const auto& line : lines) {
    re2::StringPiece rest(line);
    std::string name;
    // Each match moves `rest` past itself, so one line can yield several names; they stay in order
    // of first appearance.
    while (RE2::FindAndConsume(&rest, missing, &name))
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace local::dev
