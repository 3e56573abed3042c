#include "local/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "local/api/routes.h"
#include "local/http/router.h"
#include "local/http1/tls.h"
#include "local/port_hold.h"
#include "local/runtime/deployed.h"
#include "local/runtime/host_routing.h"
#include "local/store/migrations.h"
#include "local/store/personal_token.h"
#include "support/json.h"

namespace local {
namespace {

constexpr std::size_t kMaxBodyBytes = 48 * 1024 * 1024;
constexpr const char* kDatabaseFile = "state.db";
// Requests served at once. Idle connections and heads (and TLS handshakes) wait in the server's
// event loop and cost no thread; a thread is held while a body is read (within its deadline) and
// while an endpoint works.
constexpr std::size_t kRequestThreads = 64;

// Creates the directory (owner-only when it is new) and its missing parents. An existing one must
// be ours and closed to other writers: whoever can put files in it could plant a personal token
// they know, or a store of their making.
std::expected<void, std::string> prepareDirectory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir, std::strerror(errno)));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("{} is not a directory", dir));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("{} belongs to another user; use a directory of your own", dir));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return std::unexpected(
        fmt::format("{} can be written by other users; make it owner-only (chmod 700)", dir));
  return {};
}

// The store holds token and secret digests; keep it owner-only from the start.
std::expected<void, std::string> prepareDatabaseFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  ::close(fd);
  return {};
}

// Two services on one store would each take the other's running deployments for ones a crash
// left behind and fail them, so the data directory belongs to one service at a time. The lock
// goes with the process, however it ends.
std::expected<support::UniqueFd, std::string> lockDataDirectory(const std::string& dir) {
  support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("cannot open {}: {}", dir, std::strerror(errno)));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return std::unexpected(fmt::format("{} is in use by another vmr-local", dir));
    return std::unexpected(fmt::format("cannot lock {}: {}", dir, std::strerror(err)));
  }
  return fd;
}

}  // namespace

std::string dataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  return {};
}

std::string defaultDataDir() {
  std::string home = dataHome();
  return home.empty() ? home : home + "/vmr-local";
}

Service::Service(const ServiceOptions& options, std::string dbPath, support::UniqueFd dirLock)
    : dirLock_(std::move(dirLock)), options_(options), pool_(std::move(dbPath)), runner_(pool_, options.step) {}

Service::~Service() { stop(); }

