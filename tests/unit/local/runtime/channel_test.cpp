// The bindings channel of one process, driven from the process's end of its socket pair: frames
// answered by id, calls side by side up to the bound and the rest queued, a bad frame closing that
// channel alone, a closed channel running nothing more.
#include "local/runtime/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "support/json.h"

namespace local::runtime {
namespace {

using namespace std::chrono_literals;

// A frame is a four-byte length, highest byte first, followed by the body: 300 bytes are announced
// as 0, 0, 1, 44. Passing `announced` sends a length that differs from the body's. MSG_NOSIGNAL
// makes a send to a closed channel return an error instead of ending the test process with
// SIGPIPE. A partial send counts as failure.
bool writeFrame(int fd, const std::string& body, std::size_t announced = std::string::npos) {
  std::size_t n = announced == std::string::npos ? body.size() : announced;
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  frame += body;
  return ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Reads exactly n bytes within `limit`; false at the end of the stream or past the limit.
bool readExactly(int fd, std::string& into, std::size_t n, std::chrono::milliseconds limit) {
  // One deadline covers all the reads, so bytes that trickle in cannot stretch the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  into.clear();
  while (into.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is checked before poll, because a negative timeout would make poll wait
    // without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    // Reads no more than is still missing, so the start of a following frame stays in the socket
    // for the next call.
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - into.size()));
    if (got <= 0) return false;
    into.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// The next answer's text; empty when the channel closed or none came within `limit`.
std::string readAnswer(int fd, std::chrono::milliseconds limit = 5s) {
  std::string head, body;
  // The limit applies to the head and to the body separately, so one answer may take up to twice
  // as long.
  if (!readExactly(fd, head, 4, limit)) return {};
  // The cast to unsigned char comes first because a plain char of 0x80 or above may be negative
  // and would widen into a huge length.
  auto b = [&](int i) { return static_cast<std::size_t>(static_cast<unsigned char>(head[i])); };
  if (!readExactly(fd, body, b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3), limit)) return {};
  return body;
}

// Whether the channel's end closed: the stream ends (or fails) within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit = 5s) {
  // Waiting data also wakes poll, and then one byte is consumed and the result is false. Read any
  // expected answers before calling this.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

// `extra` is pasted in after the args object, so it has to begin with a comma. Nothing is escaped.
std::string callText(int id, const std::string& op = "kv/get", const std::string& extra = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"op":")" + op + R"(","alias":"K","args":{"key":"a"})" + extra + "}";
}

// Echoes the op and alias; "db/all" answers as pre-encoded text, "kv/fail" with a 400.
ChannelAnswer echo(const std::string& op, const support::Json& call) {
  ChannelAnswer a;
  if (op == "db/all") {
    a.encoded = R"({"value":[1,2]})";
    return a;
  }
  support::Object o;
  if (op == "kv/fail") {
    a.status = 400;
    o["error"] = "no such key";
  } else {
    // The alias is used without a check. That holds because a call without a valid op, such as the
    // bare {"id":5} below, is answered by the channel and does not reach this handler.
    o["value"] = op + " " + call.find("alias")->asString();
  }
  a.body = support::Json(std::move(o));
  return a;
}

// Members are destroyed in reverse order, so the process's end goes before the channel does.
struct Opened {
  std::unique_ptr<Channel> channel;
  support::UniqueFd process;
};

// A helper that returns a value cannot use ASSERT, so a failed open is recorded and an empty
// Opened comes back, whose channel is null.
Opened openChannel(ChannelHandler handler, ChannelLimits limits = {}) {
  auto opened = Channel::open(limits, std::move(handler));
  EXPECT_TRUE(opened.has_value());
  if (!opened) return {};
  return {std::move(opened->first), std::move(opened->second)};
}

