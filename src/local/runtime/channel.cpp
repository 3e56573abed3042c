/*
 * Serves one process's binding calls over a socket pair. The reader thread takes frames off the
 * socket, checks them and queues them under mu_; call threads, started when the idle ones are too
 * few, take them in order, run the handler without the lock and write the answer under writeMu_.
 * work_ wakes call threads and room_ wakes the reader, which stops reading while too much is held.
 * close() sets closed_ and shuts the socket down, which ends all the loops; the destructor then
 * joins the threads before the descriptor is released.
 */
#include "local/runtime/channel.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace local::runtime {
namespace {

// Read in pieces, so that a length announced but not sent costs nothing until its bytes come.
constexpr std::size_t kReadPiece = 64 * 1024;

// Exactly one slash with lower-case letters on both sides: "kv/get" passes, while "kv/", "/get"
// and "a/b/c" do not, since a second slash fails the letter check.
bool validOp(const std::string& op) {
  std::size_t slash = op.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == op.size()) return false;
  for (std::size_t i = 0; i < op.size(); ++i)
    if (i != slash && (op[i] < 'a' || op[i] > 'z')) return false;
  return true;
}

// A call's id: an integer as JSON writes it (the reader keeps numbers as their text).
std::optional<std::int64_t> callId(const support::Json* id) {
  if (!id) return std::nullopt;
  if (id->isInt()) return id->asInt();
  if (!id->isNumberText()) return std::nullopt;
  const std::string& t = id->asNumberText().text;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be an integer, so 7.0 or 7e2 is refused rather than answered under a
  // different id.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<std::pair<std::unique_ptr<Channel>, support::UniqueFd>, std::string> Channel::open(
    ChannelLimits limits, ChannelHandler handler) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(fmt::format("cannot create the bindings channel: {}", std::strerror(errno)));
  support::UniqueFd ours(pair[0]), theirs(pair[1]);
  std::unique_ptr<Channel> c(new Channel(limits, std::move(handler), std::move(ours)));
  // The thread holds the raw pointer, which stays the same when the unique_ptr is moved to the
  // caller; the destructor joins it before the object goes.
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return std::make_pair(std::move(c), std::move(theirs));
}

Channel::Channel(ChannelLimits limits, ChannelHandler handler, support::UniqueFd fd)
    : limits_(limits), handler_(std::move(handler)), fd_(std::move(fd)) {}

Channel::~Channel() {
  close();
  if (reader_.joinable()) reader_.join();
  // Only the reader starts call threads, and it has ended: the list no longer changes.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Channel::close() {
  {
    std::lock_guard lock(mu_);
    // Makes closing repeatable: the reader, a failed write, the owner and the destructor may each
    // get here.
    if (closed_) return;
    closed_ = true;
    queue_.clear();
  }
  // Wakes the reader and any write in progress; the descriptor stays open (and its number
  // unused by anything else) until the destructor.
  ::shutdown(fd_.get(), SHUT_RDWR);
  work_.notify_all();
  room_.notify_all();
}

bool Channel::finished() {
  std::lock_guard lock(mu_);
  reapLocked();
  return readerDone_ && threads_.empty();
}

// A thread enters ended_ as its last act under mu_, so with the lock held here the join waits only
// for its final return.
void Channel::reapLocked() {
  for (auto it : ended_) {
    if (it->joinable()) it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

bool Channel::readFull(char* into, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd_.get(), into, n);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the other end closed; a frame cut short by that counts as a failure too.
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void Channel::readLoop() {
  for (;;) {
    unsigned char head[4];
    if (!readFull(reinterpret_cast<char*>(head), sizeof head)) break;
    // Big-endian: 00 01 00 00 is 65536. Each byte is widened before the shift so the top one
    // cannot overflow an int.
    std::size_t length = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) |
                         std::size_t{head[3]};
    if (length > limits_.maxFrameBytes) break;
    std::string text;
    while (text.size() < length) {
      std::size_t at = text.size();
      text.resize(at + std::min(kReadPiece, length - at));
      if (!readFull(text.data() + at, text.size() - at)) break;
    }
    if (text.size() < length) break;
    auto call = support::parseJson(text);
    // Without an id an answer could not be matched to its call, and run() relies on this check
    // when it reads the id again.
    if (!call || !call->isObject() || !callId(call->find("id"))) break;
    std::unique_lock lock(mu_);
    // heldBytes_ includes running calls. With a bound of 64 MiB and 60 held, a 5 MiB frame waits;
    // once nothing is held, any frame within the frame bound passes, so a large one cannot wait
    // forever.
    room_.wait(lock, [&] {
      return closed_ || (queue_.size() < limits_.maxQueued && heldBytes_ + length <= limits_.maxHeldBytes) ||
             heldBytes_ == 0;
    });
    if (closed_) break;
    queue_.push_back({std::move(*call), length});
    heldBytes_ += length;
    reapLocked();
    std::size_t running = threads_.size();
    // An idle thread that was notified but has not woken still counts as idle, so the queue is
    // compared with their number: two calls queued and one idle thread start another.
    if (queue_.size() > static_cast<std::size_t>(idleThreads_) &&
        running < static_cast<std::size_t>(limits_.callsAtOnce)) {
      threads_.emplace_back();
      // List iterators survive other insertions and removals, so the thread can later name its own
      // entry. It first needs mu_, held here, so the entry is assigned before it runs.
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { callLoop(self); });
    }
    work_.notify_one();
  }
  // Called before taking mu_, which close() locks itself.
  close();
  std::lock_guard lock(mu_);
  readerDone_ = true;
}

