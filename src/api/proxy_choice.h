// Which proxy, if any, a request goes through. The choice is made here rather than left to
// libcurl so that the transport knows whether a failure happened at a proxy and can say so, and
// so that a loopback origin is never sent through one: the local service is reached directly,
// and its bearer token never travels to a proxy in clear text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace api {

// Reads one environment variable; nothing when it is unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader processEnv();

// localhost and *.localhost, 127.0.0.0/8, ::1 (with or without brackets) and the IPv4-mapped
// form of a 127.x address.
bool isLoopbackHost(std::string_view host);

// Whether a NO_PROXY list exempts `host`: entries separated by commas, "*" for every host, a
// domain (with or without a leading dot) for itself and its subdomains, an IP address, or an
// address range in CIDR form (10.0.0.0/8, fd00::/8).
bool noProxyMatches(std::string_view list, std::string_view host);

// The proxy for a request to `scheme`://`host`, as the usual variables ask: https_proxy or
// HTTPS_PROXY for https, http_proxy for http (the upper-case form is not read, as in other
// tools, since CGI servers set HTTP_PROXY from a request header), then all_proxy or ALL_PROXY;
// no_proxy or NO_PROXY exempts hosts. Empty when the request goes direct.
std::string chooseProxy(std::string_view scheme, std::string_view host, const EnvReader& env);

// host[:port] of a proxy setting, for messages: user name and password never appear.
std::string proxyDisplayName(const std::string& proxy);

}  // namespace api
