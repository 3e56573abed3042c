// Which proxy a request takes: the variables by scheme, NO_PROXY entries, and loopback origins
// that never take one.
#include <gtest/gtest.h>

#include <map>

#include "api/proxy_choice.h"

namespace api {
namespace {

EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // An unset variable gives nullopt, while one set to "" gives an empty string, so both states
    // can be tested.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyChoice, LoopbackHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "api.localhost", "localhost.", "127.0.0.1",
                           "127.255.0.9", "::1", "[::1]", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  // Near misses: "localhost" must be the last whole label, so neither a longer name ending in it
  // nor a name starting with it counts. A mapped address is judged by the IPv4 address inside.
  for (const char* host : {"localhost.example", "mylocalhost", "128.0.0.1", "10.0.0.1", "::2",
                           "[::ffff:10.0.0.1]", "example.com", ""})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(ProxyChoice, NoProxyEntries) {
  struct Case {
    const char* list;
    const char* host;
    bool exempt;
  };
  // A domain entry matches itself and names below it, but only at a dot, so badexample.com stays
  // outside example.com. Blank entries match nothing. A prefix of 33 is too long for IPv4 and
  // makes the entry match nothing, and a network entry does not match a host name.
  const Case cases[] = {
      {"*", "api.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"other.org, example.com", "api.example.com", true},
      {" other.org ,  ", "api.example.com", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/33", "192.168.1.77", false},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "ten.example", false},
      {"", "example.com", false},
      {"*.example.com", "api.example.com", false},  // no wildcards inside entries
  };
  for (const auto& c : cases) EXPECT_EQ(noProxyMatches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
}

TEST(ProxyChoice, VariablesByScheme) {
  const std::string p = "http://proxy:3128";
  struct Case {
    std::map<std::string, std::string> env;
    const char* scheme;
    const char* host;
    std::string want;
  };
  // The variable for the scheme comes before all_proxy, and the lower-case spelling before the
  // upper-case one. The same holds for no_proxy: when it says "other", NO_PROXY is not consulted
  // and the proxy stays in use.
  const Case cases[] = {
      {{{"https_proxy", p}}, "https", "api.example", p},
      {{{"HTTPS_PROXY", p}}, "https", "api.example", p},
      {{{"https_proxy", p}, {"HTTPS_PROXY", "http://other:1"}}, "https", "api.example", p},
      {{{"http_proxy", p}}, "https", "api.example", ""},
      {{{"http_proxy", p}}, "http", "api.example", p},
      {{{"HTTP_PROXY", p}}, "http", "api.example", ""},  // set by CGI servers from a header
      {{{"ALL_PROXY", p}}, "https", "api.example", p},
      {{{"all_proxy", p}, {"https_proxy", "http://first:1"}}, "https", "api.example", "http://first:1"},
      {{{"https_proxy", p}, {"NO_PROXY", "example"}}, "https", "api.example", ""},
      {{{"https_proxy", p}, {"no_proxy", "other"}, {"NO_PROXY", "example"}}, "https", "api.example", p},
      {{{"https_proxy", p}, {"ALL_PROXY", p}, {"http_proxy", p}}, "http", "127.0.0.1", ""},
      {{{"https_proxy", p}}, "https", "localhost", ""},
      {{{"https_proxy", p}}, "https", "[::1]", ""},
      {{{"https_proxy", ""}}, "https", "api.example", ""},
  };
  // The failure text names the row by its first variable, so each row needs at least one: begin()
  // of an empty map must not be dereferenced.
  for (const auto& c : cases)
    EXPECT_EQ(chooseProxy(c.scheme, c.host, envOf(c.env)), c.want)
        << c.scheme << "://" << c.host << " with " << c.env.begin()->first;
}

}  // namespace
}  // namespace api
