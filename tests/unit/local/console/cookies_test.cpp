// The session cookie as browsers send and receive it, and the sign-in form's body.
#include <gtest/gtest.h>

#include "local/console/cookies.h"

namespace {

using local::console::cookieValue;
using local::console::formField;

TEST(ConsoleCookies, FindsItsOwnCookieAmongOthers) {
  // Browsers do not keep cookies apart by port, so the port is part of the name; otherwise
  // consoles on two ports of one host would overwrite each other's session.
  EXPECT_EQ(local::console::sessionCookieName(8787), "vmr_console_8787");
  struct Case {
    const char* header;
    // No value means the cookie is absent, while an empty string means it was sent with nothing
    // after the equals sign.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"vmr_console_8787=abc", "abc"},
      {"a=1; vmr_console_8787=abc; b=2", "abc"},
      {"a=1;vmr_console_8787=abc", "abc"},
      {"vmr_console_8788=other; vmr_console_8787=mine", "mine"},
      {"vmr_console_87870=long", std::nullopt},
      {"xvmr_console_8787=near", std::nullopt},
      {"vmr_console_8787", std::nullopt},
      {"vmr_console_8787=", ""},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cookieValue(c.header, "vmr_console_8787"), c.value) << c.header;
}

TEST(ConsoleCookies, SessionCookieIsOutOfReachOfScriptsAndOtherSites) {
  EXPECT_EQ(local::console::sessionCookie("vmr_console_1", "ab", std::chrono::seconds(60), false),
            "vmr_console_1=ab; Path=/; Max-Age=60; HttpOnly; SameSite=Strict");
  // An empty value with Max-Age=0 makes the browser drop the cookie. The last argument adds
  // Secure.
  EXPECT_EQ(local::console::sessionCookie("vmr_console_1", "", std::chrono::seconds(0), true),
            "vmr_console_1=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict; Secure");
}

TEST(ConsoleCookies, ReadsTheSignInForm) {
  EXPECT_EQ(formField("token=vmrpat_ab12", "token"), "vmrpat_ab12");
  // %2B decodes to a plus sign, while a bare plus stands for a space.
  EXPECT_EQ(formField("x=1&token=a%2Bb+c&y=2", "token"), "a+b c");
  // Field names are decoded before comparing: %65 is "e".
  EXPECT_EQ(formField("tok%65n=z", "token"), "z");
  // Incomplete or invalid escapes stay as they were typed.
  EXPECT_EQ(formField("token=100%", "token"), "100%");
  EXPECT_EQ(formField("token=%zz", "token"), "%zz");
  // A bare field name counts as empty here, whereas cookieValue() treats a bare cookie name as
  // absent.
  EXPECT_EQ(formField("token", "token"), "");
  EXPECT_EQ(formField("tokens=1", "token"), std::nullopt);
  EXPECT_EQ(formField("", "token"), std::nullopt);
}

}  // namespace
