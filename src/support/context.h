// The cancellation context of one command run. The signal handler cancels it; every wait in the
// program (HTTP transfers, back-off, polling) watches it and wakes at once.
#pragma once

#include <atomic>
#include <chrono>

namespace support {

// The error value of a cancelled context; the front end reports it as "Interrupted." (exit 130).
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};

class Context {
 public:
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Async-signal-safe: sets the flag and makes `fd()` readable.
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // A descriptor that becomes readable once the context is cancelled, for poll()-style waits.
  int fd() const noexcept { return pipe_[0]; }

  // Waits for `d` or until cancellation, whichever comes first. True when the full time passed
  // (a zero or negative duration passes at once, unless already cancelled).
  bool sleep(std::chrono::nanoseconds d) const;

 private:
  std::atomic<bool> cancelled_{false};
  int pipe_[2] = {-1, -1};
};

}  // namespace support