TEST(Channel, AnswersEachCallByItsIdWithItsStatusAndMembers) {
  auto c = openChannel(echo);
  int fd = c.process.get();
  struct Case {
    std::string call, answer;
  } cases[] = {
      {callText(1), R"({"id":1,"status":200,"value":"kv/get K"})"},
      {callText(2, "db/all"), R"({"id":2,"status":200,"value":[1,2]})"},
      {callText(3, "kv/fail"), R"({"id":3,"status":400,"error":"no such key"})"},
      // Not an op: answered, the channel stays.
      {callText(4, "KV/get"), R"({"id":4,"status":400,"error":"unknown binding operation KV/get"})"},
      {R"({"id":5})", R"({"id":5,"status":400,"error":"unknown binding operation "})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.call);
    ASSERT_TRUE(writeFrame(fd, k.call));
    auto got = support::parseJson(readAnswer(fd));
    auto want = support::parseJson(k.answer);
    ASSERT_TRUE(got && want);
    // Both sides are parsed and encoded again, so the comparison is of JSON values and not of how
    // the channel spaced its text.
    EXPECT_EQ(*support::encode(*got), *support::encode(*want));
  }
}

TEST(Channel, RunsCallsSideBySideUpToItsBoundAndQueuesTheRest) {
  // The mutex guards running, most and release. They are declared before the channel, so they
  // outlive the threads whose handler refers to them.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool release = false;
  auto c = openChannel([&](const std::string& op, const support::Json& call) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    // The wait gives up after 10 seconds, so a failed assertion above cannot leave the handlers,
    // and the channel waiting for them, stuck for good.
    cv.wait_for(lock, 10s, [&] { return release; });
    --running;
    return echo(op, call);
  });
  int fd = c.process.get();
  // All 20 calls are written before any answer is read: with the default bound 8 enter the handler
  // and 12 wait.
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(writeFrame(fd, callText(i)));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return running == 8; }));
  }
  std::this_thread::sleep_for(200ms);  // time for a ninth to start, were it allowed to
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, 8);
    release = true;
  }
  cv.notify_all();
  std::set<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    auto a = support::parseJson(readAnswer(fd));
    ASSERT_TRUE(a.has_value()) << "answer " << i;
    // Answers may come in any order, so the ids are gathered in a set; a repeated id would leave
    // it smaller than 20.
    ids.insert(std::stoll(a->find("id")->asNumberText().text));
  }
  EXPECT_EQ(ids.size(), 20u);
  // Checked after the queue has drained, so it also covers the 12 queued calls that started as
  // others finished.
  EXPECT_EQ(most, 8);
}

TEST(Channel, ABadFrameClosesThatChannelAlone) {
  // The first case announces 2048 bytes against a bound of 1024 but sends only 100, so the channel
  // has to close on the length alone instead of waiting for the rest.
  struct Case {
    const char* name;
    std::string body;
    std::size_t announced;
  } cases[] = {
      {"larger than the bound", std::string(100, ' '), 2048},
      {"not JSON", "{id: 1", std::string::npos},
      {"not an object", "[1]", std::string::npos},
      {"without an id", R"({"op":"kv/get"})", std::string::npos},
      {"an id that is not an integer", R"({"id":"1","op":"kv/get"})", std::string::npos},
  };
  ChannelLimits limits;
  limits.maxFrameBytes = 1024;
  // Opened once and kept through every case, so it shows after each bad frame that a neighbouring
  // channel still answers.
  auto other = openChannel(echo, limits);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto bad = openChannel(echo, limits);
    ASSERT_TRUE(writeFrame(bad.process.get(), k.body, k.announced));
    EXPECT_TRUE(closedWithin(bad.process.get()));
    ASSERT_TRUE(writeFrame(other.process.get(), callText(7)));
    EXPECT_NE(readAnswer(other.process.get()), "");
    bad.channel.reset();  // joins its threads
  }
}

TEST(Channel, AClosedChannelRunsNothingMoreAndItsThreadsEnd) {
  std::atomic<int> ran{0};
  auto c = openChannel([&](const std::string& op, const support::Json& call) {
    ++ran;
    return echo(op, call);
  });
  int fd = c.process.get();
  ASSERT_TRUE(writeFrame(fd, callText(1)));
  ASSERT_NE(readAnswer(fd), "");
  // Closed from the service's side while the process's end stays open; the frame written next may
  // fail to send, and its result is ignored. The count must stay at the one call already answered.
  c.channel->close();
  (void)writeFrame(fd, callText(2));
  EXPECT_TRUE(closedWithin(fd));
  EXPECT_EQ(ran.load(), 1);
  bool finished = false;
  // The threads end on their own after the close, so finished() is polled for up to 2 seconds.
  for (int i = 0; i < 100 && !(finished = c.channel->finished()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(finished);
}

TEST(Channel, TheProcessClosingItsEndEndsTheChannel) {
  ChannelLimits limits;
  limits.idle = 50ms;
  auto c = openChannel(echo, limits);
  ASSERT_TRUE(writeFrame(c.process.get(), callText(1)));
  ASSERT_NE(readAnswer(c.process.get()), "");
  // Here the process's end goes first and nobody calls close() on the channel: it has to notice
  // the end of the stream by itself.
  c.process.close();
  bool finished = false;
  for (int i = 0; i < 100 && !(finished = c.channel->finished()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace local::runtime
