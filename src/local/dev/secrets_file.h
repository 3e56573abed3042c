// The development loop's secrets: `.velmora.secrets` beside the manifest, NAME=value lines that
// `vmr-local dev` sets in the environment it deploys and watches for changes, so that a worker
// reads its secrets under dev without anyone sending them by hand. The file never belongs in git:
// dev keeps it out through the repository's own exclude file, and reads none that git tracks.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace local::dev {

inline constexpr const char* kSecretsFileName = ".velmora.secrets";

using SecretValues = std::map<std::string, std::string>;

// The file's text as names and values: one NAME=value a line (the value is the rest of the line,
// as written), blank lines and lines starting with # ignored. Every line that is none of these is
// a problem ("line 3: ..."); a name follows the service's rule for secret names.
std::expected<SecretValues, std::vector<std::string>> parseSecrets(std::string_view text);

// What to set and delete to go from `before` to `after`.
struct SecretChanges {
  SecretValues set;
  std::vector<std::string> removed;
  bool empty() const { return set.empty() && removed.empty(); }
};
SecretChanges secretChanges(const SecretValues& before, const SecretValues& after);

// How the file stands with git in `dir`: fine to read (ignored already, or now excluded through
// .git/info/exclude, or no repository), or a reason not to read it.
struct GitStanding {
  bool readable = true;
  std::string note;  // said once when something was done or refused
};
GitStanding keepOutOfGit(const std::string& dir);

// The names of secrets a deployment's refusal says are not set ("Secret 'KEY' is not set ...").
std::vector<std::string> missingSecrets(const std::vector<std::string>& lines);

}  // namespace local::dev
