// How often one client may try the personal token: five free failures, then waits that double
// up to their cap; a wait is over for the right token; clients are counted apart.
#include "local/console/sign_in_limit.h"

#include <gtest/gtest.h>

namespace {

using local::console::SignInLimit;
using std::chrono::seconds;

SignInLimit::Clock::time_point fakeNow;
SignInLimit::Clock::time_point now() { return fakeNow; }

struct Limit : ::testing::Test {
  void SetUp() override {
    fakeNow = SignInLimit::Clock::time_point{} + std::chrono::hours(1000);
    limit.setClock(&now);
  }
  // One wrong token, tried as the form does; the wait it leaves, or -1 when the try was refused.
  long wrong(const std::string& client = "127.0.0.1") {
    if (limit.begin(client) != seconds(0)) return -1;
    return static_cast<long>(limit.failed(client).count());
  }
  SignInLimit limit;
};

TEST_F(Limit, WaitsDoubleAfterTheFreeFailuresUpToTheCap) {
  for (int i = 1; i < SignInLimit::kFreeFailures; ++i) EXPECT_EQ(wrong(), 0) << i;
  std::vector<long> waits;
  for (int i = 0; i < 9; ++i) {
    long w = wrong();
    ASSERT_GT(w, 0) << i;
    waits.push_back(w);
    // Too soon: refused with what is left, rounded up, and counted for nothing.
    fakeNow += seconds(w) - std::chrono::milliseconds(1);
    EXPECT_EQ(limit.begin("127.0.0.1"), seconds(1));
    fakeNow += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST_F(Limit, TheRightTokenWorksOnceTheWaitIsOverAndClearsTheCount) {
  for (int i = 0; i < SignInLimit::kFreeFailures + 2; ++i) {
    fakeNow += SignInLimit::kLongestWait;
    ASSERT_GE(wrong(), 0) << i;
  }
  EXPECT_EQ(limit.begin("127.0.0.1"), seconds(4));
  fakeNow += seconds(4);
  ASSERT_EQ(limit.begin("127.0.0.1"), seconds(0));
  limit.succeeded("127.0.0.1");
  for (int i = 1; i < SignInLimit::kFreeFailures; ++i) EXPECT_EQ(wrong(), 0) << i;
}

TEST_F(Limit, ClientsAreCountedApartAndForgottenAfterAQuietSpell) {
  for (int i = 0; i < SignInLimit::kFreeFailures; ++i) wrong("127.0.0.1");
  EXPECT_EQ(limit.begin("127.0.0.1"), seconds(1));
  EXPECT_EQ(wrong("127.0.0.2"), 0);
  fakeNow += SignInLimit::kForgetAfter;
  for (int i = 1; i < SignInLimit::kFreeFailures; ++i) EXPECT_EQ(wrong("127.0.0.1"), 0) << i;
}

// A burst sent side by side gets its free tries and then one at a time, not one per thread.
TEST_F(Limit, TriesSideBySideAreTakenOneAtATimeOnceTheFreeOnesAreUsed) {
  int begun = 0;
  for (int i = 0; i < 64; ++i)
    if (limit.begin("127.0.0.1") == seconds(0)) ++begun;
  EXPECT_EQ(begun, SignInLimit::kFreeFailures);
  for (int i = 0; i < begun; ++i) limit.failed("127.0.0.1");
  EXPECT_EQ(limit.begin("127.0.0.1"), seconds(1));
}

TEST_F(Limit, ItRemembersABoundedNumberOfClients) {
  for (std::size_t i = 0; i <= SignInLimit::kMaxClients; ++i) {
    fakeNow += std::chrono::milliseconds(1);
    for (int k = 0; k < SignInLimit::kFreeFailures; ++k) wrong("client-" + std::to_string(i));
  }
  EXPECT_EQ(limit.begin("client-0"), seconds(0)) << "the oldest was forgotten";
  EXPECT_EQ(limit.begin("client-" + std::to_string(SignInLimit::kMaxClients)), seconds(1));
}

}  // namespace
