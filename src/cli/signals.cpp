#include "cli/signals.h"

#include <atomic>

namespace cli {

namespace {

// The handler can only reach the context through a global; the scope sets and clears it.
std::atomic<support::Context*> gContext{nullptr};

extern "C" void onSignal(int) {
  if (auto* ctx = gContext.load()) ctx->cancel();
}

}  // namespace

SignalScope::SignalScope(support::Context& ctx) {
  gContext.store(&ctx);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking read of a prompt must return so the command can end.
  sa.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
}

SignalScope::~SignalScope() {
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  gContext.store(nullptr);
}

}  // namespace cli
