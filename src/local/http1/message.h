// HTTP/1.1 message heads as text (RFC 9112): parsing a request or response head, writing one, and
// the rules that say how a message's body is delimited. Header lines keep their names, values and
// order exactly as sent (no decoding, nothing dropped), so that a proxy passes them unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local::http1 {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

bool equalsIgnoringCase(std::string_view a, std::string_view b);
// The value of the first header line named `name`.
std::optional<std::string_view> headerValue(const Headers& headers, std::string_view name);
// The items of a list-valued header (Connection, Upgrade, Transfer-Encoding, Expect) over all its
// lines, in order: split at commas, without surrounding spaces and tabs, empty ones left out.
std::vector<std::string_view> listItems(const Headers& headers, std::string_view name);
// Whether a list-valued header holds `token` in any of its lines.
bool hasToken(const Headers& headers, std::string_view name, std::string_view token);

struct RequestHead {
  std::string method;
  std::string target;
  int minorVersion = 1;  // HTTP/1.minorVersion
  Headers headers;
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  int minorVersion = 1;
  Headers headers;
};

// Why a head or its framing cannot be taken; `status` is the answer a server gives for it.
struct HeadError {
  int status = 400;
  std::string message;
};

// The most header lines a request may have. Workers' engine keeps 1,000 header pairs and drops
// the rest silently, vmr-local's own token to the harness among them, so a request with more
// is answered 431 here rather than reaching a worker without part of its head.
inline constexpr std::size_t kMaxRequestHeaderLines = 900;

// `text` is the head without its final empty line. Besides its syntax, a request is refused when
// it cannot be read one way only: more than one Host line, a Host or an absolute target whose
// authority is not `host[:port]` (400), more than kMaxRequestHeaderLines header lines (431), or an
// expectation other than 100-continue (417).
std::expected<RequestHead, HeadError> parseRequestHead(std::string_view text);

// Whether `target` is in absolute form ("http://host:port/path", RFC 9112 section 3.2.2).
bool isAbsoluteForm(std::string_view target);
// The authority a request names: its target's when the target is in absolute form (the Host
// header is then ignored), else its Host header's; "" without either.
std::string_view requestAuthority(const RequestHead& head);
std::expected<ResponseHead, HeadError> parseResponseHead(std::string_view text);

// How the body after a head ends.
struct Framing {
  enum class Kind { none, length, chunked, untilClose };
  Kind kind = Kind::none;
  std::uint64_t length = 0;  // for Kind::length
};

// A request has a body only when it says so; one that is ambiguous about its length is refused
// (400), as nothing between it and the worker may read it differently: both a length and a
// Transfer-Encoding, lengths that differ, or a Transfer-Encoding whose last coding is not chunked
// or that names none (RFC 9112 section 6.3). Chunks under another coding are refused with 501.
std::expected<Framing, HeadError> requestFraming(const RequestHead& head);
// A response to HEAD and a 1xx, 204 or 304 have no body whatever their headers say.
std::expected<Framing, HeadError> responseFraming(const ResponseHead& head,
                                                  std::string_view requestMethod);

// Whether the connection stays open after this message (HTTP/1.1 unless "close"; HTTP/1.0 only
// with "keep-alive").
bool keepsAlive(int minorVersion, const Headers& headers);

// Hop-by-hop headers (RFC 9110 section 7.6.1): they describe one connection and never pass a
// proxy, and neither does a length or coding that the proxy sets for its own side.
bool isHopByHop(std::string_view name);

std::string reasonPhrase(int status);

// The head as sent, ending with the empty line.
std::string writeHead(const RequestHead& head);
std::string writeHead(const ResponseHead& head);

}  // namespace local::http1
