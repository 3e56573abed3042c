// The session cookie and the sign-in form, as text: reading a Cookie header and a form body,
// writing Set-Cookie.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace local::console {

// Browsers send the cookies of a host to all its ports, so the name carries the port: two
// vmr-local on one machine keep their sessions apart. The apps port knows the name too
// (net/console_cookie.h), and never hands the cookie to a worker.
std::string sessionCookieName(int port);

// The value of cookie `name` in a Cookie header; nullopt when it is not there.
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);

// Set-Cookie for a session: HttpOnly (no script reads it), SameSite=Strict (no other site's page
// makes the browser send it), Secure when the console is served over TLS. A zero `maxAge`
// deletes the cookie.
std::string sessionCookie(std::string_view name, std::string_view value, std::chrono::seconds maxAge,
                          bool secure);

// One field of an application/x-www-form-urlencoded body, decoded; nullopt when absent.
std::optional<std::string> formField(std::string_view body, std::string_view name);

}  // namespace local::console
