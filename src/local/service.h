// The whole local service: the store in a data directory, the deployment runner and the HTTP
// server on 127.0.0.1. Tests start it in-process; main starts it from the command line.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "local/console/console.h"
#include "local/crypto/secret_box.h"
#include "local/deploy/runner.h"
#include "local/http/router.h"
#include "local/runtime/reporter.h"
#include "local/runtime/runtime.h"
#include "local/store/db.h"
#include "support/file.h"

namespace local {

struct ServiceOptions {
  int port = 8787;  // 0 picks a free port
  std::string dataDir;
  std::chrono::milliseconds step{50};
  // PEM files; when both are set the service speaks HTTPS only.
  std::string tlsCert;
  std::string tlsKey;
  // Port of the worker runtime's traffic; 0 picks one, -1 runs no workers at all.
  int appsPort = -1;
  int clockScale = 1;
  // Where worker output and live workers are told; null: the log on standard error.
  runtime::Reporter* reporter = nullptr;
  // One line per API request on standard error.
  bool requestLog = true;
  // The engine that runs workers; empty: the one installed beside vmr-local.
  std::string engine;
  // False (--no-sandbox): workers run with the engine's permission flags only.
  bool sandbox = true;
  // Workers whose processes open the engine's inspector (dev --inspect): none, every one (empty),
  // or the one of that name.
  std::optional<std::string> inspect;
};

class Service {
 public:
  // Prepares the data directory and the store (schema, personal token, recovery), then starts
  // the runner and begins listening.
  static std::expected<std::unique_ptr<Service>, std::string> start(const ServiceOptions& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  int port() const { return port_; }
  // The port workers answer on; 0 when the runtime is off.
  int appsPort() const { return runtime_ ? runtime_->appsPort() : 0; }
  const std::string& tokenFile() const { return tokenFile_; }
  // The console's address with its one-time sign-in code.
  std::string consoleAddress() const { return console_->address(); }

  // Stops accepting requests, lets those in flight finish, finishes running deployments and
  // joins every thread. Safe to call more than once.
  void stop();

 private:
  Service(const ServiceOptions& options, std::string dbPath, support::UniqueFd dirLock);

  // The data directory's lock (closing it releases the lock): first, so it is released only
  // after everything else has closed.
  support::UniqueFd dirLock_;
  ServiceOptions options_;
  store::DbPool pool_;
  deploy::Runner runner_;
  std::optional<crypto::SecretBox> secretBox_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<console::Console> console_;  // before the server, whose handlers refer to it
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::Router> router_;
  int port_ = 0;
  std::string tokenFile_;
  bool stopped_ = false;
};

// $XDG_DATA_HOME when it is absolute, else ~/.local/share; empty when neither can be found.
std::string dataHome();

// dataHome()/vmr-local; empty without a data home.
std::string defaultDataDir();

}  // namespace local
