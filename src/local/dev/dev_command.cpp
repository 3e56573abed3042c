#include "local/dev/dev_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "local/dev/file_watcher.h"
#include "local/dev/secrets_file.h"
#include "local/dev/service_client.h"
#include "local/dev/terminal.h"
#include "local/dev/working_tree.h"
#include "manifest/error_lines.h"
#include "manifest/load.h"
#include "manifest/manifest.h"
#include "support/file.h"
#include "support/sha256.h"

namespace local::dev {
namespace fs = std::filesystem;
namespace {

// Writes that follow each other within 50 ms end one wait together, so they cause one deployment.
constexpr auto kQuiet = std::chrono::milliseconds(50);
constexpr auto kDeployLimit = std::chrono::minutes(10);
constexpr const char* kManifestName = "velmora.yaml";

// "1a2b3c4d5e6f+dirty": a commit short enough to read.
std::string shortCommit(const std::string& commit) {
  // Without a '+', find gives npos and the whole string is the hash; "0123456789abcdef+dirty"
  // becomes "0123456789ab+dirty".
  auto plus = commit.find('+');
  std::string sha = commit.substr(0, plus);
  return sha.substr(0, 12) + (plus == std::string::npos ? "" : commit.substr(plus));
}

// Whether something accepts connections on 127.0.0.1:port.
bool someoneListens(int port) {
  support::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// Gives an empty string when the file cannot be opened. Trailing line ends are stripped because
// the token travels in an HTTP header, which cannot hold them.
std::string readToken(const std::string& file) {
  std::string token;
  if (std::FILE* f = std::fopen(file.c_str(), "re")) {
    char buf[256];
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    token.assign(buf, n);
  }
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return token;
}

// One save's deployment, from reading the tree to what the service said.
class Loop {
 public:
  Loop(Terminal& term, ServiceClient& client, std::string manifestPath, std::string environment,
       std::string secretsPath, bool secretsReadable)
      : term_(term),
        client_(client),
        manifest_(std::move(manifestPath)),
        environment_(std::move(environment)),
        secrets_(std::move(secretsPath)),
        secretsReadable_(secretsReadable) {}

  // Deploys the tree unless it equals what was last deployed. The files it read are watched from
  // the moment they are read, so that a save made while the deployment runs is deployed after it
  // (the first deployment's included).
  void deployOnce(FileWatcher& watcher) {
    auto started = std::chrono::steady_clock::now();
    std::string suffix = fmt::format(":dev:{}", std::chrono::system_clock::now().time_since_epoch().count());
    TreeRead tree = readWorkingTree(manifest_, environment_, suffix);
    tree.files.push_back(secrets_);
    watcher.watch(tree.files);
    if (!tree.deployable) {
      for (const auto& line : manifest::ErrorLines(tree.deployable.error())) term_.fail(line);
      term_.say("Nothing was deployed; what ran before keeps serving.");
      failedSince_ = true;
      return;
    }
    Deployable& d = *tree.deployable;
    if (d.stack != stack_) {
      auto made = client_.ensureStack(d.stack);
      if (!made) return refused(made.error());
      if (*made) term_.say(fmt::format("Created stack {}.", d.stack));
      stack_ = d.stack;
      secretsSet_.clear();  // another stack: its secrets are set afresh
    }
    bool secretsChanged = syncSecrets();
    if (d.contentKey == deployedKey_ && !secretsChanged) {
      // Back to what runs (a broken save undone, say): nothing to deploy, but say so.
      if (std::exchange(failedSince_, false)) term_.say("Back to what was deployed last; it keeps serving.");
      return;
    }
    std::string commit = d.commit;
    std::string key = d.contentKey;
    auto done = client_.deploy(d.stack, std::move(d.request), kDeployLimit);
    if (!done) return refused(done.error());
    std::vector<std::string> failures;
    for (const auto& e : done->events) {
      if (e.level == "warn") term_.warn(e.message);
      else if (e.level == "error") term_.fail(e.message);
      if (e.level == "error") failures.push_back(e.message);
    }
    adviseOnMissingSecrets(failures);
    failedSince_ = done->status != "succeeded";
    if (done->status == "succeeded") {
      deployedKey_ = key;
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      term_.say(fmt::format("Deployment {} of {} succeeded in {:.2f} s.", done->id, shortCommit(commit), seconds));
    } else {
      term_.say(fmt::format("Deployment {} {}; what ran before keeps serving.", done->id, done->status));
    }
    return;
  }

 private:
  // Brings the environment's secrets in line with the secrets file: true when a value changed,
  // which a deployment hands to the workers. A file with problems changes nothing.
  bool syncSecrets() {
    if (!secretsReadable_) return false;
    std::string text;
    std::error_code ec;
    if (fs::exists(secrets_, ec)) {
      auto read = support::readFileCapped(secrets_, {.limit = 1 << 20});
      if (!read) {
        term_.fail(fmt::format("{}: cannot be read (a file of at most 1 MiB); the secrets set before stay", secrets_));
        return false;
      }
      text = std::move(read->bytes);
    }
    auto values = parseSecrets(text);
    if (!values) {
      for (const auto& line : values.error()) term_.fail(fmt::format("{}: {}", kSecretsFileName, line));
      term_.say("The secrets file has problems; the secrets set before stay.");
      return false;
    }
    SecretChanges changes = secretChanges(secretsSet_, *values);
    if (changes.empty()) return false;
    bool changed = false;
    for (const auto& [name, value] : changes.set) {
      if (auto r = client_.setSecret(stack_, environment_, name, value); !r) {
        for (const auto& line : r.error().lines) term_.fail(fmt::format("{}: {}: {}", kSecretsFileName, name, line));
        continue;
      }
      secretsSet_[name] = value;
      changed = true;
    }
    for (const auto& name : changes.removed) {
      if (auto r = client_.deleteSecret(stack_, environment_, name); !r) {
        for (const auto& line : r.error().lines) term_.fail(fmt::format("{}: {}: {}", kSecretsFileName, name, line));
        continue;
      }
      secretsSet_.erase(name);
      changed = true;
    }
    if (changed) term_.say(fmt::format("Secrets from {}: {} set.", kSecretsFileName, secretsSet_.size()));
    return changed;
  }

  // Once for each secret a deployment lacked: where to put it.
  void adviseOnMissingSecrets(const std::vector<std::string>& lines) {
    for (const auto& name : missingSecrets(lines)) {
      if (!advised_.insert(name).second) continue;
      term_.say(fmt::format("Secret {} is not set: add a line {}=VALUE to {}, and dev deploys again with it.", name,
                            name, secrets_));
    }
  }

  void refused(const Refusal& r) {
    for (const auto& line : r.lines) term_.fail(line);
    adviseOnMissingSecrets(r.lines);
    term_.say("Nothing was deployed; what ran before keeps serving.");
    failedSince_ = true;
  }

  Terminal& term_;
  ServiceClient& client_;
  std::string manifest_;
  std::string environment_;
  std::string stack_;        // the stack known to exist
  std::string deployedKey_;  // content of the last deployment that succeeded
  bool failedSince_ = false;  // a later save did not deploy
  std::string secrets_;       // the secrets file, whether or not it exists
  bool secretsReadable_;      // false when git tracks it (its values are not used)
  SecretValues secretsSet_;   // what this run set in the service
  std::set<std::string> advised_;  // missing secrets already pointed at the file
};

}  // namespace

// The hash of the whole path keeps projects with equal folder names apart: /a/shop and /b/shop
// both start with "shop-" but differ in the 8 hex digits. The path should be canonical, as runDev
// passes it, or one project could get two folders.
std::string projectDataDir(const std::string& projectDir) {
  std::string home = dataHome();
  if (home.empty()) return {};
  std::string name = fs::path(projectDir).filename().string();
  return fmt::format("{}/vmr-local-dev/{}-{}", home, name, support::sha256Hex(projectDir).substr(0, 8));
}

int runDev(ServiceOptions service, const DevOptions& dev, const sigset_t& stopSignals) {
  std::error_code ec;
  std::string given = dev.dir.value_or(".");
  fs::path dir = fs::canonical(manifest::expandHome(given), ec);
  if (ec || !fs::is_regular_file(dir / kManifestName)) {
    std::fprintf(stderr, "vmr-local dev: no %s in %s; run it in a project folder, or name one: vmr-local dev DIR\n",
                 kManifestName, (ec ? given : dir.string()).c_str());
    return 2;
  }
  const std::string manifestPath = (dir / kManifestName).string();
  if (auto doc = manifest::Load(manifestPath); !doc) {
    for (const auto& line : manifest::ErrorLines(doc.error())) std::fprintf(stderr, "error: %s\n", line.c_str());
    return 2;
  }
  if (!dev.dataGiven) service.dataDir = projectDataDir(dir.string());
  if (service.dataDir.empty()) {
    std::fprintf(stderr, "vmr-local dev: no data directory; pass --data DIR\n");
    return 2;
  }

  // A default port that something listens on already (a plain vmr-local, most often, on the
  // same defaults) is traded for a free one, and the terminal says so; a port given is kept.
  const int defaultPort = service.port, defaultAppsPort = service.appsPort;
  bool portMoved = !dev.portGiven && defaultPort > 0 && someoneListens(defaultPort);
  bool appsPortMoved = !dev.appsPortGiven && defaultAppsPort > 0 && someoneListens(defaultAppsPort);
  if (portMoved) service.port = 0;
  if (appsPortMoved) service.appsPort = 0;

  Terminal term(stdout, ::isatty(STDOUT_FILENO) == 1);
  service.reporter = &term;
  service.requestLog = false;
  service.inspect = dev.inspect;
  auto started = Service::start(service);
  if (!started) {
    std::fprintf(stderr, "vmr-local: %s\n", started.error().c_str());
    return 1;
  }
  Service& s = **started;
  term.say(fmt::format("listening on http://127.0.0.1:{}", s.port()));
  term.say(fmt::format("workers on http://127.0.0.1:{}", s.appsPort()));
  term.say(fmt::format("console on {}", s.consoleAddress()));
  term.say(fmt::format("data in {}", service.dataDir));
  if (portMoved)
    term.say(fmt::format("port {} is in use (another vmr-local?), so the service took {}; vmr reaches it with "
                         "vmr login --base-url http://127.0.0.1:{}",
                         defaultPort, s.port(), s.port()));
  if (appsPortMoved)
    term.say(fmt::format("port {} is in use, so the workers answer on {}", defaultAppsPort, s.appsPort()));

  auto watcher = FileWatcher::open();
  support::UniqueFd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC));
  if (!watcher || !stop.valid()) {
    std::fprintf(stderr, "vmr-local dev: %s\n", watcher ? "cannot wait for signals" : watcher.error().c_str());
    s.stop();
    return 1;
  }
  ServiceClient client(s.port(), readToken(s.tokenFile()));
  GitStanding standing = keepOutOfGit(dir.string());
  if (!standing.note.empty()) (standing.readable ? term.say(standing.note) : term.fail(standing.note));
  Loop loop(term, client, manifestPath, dev.environment, (dir / kSecretsFileName).string(), standing.readable);
  term.say(fmt::format("watching {} for saves; Ctrl+C stops", dir.string()));
  for (;;) {
    loop.deployOnce(*watcher);
    if (watcher->waitForChange(stop.get(), kQuiet) == FileWatcher::Wake::Stopped) break;
  }
  term.say("stopping");
  s.stop();
  return 0;
}

}  // namespace local::dev
