/*
 * Keeps the latest lines of each worker in memory and passes each new one to the reporter. Under
 * one mutex append gives a line two numbers: seq is the cursor for read within one worker, id the
 * cursor for readAll across workers. Readers get copies, which stay valid when old lines are
 * dropped.
 */
#include "local/runtime/output_log.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "local/store/unix_time.h"

namespace local::runtime {
namespace {

// Control characters would let a worker forge lines of vmr-local's log.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass, so UTF-8 text survives, while "a\nb" becomes "a?b". The loop
    // variable must be unsigned: as negative chars those bytes would fall below 0x20.
    if (c == '\t' || c >= 0x20) out += static_cast<char>(c == 0x7f ? '?' : c);
    else out += '?';
  }
  return out;
}

}  // namespace

OutputLog::OutputLog(std::size_t keepPerWorker, Reporter* reporter)
    : keep_(keepPerWorker), reporter_(&reporterOr(reporter)) {}

void OutputLog::append(const std::string& worker, bool error, std::string_view text) {
  OutputLine line;
  line.time = store::nowUnix();
  line.stream = error ? "stderr" : "stdout";
  line.text = printable(text);
  // Copied because the line is moved into the deque below. The reporter runs after the lock is
  // released, so a slow one does not hold up readers.
  std::string shown = line.text;
  {
    std::lock_guard lock(mu_);
    Lines& l = workers_[worker];
    // Numbering and pushing share one lock, so each deque is ordered by both seq and id, which the
    // binary search in readAll needs.
    line.seq = l.next++;
    line.id = nextId_++;
    l.lines.push_back(std::move(line));
    while (l.lines.size() > keep_) l.lines.pop_front();
  }
  reporter_->workerLine(worker, error, shown);
}

std::vector<OutputLine> OutputLog::read(const std::string& worker, std::int64_t after,
                                        std::size_t limit) const {
  std::vector<OutputLine> out;
  std::lock_guard lock(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end()) return out;
  for (const auto& l : it->second.lines) {
    if (out.size() >= limit) break;
    if (l.seq > after) out.push_back(l);
  }
  return out;
}

std::vector<std::pair<std::string, OutputLine>> OutputLog::readAll(std::string_view prefix,
                                                                   std::int64_t after,
                                                                   std::size_t limit) const {
  std::vector<std::pair<std::string, OutputLine>> out;
  std::lock_guard lock(mu_);
  // Keys are sorted, so those sharing a prefix sit together. The prefix needs its final slash:
  // "shop/dev" would also match "shop/dev2/api".
  for (auto it = workers_.lower_bound(prefix); it != workers_.end() && it->first.starts_with(prefix); ++it) {
    const auto& lines = it->second.lines;
    // Each worker's lines are in id order: skip to the first one after the cursor.
    auto from = std::partition_point(lines.begin(), lines.end(),
                                     [after](const OutputLine& l) { return l.id <= after; });
    for (auto l = from; l != lines.end(); ++l) out.emplace_back(it->first, *l);
  }
  // The limit is applied after the merge. With ids 1 and 4 from one worker, 2 and 3 from the next
  // and a limit of 2, stopping early would return 1 and 4, and a cursor at 4 would skip 2 and 3.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second.id < b.second.id; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

void OutputLog::remove(const std::string& worker) {
  std::lock_guard lock(mu_);
  workers_.erase(worker);
}

}  // namespace local::runtime
