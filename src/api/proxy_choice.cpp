/*
 * Decides from the URL's scheme and host and the environment whether a request uses a proxy, and
 * which one. chooseProxy first rules out loopback hosts, then picks a setting, then lets the
 * exemption list overrule it. Both the loopback and the exemption test turn IP literals into one
 * 16-byte form and compare prefixes, while names are compared as lower-case text. The environment
 * arrives through an EnvReader, so nothing here is cached from it.
 */
#include "api/proxy_choice.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "support/curl_api.h"
#include "support/utf8.h"

namespace api {

namespace {

std::string_view unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

// An IP literal as 16 bytes (IPv4 as its IPv4-mapped IPv6 form) and its prefix offset in bits.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int offset = 0;  // 96 for IPv4, so a /8 on IPv4 is a /104 on the mapped form
};

std::optional<Address> parseAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(unbracket(text));
  Address a;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.offset = 96;
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(a.bytes.data(), &v6, 16);
    return a;
  }
  return std::nullopt;
}

// Compares from the highest bit of the first byte. `bits` must be 0 to 128, or the index leaves
// the array; 0 matches everything.
bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

bool entryMatches(std::string_view entry, std::string_view host) {
  // An IP host is matched by address alone; a domain entry fails to parse below and cannot match
  // it.
  if (auto hostAddr = parseAddress(host)) {
    std::string_view addr = entry;
    int bits = -1;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      bits = 0;
      auto digits = entry.substr(slash + 1);
      // Three digits at most keep `bits` under 1000, so the sum cannot overflow.
      if (digits.empty() || digits.size() > 3) return false;
      for (char c : digits) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + (c - '0');
      }
    }
    auto entryAddr = parseAddress(addr);
    if (!entryAddr) return false;
    int width = 128 - entryAddr->offset;
    if (bits < 0) bits = width;
    if (bits > width) return false;
    return samePrefix(*hostAddr, *entryAddr, entryAddr->offset + bits);
  }
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  std::string h = support::toLowerAscii(host);
  std::string e = support::toLowerAscii(entry);
  while (!h.empty() && h.back() == '.') h.pop_back();
  while (!e.empty() && e.back() == '.') e.pop_back();
  if (h == e) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "badexample.com".
  return h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.';
}

// A variable set to empty text counts as unset, and the next name is tried.
std::optional<std::string> firstSet(const EnvReader& env, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (auto v = env(name); v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

EnvReader processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

bool isLoopbackHost(std::string_view host) {
  std::string h = support::toLowerAscii(unbracket(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto a = parseAddress(h);
  if (!a) return false;
  static const Address loop4 = *parseAddress("127.0.0.0");
  static const Address loop6 = *parseAddress("::1");
  return samePrefix(*a, loop4, 104) || a->bytes == loop6.bytes;
}

bool noProxyMatches(std::string_view list, std::string_view host) {
  while (!list.empty()) {
    auto comma = list.find(',');
    // Without a comma, substr runs to the end and takes the last entry; blank entries are skipped
    // below.
    auto entry = support::trimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, host)) return true;
  }
  return false;
}

std::string chooseProxy(std::string_view scheme, std::string_view host, const EnvReader& env) {
  // Comes before any variable is read, so no setting can route a loopback host through a proxy.
  if (isLoopbackHost(host)) return {};
  std::optional<std::string> proxy;
  if (scheme == "https") proxy = firstSet(env, {"https_proxy", "HTTPS_PROXY"});
  else if (scheme == "http") proxy = firstSet(env, {"http_proxy"});
  // Also the only source for schemes other than http and https.
  if (!proxy) proxy = firstSet(env, {"all_proxy", "ALL_PROXY"});
  if (!proxy) return {};
  if (auto exempt = firstSet(env, {"no_proxy", "NO_PROXY"}); exempt && noProxyMatches(*exempt, host))
    return {};
  return *proxy;
}

std::string proxyDisplayName(const std::string& proxy) {
  support::UrlHandle u(support::curl().url());
  if (u && support::curl().url_set(u.get(), CURLUPART_URL, proxy.c_str(),
                                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    if (auto host = support::urlPart(u.get(), CURLUPART_HOST)) {
      if (auto port = support::urlPart(u.get(), CURLUPART_PORT)) return *host + ":" + *port;
      return *host;
    }
  }
  return "the proxy";
}

}  // namespace api