void Channel::callLoop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (!closed_) {
    if (queue_.empty()) {
      ++idleThreads_;
      bool more = work_.wait_for(lock, limits_.idle, [&] { return closed_ || !queue_.empty(); });
      --idleThreads_;
      // The wait timed out with nothing queued: the thread ends, and the reader starts a new one
      // when calls need it.
      if (!more) break;
      continue;
    }
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    // Released while the call runs, so that calls run side by side and the reader can go on
    // queuing.
    lock.unlock();
    run(next.call);
    lock.lock();
    // The frame's bytes count until its call has ended, not just until it leaves the queue.
    heldBytes_ -= next.bytes;
    room_.notify_one();
  }
  // The thread is joined by whoever next holds the lock and reaps; it needs the lock no more.
  ended_.push_back(self);
}

void Channel::run(const support::Json& call) {
  {
    // A channel closed (its instance retired) runs nothing more, even a call already taken.
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  std::int64_t id = *callId(call.find("id"));
  const support::Json* opJson = call.find("op");
  std::string op = opJson && opJson->isString() ? opJson->asString() : std::string();
  ChannelAnswer a;
  if (validOp(op)) {
    a = handler_(op, call);
  } else {
    // An unknown op is answered as an error and leaves the channel open, unlike a malformed frame.
    a.status = 400;
    support::Object o;
    o["error"] = fmt::format("unknown binding operation {}", op);
    a.body = support::Json(std::move(o));
  }
  if (a.encoded.empty()) {
    auto text = support::encode(a.body);
    if (text && text->starts_with('{')) {
      a.encoded = std::move(*text);
    } else {
      a.status = 500;
      a.encoded = R"({"error":"the answer cannot be written as JSON"})";
    }
  }
  // The id and status go in front of the answer's own members, which are sent as they are.
  std::string head = fmt::format(R"({{"id":{},"status":{})", id, a.status);
  // Drops the answer's opening brace: {"value":1} for id 7 goes out as
  // {"id":7,"status":200,"value":1}. An empty object leaves only "}", which takes no comma.
  std::string_view rest = std::string_view(a.encoded).substr(1);
  if (rest != "}") head += ',';
  if (!send(head, rest)) close();
}

bool Channel::send(std::string_view head, std::string_view rest) {
  std::size_t length = head.size() + rest.size();
  if (length > 0xffffffffu) return false;
  unsigned char prefix[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                             static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
  iovec parts[3] = {{prefix, sizeof prefix},
                    {const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(rest.data()), rest.size()}};
  iovec* at = parts;
  int left = 3;
  // Held for the whole frame, or answers of calls ending together would interleave. Being separate
  // from mu_, it lets queuing go on during a slow write.
  std::lock_guard lock(writeMu_);
  while (left > 0) {
    msghdr m{};
    m.msg_iov = at;
    m.msg_iovlen = static_cast<std::size_t>(left);
    // MSG_NOSIGNAL turns a write to a process that has gone into an error instead of a SIGPIPE,
    // which by default would end this whole program.
    ssize_t n = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    auto sent = static_cast<std::size_t>(n);
    // A write may stop midway: if 10 bytes went out, the 4-byte prefix is done and the head
    // resumes 6 bytes in.
    while (left > 0 && sent >= at->iov_len) {
      sent -= at->iov_len;
      ++at;
      --left;
    }
    if (left > 0) {
      at->iov_base = static_cast<char*>(at->iov_base) + sent;
      at->iov_len -= sent;
    }
  }
  return true;
}

}  // namespace local::runtime
