#include "local/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "local/api/routes.h"
#include "local/http/router.h"
#include "local/net/listener.h"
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
// Each connection holds a worker while it is read. A client that sends part of a request and
// then waits (a stalled CI runner, a half-open connection) keeps one only until the read
// time-out, and there are enough workers that a few dozen of them leave the rest of the clients
// served at once. Threads cost little here: they sleep in poll.
constexpr std::size_t kWorkers = 64;
constexpr time_t kReadTimeoutSeconds = 3;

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
    auto rt = runtime::Runtime::start(ro, s->pool_, *s->secretBox_);
    if (!rt) return std::unexpected(rt.error());
    s->runtime_ = std::move(*rt);
    s->runner_.onFinished([rt = s->runtime_.get()] { rt->notify(); });
    // A deployment succeeds only with workers that load.
    s->runner_.checkLoadsWith([rt = s->runtime_.get()](const deploy::WorkerToLoad& w) {
      return rt->checkLoad(w.name, w.config, w.code);
    });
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

  if (!options.tlsCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    if (!tls->is_valid())
      return std::unexpected(fmt::format(
          "cannot serve HTTPS with the certificate {} and the key {}: both must be readable PEM "
          "files, and the key must belong to the certificate",
          options.tlsCert, options.tlsKey));
    s->server_ = std::move(tls);
  } else {
    s->server_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *s->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_timeout(2);
  // Answers go out as several small writes; without this a kept-alive connection stalls on
  // delayed acknowledgements.
  server.set_tcp_nodelay(true);
  server.set_socket_options(net::listenAlone);
  http::installServerHooks(server, options.requestLog);
  s->router_ = std::make_unique<http::Router>(server, s->pool_);
  api::registerRoutes(*s->router_, {.runner = s->runner_,
                                    .secrets = *s->secretBox_,
                                    .output = s->runtime_ ? &s->runtime_->output() : nullptr});

  // Loopback only: the service trusts anyone holding the token file, nobody else.
  if (options.port == 0) {
    s->port_ = server.bind_to_any_port("127.0.0.1");
    if (s->port_ <= 0) return std::unexpected("cannot listen on 127.0.0.1");
  } else {
    if (!server.bind_to_port("127.0.0.1", options.port)) return std::unexpected(listenError(options.port, EADDRINUSE));
    s->port_ = options.port;
  }
  // The console's address names the port, which is known only now.
  auto console = console::Console::create({.site = {.tls = !options.tlsCert.empty(), .port = s->port_},
                                           .pool = s->pool_,
                                           .appsPort = s->appsPort(),
                                           .output = s->runtime_ ? &s->runtime_->output() : nullptr,
                                           .data = s->runtime_ ? &s->runtime_->data() : nullptr,
                                           .folder = {}});
  if (!console) return std::unexpected(console.error());
  s->console_ = std::move(*console);
  s->console_->install(server, *s->router_);
  if (!net::startListening(server, s->listener_)) return std::unexpected("the HTTP server did not start");
  return s;
}

void Service::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
  runner_.stop();
  if (runtime_) runtime_->stop();
}

}  // namespace local
