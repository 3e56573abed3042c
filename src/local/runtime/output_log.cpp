#include "local/runtime/output_log.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "local/store/unix_time.h"

namespace local::runtime {
namespace {

constexpr char kEsc = '\x1b';

bool inRange(char c, int low, int high) {
  auto u = static_cast<unsigned char>(c);
  return u >= low && u <= high;
}

// The length of the control sequence at text[0] (an ESC), and whether it is SGR; 0 when the ESC
// starts no whole sequence (ECMA-48 section 5).
struct Sequence {
  std::size_t length = 0;
  bool sgr = false;
};

Sequence sequenceAt(std::string_view text) {
  if (text.size() < 2) return {};
  char kind = text[1];
  if (kind == '[') {
    // CSI: parameter bytes, intermediate bytes, a final byte.
    std::size_t i = 2;
    bool onlyNumbers = true;
    while (i < text.size() && inRange(text[i], 0x30, 0x3f)) {
      onlyNumbers = onlyNumbers && (inRange(text[i], '0', '9') || text[i] == ';' || text[i] == ':');
      ++i;
    }
    std::size_t intermediates = i;
    while (i < text.size() && inRange(text[i], 0x20, 0x2f)) ++i;
    if (i == text.size() || !inRange(text[i], 0x40, 0x7e)) return {};
    return {i + 1, text[i] == 'm' && onlyNumbers && i == intermediates};
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // OSC, DCS, SOS, PM, APC: a string up to ST (ESC "\"), or BEL as terminals also take.
    for (std::size_t i = 2; i < text.size(); ++i) {
      if (text[i] == '\a') return {i + 1, false};
      if (text[i] == kEsc) return i + 1 < text.size() && text[i + 1] == '\\' ? Sequence{i + 2, false} : Sequence{};
    }
    return {};
  }
  // Any other escape: intermediate bytes, then a final byte ("ESC ( B", "ESC 7", "ESC c").
  std::size_t i = 1;
  while (i < text.size() && inRange(text[i], 0x20, 0x2f)) ++i;
  if (i == text.size() || !inRange(text[i], 0x30, 0x7e)) return {};
  return {i + 1, false};
}

}  // namespace

std::string keptText(std::string_view text, bool& styled) {
  styled = false;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == static_cast<unsigned char>(kEsc)) {
      if (Sequence s = sequenceAt(text.substr(i)); s.length > 0) {
        if (s.sgr) {
          out.append(text.substr(i, s.length));
          styled = true;
        }
        i += s.length - 1;
        continue;
      }
    }
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) out += static_cast<char>(c);
    else out += '?';
  }
  return out;
}

std::string withoutStyles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kEsc) {
      if (Sequence s = sequenceAt(text.substr(i)); s.sgr) {
        i += s.length - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

OutputLog::OutputLog(std::size_t keepPerWorker, Reporter* reporter)
    : keep_(keepPerWorker), reporter_(&reporterOr(reporter)),
      reporterTakesStyles_(dynamic_cast<LogReporter*>(reporter_) == nullptr) {}

void OutputLog::append(const std::string& worker, bool error, std::string_view text) {
  OutputLine line;
  line.time = store::nowUnix();
  line.stream = error ? "stderr" : "stdout";
  line.text = keptText(text, line.styled);
  // vmr-local's log is plain text, read in files as often as on a terminal.
  std::string shown = line.styled && !reporterTakesStyles_ ? withoutStyles(line.text) : line.text;
  {
    std::lock_guard lock(mu_);
    Lines& l = workers_[worker];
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
