// What workers wrote (console output and uncaught errors), kept per worker in memory and passed on
// to a reporter (vmr-local's own log with the worker's name, or the terminal of `vmr-local dev`).
// Bounded: the oldest lines go first.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/runtime/reporter.h"

namespace local::runtime {

struct OutputLine {
  std::int64_t seq = 0;  // counts from 1 per worker, never reused
  std::int64_t id = 0;   // counts from 1 across all workers, never reused
  std::int64_t time = 0; // Unix seconds
  std::string stream;    // "stdout" or "stderr"
  std::string text;      // as keptText() makes it
  bool styled = false;   // the text holds a colour or style sequence
};

// A line a worker wrote as it is kept and shown: its colour and style sequences (SGR: ESC "["
// parameters "m", as a request logger writes `\x1b[32m200\x1b[0m`) as written, every other control
// sequence (cursor moves, erasing, window titles, ...) dropped, and any other control character
// but a tab shown as "?", so that a worker can neither forge lines of vmr-local's log nor steer
// a terminal that shows them. `styled` says whether an SGR sequence was kept.
std::string keptText(std::string_view text, bool& styled);
// A kept text without its SGR sequences, for a reader that shows no styles.
std::string withoutStyles(std::string_view text);

class OutputLog {
 public:
  // Without a reporter the lines go to vmr-local's log. The log is told them without their
  // styles; another reporter (dev's terminal) gets them with their styles, and shows or drops them.
  explicit OutputLog(std::size_t keepPerWorker = 2000, Reporter* reporter = nullptr);

  // `worker` is "stack/environment/name".
  void append(const std::string& worker, bool error, std::string_view text);
  // Lines with a sequence number above `after`, at most `limit` of them, oldest first.
  std::vector<OutputLine> read(const std::string& worker, std::int64_t after, std::size_t limit) const;
  // The lines of every worker whose name starts with `prefix` ("stack/environment/") with an id
  // above `after`, at most `limit` of them, oldest first, each with its worker's name.
  std::vector<std::pair<std::string, OutputLine>> readAll(std::string_view prefix, std::int64_t after,
                                                          std::size_t limit) const;
  // Forgets a destroyed worker's output.
  void remove(const std::string& worker);

 private:
  struct Lines {
    std::int64_t next = 1;
    std::deque<OutputLine> lines;
  };
  std::size_t keep_;
  Reporter* reporter_;
  bool reporterTakesStyles_;
  mutable std::mutex mu_;
  std::int64_t nextId_ = 1;
  std::map<std::string, Lines, std::less<>> workers_;
};

}  // namespace local::runtime
