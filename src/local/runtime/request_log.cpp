/*
 * Keeps a queue of request records per worker, all guarded by one mutex, and hands out copies.
 * begin() opens a record, call() and line() add to it, and answered() or passed() ends it,
 * whichever first knows the outcome. What is added is charged to the byte totals by grow(), after
 * which trimLocked() drops old records. Ended records are copied under the lock and reported after
 * it is released. ServingScope calls passed() when it closes, with the status that answeredHere()
 * left in it through a thread-local pointer.
 */
#include "local/runtime/request_log.h"

#include <algorithm>
#include <cmath>

namespace local::runtime {
namespace {

// What a record costs besides its texts: the bounds count this much for each record, call and line.
constexpr std::size_t kRecordOverhead = 256;
constexpr std::size_t kEntryOverhead = 96;
// A line that arrives this soon after its request's answer ended is still the request's: the
// worker's output and its answer travel on two pipes, read by two threads.
constexpr auto kLineGrace = std::chrono::milliseconds(200);

// The innermost open scope of this thread, null outside one; scopes chain through outer_.
thread_local ServingScope* current = nullptr;

double msBetween(RequestClock::time_point a, RequestClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Durations are shown to a tenth of a millisecond, which is what they can be trusted to.
double tenths(double ms) { return std::round(ms * 10) / 10; }

// Each text of a call's detail masked and cut; a cut one becomes {"text", "bytes"}. Returns the
// bytes kept.
std::size_t shown(support::Json& value, const EnvMask& mask) {
  // A masked text of 3000 ASCII bytes becomes {"text": its first 1024 bytes, "bytes": 3000} and
  // counts as 1040. "bytes" is the length after masking, not the length that came in.
  if (value.isString()) {
    std::string masked = mask(value.asString());
    bool cut = false;
    std::string kept = cutAt(masked, kShownBytes, cut);
    std::size_t size = kept.size();
    if (!cut) {
      value = support::Json(std::move(kept));
      return size;
    }
    support::Object o;
    o["text"] = std::move(kept);
    o["bytes"] = static_cast<std::int64_t>(masked.size());
    value = support::Json(std::move(o));
    return size + 16;
  }
  // Numbers, booleans and null count as a flat 8 bytes; arrays and objects add their contents to
  // that, masked in place by the recursion.
  std::size_t size = 8;
  if (value.isArray()) {
    for (auto& v : value.asArray()) size += shown(v, mask);
  } else if (value.isObject()) {
    for (auto& [k, v] : value.asObject()) size += k.size() + shown(v, mask);
  }
  return size;
}

std::string masked(const EnvMask& mask, std::string_view text, bool& cut) {
  return cutAt(mask(text), kShownBytes, cut);
}

}  // namespace

RequestLog::RequestLog(RequestLogBounds bounds) : bounds_(bounds) {}

// Needs mu_ held. Null means the record was trimmed or never belonged to this worker. The pointer
// stays good while records are appended, but not past a trimLocked() that drops the record.
RequestRecord* RequestLog::recordLocked(Worker& w, std::uint64_t id) {
  // Ids grow with time: the record is found from the newest end, most often at once.
  for (auto it = w.records.rbegin(); it != w.records.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

// The three totals must move together: trimming subtracts r.bytes from the other two, and remove()
// subtracts w.bytes from bytes_. A size added to just one of them would make a later subtraction
// wrong.
void RequestLog::grow(Worker& w, RequestRecord& r, std::size_t by) {
  r.bytes += by;
  w.bytes += by;
  bytes_ += by;
}

void RequestLog::trimLocked(Worker& w) {
  auto dropOldest = [this](Worker& from) {
    from.bytes -= from.records.front().bytes;
    bytes_ -= from.records.front().bytes;
    from.records.pop_front();
  };
  // The newest record always stays, whatever it holds.
  while (w.records.size() > 1 && (w.records.size() > bounds_.perWorker || w.bytes > bounds_.bytesPerWorker))
    dropOldest(w);
  // Past the bound for all workers, the oldest record of any goes first.
  while (bytes_ > bounds_.bytesInAll) {
    // Ids are handed out under the lock and appended in order, so each front is its worker's
    // oldest record and comparing the fronts finds the oldest of all that may go.
    Worker* oldest = nullptr;
    for (auto& [key, other] : workers_)
      if (other.records.size() > 1 && (!oldest || other.records.front().id < oldest->records.front().id))
        oldest = &other;
    // Each worker is down to one record at most. The total may then stay above its bound, and
    // without this exit the loop would never end.
    if (!oldest) break;
    dropOldest(*oldest);
  }
}

std::uint64_t RequestLog::begin(const std::string& worker, const support::Object& env, std::string_view method,
                                std::string_view target, bool upgrade) {
  std::lock_guard lock(mu_);
  Worker& w = workers_[worker];
  // The mask is rebuilt only when env changes. The null test matters for a first request with an
  // empty env: that equals the default w.env, and call(), answered() and line() dereference the
  // mask unchecked.
  if (!w.mask || w.env != env) {
    w.env = env;
    w.mask = std::make_shared<const EnvMask>(env);
  }
  RequestRecord r;
  r.id = nextId_++;
  // The method is not charged by its size, so this limit keeps it small enough for kRecordOverhead
  // to stand for it.
  r.method = std::string(method).substr(0, 32);
  bool cut = false;
  r.target = masked(*w.mask, targetWithoutQueryValues(target), cut);
  r.unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  r.startedAt = RequestClock::now();
  r.upgrade = upgrade;
  const std::uint64_t id = r.id;
  w.records.push_back(std::move(r));
  // Measured on the stored record, because r has been moved from. A target of "/users/42" is
  // charged 256 + 9 = 265 bytes.
  grow(w, w.records.back(), kRecordOverhead + w.records.back().target.size());
  trimLocked(w);
  return id;
}

void RequestLog::call(const std::string& worker, std::optional<std::uint64_t> id, RecordedCall c, bool guess) {
  std::lock_guard lock(mu_);
  auto wit = workers_.find(worker);
  // Only begin() creates a worker's entry, so a call for a worker that has had no request is
  // dropped without being counted as unlinked.
  if (wit == workers_.end()) return;
  Worker& w = wit->second;
  RequestRecord* r = nullptr;
  // A call that names an id is never guessed elsewhere: if its record has been trimmed, it counts
  // as unlinked. A named record may already have ended and still takes the call.
  if (id) {
    r = recordLocked(w, *id);
  } else if (guess) {
    for (auto& candidate : w.records) {
      // With records 7 open, 8 ended and 9 open, 7 is picked first, 8 is skipped, and 9 clears the
      // pick, so the call goes to unlinked.
      if (candidate.ended || candidate.upgrade) continue;
      if (r) {  // two open: the call cannot be placed
        r = nullptr;
        break;
      }
      r = &candidate;
    }
  }
  if (!r) {
    ++w.unlinked;
    return;
  }
  // Checked before any masking, so a call past the bound costs just a counter. With the default of
  // 200, the 201st call raises callsDropped to 1.
  if (r->calls.size() >= bounds_.callsPerRequest) {
    ++r->callsDropped;
    return;
  }
  // Wrapped as Json so that shown() can walk it. It replaces strings only, so the top level is
  // still an object when it is moved back.
  support::Json detail(std::move(c.detail));
  std::size_t size = kEntryOverhead + shown(detail, *w.mask);
  c.detail = std::move(detail.asObject());
  bool cut = false;
  c.error = masked(*w.mask, c.error, cut);
  size += c.error.size();
  // In the order they began: calls made side by side may end in any order.
  auto at = std::upper_bound(r->calls.begin(), r->calls.end(), c.startedAt,
                             [](RequestClock::time_point t, const RecordedCall& e) { return t < e.startedAt; });
  // With calls begun at 5 and 9 ms, one begun at 7 goes between them; one with an equal start goes
  // after those already there.
  r->calls.insert(at, std::move(c));
  grow(w, *r, size);
  // Trimming comes last because it may drop the very record r points to.
  trimLocked(w);
}

void RequestLog::finishLocked(const std::string& worker, RequestRecord& r, std::vector<RequestRecord>& tell) {
  (void)worker;
  r.ended = true;
  // The copy is taken here, so callers must have set status, duration and sizes before. Without a
  // callback nothing is copied, and tell() then has nothing to loop over.
  if (ended_) tell.push_back(r);
}

// Must run without mu_ held: the callback may call back into the log, and locking a std::mutex
// twice on one thread is undefined.
void RequestLog::tell(const std::string& worker, std::vector<RequestRecord>& records) {
  for (const auto& r : records) ended_(worker, r);
}

void RequestLog::answered(const std::string& worker, std::uint64_t id, int status, std::int64_t requestBytes,
                          std::int64_t answerBytes, support::Json requestBody, support::Json answerBody) {
  std::vector<RequestRecord> done;
  {
    std::lock_guard lock(mu_);
    auto wit = workers_.find(worker);
    if (wit == workers_.end()) return;
    Worker& w = wit->second;
    RequestRecord* r = recordLocked(w, id);
    // The first known status wins. If passed() has already stored a 504 of vmr-local's own, a late
    // report from the worker changes nothing.
    if (!r || r->status != 0) return;
    r->status = status;
    r->answeredBy = "worker";
    r->requestBytes = requestBytes;
    r->answerBytes = answerBytes;
    // Both bodies are masked and cut in place before they are moved into the record, so the size
    // charged is that of the kept form.
    std::size_t size = shown(requestBody, *w.mask) + shown(answerBody, *w.mask);
    r->requestBody = std::move(requestBody);
    r->answerBody = std::move(answerBody);
    // Passed on already: the apps port's own end is the closer one.
    if (!r->ended) r->ms = msBetween(r->startedAt, RequestClock::now());
    grow(w, *r, size);
    if (!r->ended) finishLocked(worker, *r, done);
    trimLocked(w);
  }
  tell(worker, done);
}

void RequestLog::passed(const std::string& worker, std::uint64_t id, int ownStatus) {
  std::vector<RequestRecord> done;
  {
    std::lock_guard lock(mu_);
    auto wit = workers_.find(worker);
    if (wit == workers_.end()) return;
    RequestRecord* r = recordLocked(wit->second, id);
    // An ended record means the report came first and its duration stands.
    if (!r || r->ended) return;
    // Set even if the record stays open below; answered() then overwrites it with the time of the
    // report.
    r->ms = msBetween(r->startedAt, RequestClock::now());
    if (ownStatus != 0 && r->status == 0) {
      // A 504 given here also ends the record below, and keeps an upgrade from being taken for an
      // accepted WebSocket.
      r->status = ownStatus;
      r->answeredBy = "vmr-local";
    }
    // A WebSocket the harness did not answer otherwise was accepted, and has now closed.
    if (r->upgrade && r->status == 0) {
      r->status = 101;
      r->answeredBy = "worker";
    }
    // The worker's answer went on, but the harness has not reported it (yet, or ever: an older
    // harness sends no reports); the record stays open for the report.
    if (r->status == 0) return;
    finishLocked(worker, *r, done);
  }
  tell(worker, done);
}

void RequestLog::line(const std::string& worker, bool error, std::string_view text) {
  std::lock_guard lock(mu_);
  auto wit = workers_.find(worker);
  if (wit == workers_.end() || wit->second.records.empty()) return;
  Worker& w = wit->second;
  std::vector<RequestRecord*> open;
  for (auto& r : w.records)
    if (!r.ended && !r.upgrade) open.push_back(&r);
  if (open.empty()) {
    // No ordinary request is open, so the newest record is the one candidate. If it is not an
    // upgrade it has ended, which means its ms is final and can be used to compute when it ended.
    RequestRecord& last = w.records.back();
    if (last.upgrade) return;
    // Start plus duration gives the end. For a request begun at 0 that took 50 ms, a line at 230
    // ms is 180 ms late and is kept; one at 260 ms is 210 ms late and is dropped.
    if (RequestClock::now() - last.startedAt - std::chrono::duration_cast<RequestClock::duration>(
                                                    std::chrono::duration<double, std::milli>(last.ms)) >
        kLineGrace)
      return;
    open.push_back(&last);
  }
  RecordedLine l;
  l.stream = error ? "stderr" : "stdout";
  l.text = masked(*w.mask, text, l.cut);
  l.shared = open.size() > 1;
  for (RequestRecord* r : open) {
    // The bound applies per record, so one open request may drop a line that another still takes.
    // Each copy is charged to the record holding it.
    if (r->lines.size() >= bounds_.linesPerRequest) {
      ++r->linesDropped;
      continue;
    }
    r->lines.push_back(l);
    grow(w, *r, kEntryOverhead + l.text.size());
  }
  // Only after the loop: trimming inside it could free records that `open` still points to.
  trimLocked(w);
}

void RequestLog::remove(const std::string& worker) {
  std::lock_guard lock(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end()) return;
  // The worker's share leaves the overall total before its entry goes. Requests still running are
  // harmless, since a later passed() or answered() finds no worker and returns.
  bytes_ -= it->second.bytes;
  workers_.erase(it);
}

std::vector<RequestRecord> RequestLog::newest(const std::string& worker, std::size_t limit) const {
  std::vector<RequestRecord> out;
  std::lock_guard lock(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end()) return out;
  for (auto r = it->second.records.rbegin(); r != it->second.records.rend() && out.size() < limit; ++r)
    out.push_back(*r);
  return out;
}

std::optional<RequestRecord> RequestLog::find(const std::string& worker, std::uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end()) return std::nullopt;
  for (const auto& r : it->second.records)
    if (r.id == id) return r;
  return std::nullopt;
}

std::uint64_t RequestLog::unlinkedCalls(const std::string& worker) const {
  std::lock_guard lock(mu_);
  auto it = workers_.find(worker);
  return it == workers_.end() ? 0 : it->second.unlinked;
}

support::Json recordJson(const RequestRecord& r, bool whole) {
  support::Object o;
  o["id"] = static_cast<std::int64_t>(r.id);
  o["method"] = r.method;
  o["path"] = r.target;
  o["time_ms"] = r.unixMs;
  o["ended"] = r.ended;
  if (r.upgrade) o["websocket"] = true;
  o["status"] = r.status == 0 ? support::Json(nullptr) : support::Json(static_cast<std::int64_t>(r.status));
  if (!r.answeredBy.empty()) o["answered_by"] = r.answeredBy;
  // Null until the end, because passed() may already have put a provisional duration in a record
  // that is still open.
  o["duration_ms"] = r.ended ? support::Json(tenths(r.ms)) : support::Json(nullptr);
  o["request_bytes"] = r.requestBytes < 0 ? support::Json(nullptr) : support::Json(r.requestBytes);
  o["answer_bytes"] = r.answerBytes < 0 ? support::Json(nullptr) : support::Json(r.answerBytes);
  std::int64_t calls = 0, fetches = 0;
  // Dropped calls are in neither count, as their kind is not kept; they show only in
  // calls_dropped.
  for (const auto& c : r.calls) (c.kind == "fetch" ? fetches : calls) += 1;
  o["calls"] = calls;
  o["fetches"] = fetches;
  o["calls_dropped"] = static_cast<std::int64_t>(r.callsDropped);
  o["lines"] = static_cast<std::int64_t>(r.lines.size());
  o["lines_dropped"] = static_cast<std::int64_t>(r.linesDropped);
  if (!whole) return support::Json(std::move(o));
  o["request_body"] = r.requestBody;
  o["answer_body"] = r.answerBody;
  support::Array entries;
  for (const auto& c : r.calls) {
    support::Object e;
    e["kind"] = c.kind;
    e["op"] = c.op;
    if (!c.alias.empty()) e["alias"] = c.alias;
    // Relative to the request's start on the steady clock, so changes of the system time do not
    // shift it: 12.34 ms becomes 12.3.
    e["at_ms"] = tenths(msBetween(r.startedAt, c.startedAt));
    e["duration_ms"] = tenths(c.ms);
    e["status"] = static_cast<std::int64_t>(c.status);
    if (!c.error.empty()) e["error"] = c.error;
    for (const auto& [k, v] : c.detail) e[k] = v;
    entries.emplace_back(std::move(e));
  }
  o["entries"] = std::move(entries);
  support::Array lines;
  for (const auto& l : r.lines) {
    support::Object e;
    e["stream"] = l.stream;
    e["text"] = l.text;
    if (l.cut) e["cut"] = true;
    if (l.shared) e["shared"] = true;
    lines.emplace_back(std::move(e));
  }
  o["output"] = std::move(lines);
  return support::Json(std::move(o));
}

support::Json requestListJson(const RequestLog& log, const std::string& worker, std::size_t limit) {
  support::Array list;
  for (const auto& r : log.newest(worker, limit)) list.push_back(recordJson(r, false));
  const RequestLogBounds& b = log.bounds();
  support::Object bounds;
  bounds["per_worker"] = static_cast<std::int64_t>(b.perWorker);
  bounds["bytes_per_worker"] = static_cast<std::int64_t>(b.bytesPerWorker);
  bounds["bytes_in_all"] = static_cast<std::int64_t>(b.bytesInAll);
  bounds["calls_per_request"] = static_cast<std::int64_t>(b.callsPerRequest);
  bounds["lines_per_request"] = static_cast<std::int64_t>(b.linesPerRequest);
  bounds["shown_bytes"] = static_cast<std::int64_t>(kShownBytes);
  support::Object out;
  out["requests"] = std::move(list);
  out["bounds"] = std::move(bounds);
  // Read under a second lock, so a call arriving after newest() can be counted here while the list
  // above does not yet reflect that moment.
  out["unlinked_calls"] = static_cast<std::int64_t>(log.unlinkedCalls(worker));
  return support::Json(std::move(out));
}

// outer_ saves the enclosing scope before the body replaces it. Scopes must close on the thread
// that opened them, in reverse order, or `current` would point to a destroyed one.
ServingScope::ServingScope(RequestLog& log, std::string worker, std::uint64_t id)
    : log_(log), worker_(std::move(worker)), id_(id), outer_(current) {
  current = this;
}

ServingScope::~ServingScope() {
  // Restored before passed(), whose callback may run other code on this thread: an answeredHere()
  // from there must not reach the closing scope.
  current = outer_;
  log_.passed(worker_, id_, own_);
}

void answeredHere(int status) {
  // The first answer stays: a 504 followed by a 502 for the same request is recorded as 504. Only
  // the innermost scope is marked.
  if (current && current->own_ == 0) current->own_ = status;
}

}  // namespace local::runtime
