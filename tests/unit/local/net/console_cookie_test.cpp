// The console's session cookie is taken out of a Cookie header and nothing else is touched.
#include "local/net/console_cookie.h"

#include <gtest/gtest.h>

#include "local/console/cookies.h"

namespace {

using local::net::isConsoleCookieName;
using local::net::withoutConsoleCookies;

// The cookie name comes from the console's own sessionCookieName and goes straight into the apps
// port's filter, so a change of name on one side alone fails here. The ports cover one digit, four
// digits and the highest port number.
TEST(ConsoleCookie, TheConsoleSetsTheNameTheAppsPortTakesOut) {
  for (int port : {1, 8787, 65535}) {
    std::string name = local::console::sessionCookieName(port);
    EXPECT_TRUE(isConsoleCookieName(name)) << name;
    std::string header = "a=1; " + name + "=s3cret; b=2";
    EXPECT_EQ(local::console::cookieValue(header, name), "s3cret");
    auto kept = withoutConsoleCookies(header);
    ASSERT_TRUE(kept);
    EXPECT_EQ(local::console::cookieValue(*kept, name), std::nullopt) << *kept;
  }
  // Near misses that must stay: the prefix with no port, a letter after the digits, upper case, no
  // final underscore, and the name inside a longer one.
  for (const char* other : {"vmr_console_", "vmr_console_8787x", "VMR_CONSOLE_8787", "vmr_console", "x_vmr_console_1"})
    EXPECT_FALSE(isConsoleCookieName(other)) << other;
}

TEST(ConsoleCookie, OtherCookiesStayByteForByte) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  };
  // A removed cookie takes one separator with it, and what is left keeps its own spacing: in the
  // tab case the blanks around the removed name go, but the tab before b stays. A header left with
  // no cookies gives nullopt, while one that was empty to begin with comes back as "".
  const Case cases[] = {
      {"a=1; vmr_console_8787=s; b=2", "a=1; b=2"},
      {"vmr_console_8787=s; b=2", "b=2"},
      {"a=1; vmr_console_8787=s", "a=1"},
      {"a=1;vmr_console_8787=s;b=\"x y\"", "a=1;b=\"x y\""},
      {"a=1;  vmr_console_8787 = s ;\tb=2", "a=1;\tb=2"},
      {"vmr_console_8787=s; vmr_console_9999=t; theme=dark; sid=vmr_console_8787", "theme=dark; sid=vmr_console_8787"},
      {"vmr_console_8787=s", std::nullopt},
      {"vmr_console_8787=s; vmr_console_1=t", std::nullopt},
      {"vmr_console_8787=s; ", std::nullopt},
      {"a=1;;b=2", "a=1;;b=2"},
      {"a=1 ;  b = 2 ", "a=1 ;  b = 2 "},
      {"vmr_console_8787", "vmr_console_8787"},  // no "=": not a cookie the console reads
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutConsoleCookies(c.header), c.want) << c.header;
}

}  // namespace