std::expected<std::unique_ptr<Service>, std::string> Service::start(const ServiceOptions& options) {
  if (options.dataDir.empty()) return std::unexpected("no data directory; pass --data DIR");
  // The port first: a start that cannot listen leaves the data folder as it was.
  auto port = holdPort(options.port);
  if (!port) return std::unexpected(port.error());
  // The apps port too: a second vmr-local must not answer for workers beside the first.
  auto appsPort = holdPort(std::max(options.appsPort, 0), kAppsPort);
  if (!appsPort) return std::unexpected(appsPort.error());
  if (auto r = prepareDirectory(options.dataDir); !r) return std::unexpected(r.error());
  std::string dbPath = options.dataDir + "/" + kDatabaseFile;
  if (auto r = prepareDatabaseFile(dbPath); !r) return std::unexpected(r.error());
  auto lock = lockDataDirectory(options.dataDir);
  if (!lock) return std::unexpected(lock.error());

  std::unique_ptr<Service> s(new Service(options, dbPath, std::move(*lock)));
  {
    auto lease = s->pool_.acquire();
    if (!lease) return std::unexpected(fmt::format("cannot open {}: {}", dbPath, lease.error().message));
    if (auto m = store::migrate(**lease); !m)
      return std::unexpected(fmt::format("cannot prepare {}: {}", dbPath, m.error().message));
    auto token = store::ensurePersonalToken(**lease, options.dataDir);
    if (!token) return std::unexpected(token.error());
    s->tokenFile_ = *token;
  }
  auto box = crypto::SecretBox::openOrCreate(options.dataDir);
  if (!box) return std::unexpected(box.error());
  s->secretBox_.emplace(std::move(*box));
  if (options.appsPort >= 0) {
    runtime::RuntimeOptions ro;
    ro.appsPort = options.appsPort;
    ro.dataDir = options.dataDir;
    ro.clockScale = options.clockScale;
    ro.reporter = options.reporter;
    ro.engine = options.engine;
    ro.sandbox = options.sandbox;
    ro.inspect = options.inspect;
    auto rt = runtime::Runtime::start(ro, s->pool_, *s->secretBox_);
    if (!rt) return std::unexpected(rt.error());
    s->runtime_ = std::move(*rt);
    s->runner_.onFinished([rt = s->runtime_.get()] { rt->notify(); });
    // A deployment succeeds only with workers that load.
    s->runner_.checkLoadsWith([rt = s->runtime_.get()](const deploy::WorkerToLoad& w) {
      return rt->checkLoad(w.name, w.config, w.code);
    });
    // A deployment succeeds once its workers answer from their new versions.
    s->runner_.makeLiveWith([rt = s->runtime_.get()](const deploy::GoingLive& g) { return rt->makeLive(g.environmentId); });
    // A deployment that succeeds says where its workers answer, as the runtime routes them.
    s->runner_.tellAddressesWith([rt = s->runtime_.get()](const deploy::LiveWorker& w) {
      auto config = support::parseJson(w.config);
      const support::Json* resource = config ? config->find("resource") : nullptr;
      if (!resource || !resource->isObject()) return std::vector<std::string>();
      runtime::DeployedWorker worker = runtime::workerFromResource(*resource);
      worker.stack = w.stack;
      worker.environment = w.environment;
      worker.name = w.name;
      return runtime::workerUrls(worker, rt->appsPort());
    });
  }
  if (auto r = s->runner_.start(); !r) return std::unexpected(r.error().message);

  http::ServerSettings settings{.port = options.port, .maxBody = kMaxBodyBytes, .threads = kRequestThreads,
                                .requestLog = options.requestLog};
  if (!options.tlsCert.empty()) {
    auto tls = http1::TlsContext::load(options.tlsCert, options.tlsKey);
    if (!tls) return std::unexpected(tls.error());
    settings.tls = std::move(*tls);
  }
  // Loopback only: the service trusts anyone holding the token file, nobody else.
  auto server = http::Server::listen(settings);
  if (!server) {
    if (options.port != 0) return std::unexpected(listenError(options.port, EADDRINUSE));
    return std::unexpected(server.error());
  }
  s->server_ = std::move(*server);
  s->port_ = s->server_->port();
  s->router_ = std::make_unique<http::Router>(*s->server_, s->pool_);
  api::registerRoutes(*s->router_, {.runner = s->runner_,
                                    .secrets = *s->secretBox_,
                                    .output = s->runtime_ ? &s->runtime_->output() : nullptr,
                                    .requests = s->runtime_ ? &s->runtime_->requests() : nullptr,
                                    .settle = s->runtime_ ? std::function<void()>([rt = s->runtime_.get()] { rt->settle(); })
                                                          : std::function<void()>()});

  // The console's address names the port, which is known only now.
  auto console = console::Console::create({.site = {.tls = !options.tlsCert.empty(), .port = s->port_},
                                           .pool = s->pool_,
                                           .appsPort = s->appsPort(),
                                           .output = s->runtime_ ? &s->runtime_->output() : nullptr,
                                           .data = s->runtime_ ? &s->runtime_->data() : nullptr,
                                           .requests = s->runtime_ ? &s->runtime_->requests() : nullptr,
                                           .folder = {}});
  if (!console) return std::unexpected(console.error());
  s->console_ = std::move(*console);
  s->console_->install(*s->server_, *s->router_);
  s->server_->start();
  return s;
}

void Service::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->stop();
  runner_.stop();
  if (runtime_) runtime_->stop();
}

}  // namespace local
