// Console sessions: the printed code works once, sessions end, and the table stays bounded.
#include <gtest/gtest.h>

#include <set>

#include "local/console/sessions.h"

namespace {

using local::console::Sessions;

// The clock is handed over as a plain function, which cannot carry state, so the time lives in a
// global that the tests move by hand.
Sessions::Clock::time_point fakeNow;
Sessions::Clock::time_point now() { return fakeNow; }

std::unique_ptr<Sessions> makeSessions() {
  // Resets the shared time for each test, well away from the clock's zero point.
  fakeNow = Sessions::Clock::time_point{} + std::chrono::hours(1000);
  auto s = Sessions::create();
  // create() can return null; that is passed on for the caller to check.
  if (s) s->setClock(&now);
  return s;
}

TEST(ConsoleSessions, TheCodeSignsInOnceAndOnlyItself) {
  auto s = makeSessions();
  ASSERT_TRUE(s);
  std::string code = s->code();
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(Sessions::create()->code() == code, false) << "each start has its own code";

  // Wrong codes, whether empty, one character short or one too long, do not use up the real one,
  // which still works afterwards.
  EXPECT_FALSE(s->redeemCode(""));
  EXPECT_FALSE(s->redeemCode(code.substr(1)));
  EXPECT_FALSE(s->redeemCode(code + "0"));
  auto session = s->redeemCode(code);
  ASSERT_TRUE(session);
  EXPECT_TRUE(s->valid(*session));
  // The session gets an identifier of its own, so knowing the printed code is not enough to take
  // over a session.
  EXPECT_NE(*session, code);
  EXPECT_FALSE(s->redeemCode(code)) << "a second use";
}

TEST(ConsoleSessions, SessionsEndWithTimeOrSigningOut) {
  auto s = makeSessions();
  auto a = s->open();
  auto b = s->open();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(s->valid(""));
  EXPECT_FALSE(s->valid(a->substr(1)));

  s->close(*a);
  EXPECT_FALSE(s->valid(*a));
  EXPECT_TRUE(s->valid(*b));

  // One second before the lifetime ends the session is valid, and exactly at its end it is not.
  // The check in between does not extend it, or the last expectation would fail.
  fakeNow += Sessions::kLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(s->valid(*b));
  fakeNow += std::chrono::seconds(1);
  EXPECT_FALSE(s->valid(*b));
}

TEST(ConsoleSessions, TooManySignInsPushOutTheOldest) {
  auto s = makeSessions();
  auto first = s->open();
  std::set<std::string> later;
  // With the first session this makes one more than the limit, so exactly one has to go. The clock
  // moves a second each time to make clear which is the oldest.
  for (std::size_t i = 0; i < Sessions::kMaxSessions; ++i) {
    fakeNow += std::chrono::seconds(1);
    later.insert(*s->open());
  }
  EXPECT_FALSE(s->valid(*first));
  for (const auto& id : later) EXPECT_TRUE(s->valid(id));
}

}  // namespace
