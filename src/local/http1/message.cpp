/*
 * Turns the text of HTTP/1 request and response heads into structs and back, and works out from a
 * parsed head how its body is delimited. A head goes through firstLine and parseFields, and a
 * request also through requestProblem, before the framing functions read its headers to find the
 * body's end. Errors travel as a HeadError with the status to answer: mostly 400 for a client's
 * head, 502 for an upstream's. The functions keep no state between calls, but several return views
 * into the headers or head they were given, which must outlive those views. Ambiguous input is
 * refused rather than repaired, so that two readers of one message cannot disagree on where it
 * ends or which host it names.
 */
#include "local/http1/message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace local::http1 {
namespace {

// ASCII only, without the C locale's calls: every header name of every request passes here.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// tchar of RFC 9110 section 5.6.2: what a method or a header name is made of.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  // One pass marks both cases: for 'c', t['c'] and t['c' - 'a' + 'A'], which is t['C'].
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The cast matters where char is signed: a byte such as 0xe9 would otherwise be a negative index.
// As 233 it finds false.
bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar); }

// Only spaces and tabs go, so a stray CR stays in the view for isFieldValue to refuse. The result
// points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A field value may hold visible characters, spaces, tabs and bytes above 0x7f; never CR, LF or
// NUL, which would let one header smuggle another.
bool isFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == 0 || u == '\r' || u == '\n' || (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// "HTTP/1.x"; the minor version, or -1.
int versionOf(std::string_view s) {
  // The exact size keeps out "HTTP/1.10" and makes s[7] safe to read. "HTTP/1.1" gives 1, and
  // "HTTP/1.9" gives 9, which later code treats like 1.1.
  if (s.size() != 8 || !s.starts_with("HTTP/1.") || !std::isdigit(static_cast<unsigned char>(s[7])))
    return -1;
  return s[7] - '0';
}

// Splits the header lines after the first line; lines end in CRLF (a bare LF is taken too). At
// most `maxLines` are taken.
std::expected<Headers, HeadError> parseFields(std::string_view rest, std::size_t maxLines) {
  Headers out;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without LF is still taken: substr(0, npos) returned all of it, and the empty
    // rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line that closes a head lands here and is passed over, so callers may include it
    // in the text.
    if (line.empty()) continue;
    // A folded line continues the value before it in old HTTP; readers that join it and readers
    // that don't would see different headers, so it is refused.
    if (line.front() == ' ' || line.front() == '\t')
      return std::unexpected(HeadError{400, "a header line is folded"});
    std::size_t colon = line.find(':');
    // The name is not trimmed first: "Host : x" fails because a space is no token character, and
    // ":x" fails because an empty name is no token.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)))
      return std::unexpected(HeadError{400, "a header line is malformed"});
    std::string_view value = trim(line.substr(colon + 1));
    if (!isFieldValue(value)) return std::unexpected(HeadError{400, "a header value holds a control character"});
    // Tested before the line is added, so exactly maxLines lines pass and the next one is refused.
    if (out.size() == maxLines)
      return std::unexpected(HeadError{431, fmt::format("the request has more than {} header lines, the most taken here",
                                                        maxLines)});
    // Name and value are copied, so the headers stay valid once the connection's buffer is
    // consumed or overwritten.
    out.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return out;
}

// Gives the first line without its line end, and what follows it. Without any LF the whole text is
// the line and the rest is empty.
std::pair<std::string_view, std::string_view> firstLine(std::string_view text) {
  std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, end == std::string_view::npos ? std::string_view() : text.substr(end + 1)};
}

// Every Content-Length line must hold the same decimal number.
std::expected<std::optional<std::uint64_t>, HeadError> contentLength(const Headers& headers) {
  // Kept across lines and list items alike: "5, 5" gives 5, "5" on one line and "6" on another is
  // an error, and nullopt means that no such line exists.
  std::optional<std::uint64_t> found;
  for (const auto& h : headers) {
    if (!equalsIgnoringCase(h.name, "content-length")) continue;
    // A list of equal values ("5, 5") is allowed by RFC 9110; each must be the same number.
    std::string_view rest = h.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      // The number must fill the whole item. "5x" stops short of the end, a value past 64 bits
      // sets ec, and "5," leaves an empty last item; each is refused, since a guessed length would
      // misplace the next message.
      if (item.empty() || ec != std::errc() || p != item.data() + item.size() ||
          !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(HeadError{400, "the Content-Length is not a number"});
      if (found && *found != n) return std::unexpected(HeadError{400, "the Content-Length lines differ"});
      found = n;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return found;
}

// What the Transfer-Encoding lines of a message say of its body.
enum class Coding {
  none,        // no Transfer-Encoding line
  chunked,     // chunked alone
  unreadable,  // no coding named, a malformed one, or chunked not last or more than once: the
               // body's end cannot be found
  unknown,     // chunked last, under a coding not applied here
};

// Works on the items of all Transfer-Encoding lines joined in order. "chunked" gives chunked,
// "gzip, chunked" gives unknown, and "gzip" or "chunked, gzip" gives unreadable, because only a
// final chunked marks the body's end.
Coding transferCoding(const Headers& headers) {
  if (!headerValue(headers, "transfer-encoding")) return Coding::none;
  // Empty items of the list are nothing (RFC 9110 section 5.6.1): "," names no coding.
  std::vector<std::string_view> items = listItems(headers, "transfer-encoding");
  if (items.empty()) return Coding::unreadable;
  bool other = false, endsChunked = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::size_t semi = items[i].find(';');
    // The name ends at the first semicolon, so a coding other than chunked may carry parameters.
    std::string_view name = trim(items[i].substr(0, semi));
    if (!isToken(name)) return Coding::unreadable;  // ";chunked", "chunked x"
    if (!equalsIgnoringCase(name, "chunked")) {
      other = true;
      continue;
    }
    // chunked takes no parameters, and is the last coding and the only chunked one.
    if (semi != std::string_view::npos || i + 1 != items.size()) return Coding::unreadable;
    endsChunked = true;
  }
  if (!endsChunked) return Coding::unreadable;
  return other ? Coding::unknown : Coding::chunked;
}

// reg-name, IPv4 and the inside of an IP literal (RFC 3986 section 3.2.2): unreserved and
// sub-delims characters, and percent escapes.
bool isHostChar(char c) {
  // Judges one character only; '%' passes here, and isAuthority checks the two hex digits after it
  // for a host outside brackets.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// uri-host [":" port] (RFC 9110 section 7.2), as a Host header or an absolute target holds it;
// empty is allowed (a Host line may be empty). No userinfo, path or second colon can pass, so
// that every reader of it finds the same host.
bool isAuthority(std::string_view s) {
  std::string_view port;
  if (s.starts_with('[')) {
    std::size_t close = s.find(']');
    // close == 1 is "[]", an IP literal with nothing inside.
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view inside = s.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) { return c == ':' || isHostChar(c); }))
      return false;
    // The port keeps its colon, so "[::1]:80" leaves ":80". Anything else after the bracket, as in
    // "[::1]x", fails the colon test at the end.
    port = s.substr(close + 1);
  } else {
    std::size_t colon = s.find(':');
    std::string_view host = s.substr(0, colon);
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (!isHostChar(host[i])) return false;
      // Two characters must follow the '%': in "a%4" i is 1 and the size 3, so i + 2 >= 3 refuses
      // it before host[i + 2] is read.
      if (host[i] == '%' && (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
                             !std::isxdigit(static_cast<unsigned char>(host[i + 2]))))
        return false;
    }
    // Cut at the first colon, so "a:1:2" leaves ":1:2", and the second colon fails the digit test
    // below.
    port = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
  }
  if (port.empty()) return true;
  // A colon with no digits after it passes, as the URI grammar allows an empty port.
  return port.front() == ':' &&
         std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The authority of an absolute-form target: after "scheme://", up to the path, query or fragment.
std::string_view targetAuthority(std::string_view target) {
  // The target must already have passed isAbsoluteForm: without "://", find gives npos, and npos +
  // 3 wraps round to 2.
  std::string_view rest = target.substr(target.find("://") + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// What makes a parsed request unreadable one way only, or one this side does not serve.
std::optional<HeadError> requestProblem(const RequestHead& head) {
  std::size_t hosts = 0;
  for (const auto& h : head.headers) {
    if (!equalsIgnoringCase(h.name, "host")) continue;
    // With two Host lines, one reader could take the first and another the last, and so route the
    // same request differently.
    if (++hosts > 1) return HeadError{400, "the request has more than one Host line"};
    if (!isAuthority(h.value)) return HeadError{400, "the Host header is not a host name and port"};
  }
  // An absolute target must name a host, though a Host line may be empty. Otherwise the target is
  // a path, "*" for OPTIONS alone, or a bare host and port for CONNECT alone.
  if (isAbsoluteForm(head.target)) {
    std::string_view authority = targetAuthority(head.target);
    if (authority.empty() || !isAuthority(authority))
      return HeadError{400, "the request target's host is not a host name and port"};
  } else if (!head.target.starts_with('/') && !(head.target == "*" && head.method == "OPTIONS") &&
             !(head.method == "CONNECT" && isAuthority(head.target))) {
    return HeadError{400, "the request target is not a path or an absolute URL"};
  }
  // An expectation that is not understood is refused with 417 rather than ignored, as the client
  // may rely on it.
  for (std::string_view e : listItems(head.headers, "expect"))
    if (!equalsIgnoringCase(e, "100-continue"))
      return HeadError{417, "only the expectation 100-continue is met here"};
  return std::nullopt;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Gives the value of the first line with that name, as a view into `headers`. An empty value
// differs from nullopt, which means that there is no such line; transferCoding relies on this.
std::optional<std::string_view> headerValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalsIgnoringCase(h.name, name)) return h.value;
  return std::nullopt;
}

// Joins the lines of one name in order and drops empty items: "a, ,b" followed by a line "c" gives
// a, b, c. The views point into `headers`.
std::vector<std::string_view> listItems(const Headers& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& h : headers) {
    if (!equalsIgnoringCase(h.name, name)) continue;
    std::string_view rest = h.value;
    for (;;) {
      std::size_t comma = rest.find(',');
      if (std::string_view item = trim(rest.substr(0, comma)); !item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return out;
}

// Compares whole items without regard to case, so "Keep-Alive, Close" holds "close" but "closed"
// does not.
bool hasToken(const Headers& headers, std::string_view name, std::string_view token) {
  auto items = listItems(headers, name);
  return std::any_of(items.begin(), items.end(), [&](std::string_view i) { return equalsIgnoringCase(i, token); });
}

std::expected<RequestHead, HeadError> parseRequestHead(std::string_view text) {
  auto [line, rest] = firstLine(text);
  std::size_t sp1 = line.find(' ');
  // A missing first space is carried over as npos, so that the one test below covers both spaces.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed; a third would leave it open where the target ends.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(HeadError{400, "the request line is malformed"});
  RequestHead head;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A bad version is only noted as -1 here. The method and target are judged first, so a line
  // wrong in both ways gets 400, not 505.
  head.minorVersion = versionOf(line.substr(sp2 + 1));
  if (!isToken(head.method) || head.target.empty() ||
      std::any_of(head.target.begin(), head.target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return std::unexpected(HeadError{400, "the request line is malformed"});
  if (head.minorVersion < 0) {
    // "HTTP/2.0" is a version not served and gets 505, while "FTP/1.0" is not HTTP at all and gets
    // 400.
    if (line.substr(sp2 + 1).starts_with("HTTP/"))
      return std::unexpected(HeadError{505, "only HTTP/1.0 and HTTP/1.1 are served here"});
    return std::unexpected(HeadError{400, "the request line is malformed"});
  }
  auto fields = parseFields(rest, kMaxRequestHeaderLines);
  if (!fields) return std::unexpected(fields.error());
  head.headers = std::move(*fields);
  // Comes last because it needs both the target and the parsed headers.
  if (auto problem = requestProblem(head)) return std::unexpected(std::move(*problem));
  return head;
}

bool isAbsoluteForm(std::string_view target) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then "://".
  std::size_t end = target.find("://");
  if (end == std::string_view::npos || end == 0 || !std::isalpha(static_cast<unsigned char>(target[0])))
    return false;
  return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(end), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string_view requestAuthority(const RequestHead& head) {
  // The target's host wins over the Host line, as HTTP prescribes for the absolute form. The view
  // points into `head`, which must outlive it; with neither source it is empty.
  if (isAbsoluteForm(head.target)) return targetAuthority(head.target);
  return headerValue(head.headers, "host").value_or("");
}

std::expected<ResponseHead, HeadError> parseResponseHead(std::string_view text) {
  auto [line, rest] = firstLine(text);
  ResponseHead head;
  // substr(0, 8) is fine on a shorter line, which versionOf then refuses by its size.
  head.minorVersion = versionOf(line.substr(0, 8));
  int status = 0;
  // The size test stands before the reads of line[8] and of characters 9 to 11. In "HTTP/1.1 200
  // OK" those three are "200"; "20x" stops from_chars early, and "-20" is parsed but falls below
  // 100.
  if (head.minorVersion < 0 || line.size() < 12 || line[8] != ' ' ||
      std::from_chars(line.data() + 9, line.data() + 12, status).ptr != line.data() + 12 ||
      status < 100 || status > 999 || (line.size() > 12 && line[12] != ' '))
    return std::unexpected(HeadError{502, "the status line is malformed"});
  head.status = status;
  // The reason starts after the space at index 12; a line that ends at the status, with or without
  // that space, has none.
  head.reason = line.size() > 13 ? line.substr(13) : std::string_view();
  // A bad reason does not spoil the answer: it is dropped, and writeHead puts the usual phrase in
  // its place.
  if (!isFieldValue(head.reason)) head.reason.clear();
  // No limit on the lines here, so the 431 that speaks of a request cannot come up for an answer.
  auto fields = parseFields(rest, SIZE_MAX);
  // The message is kept but the status becomes 502, since the fault is the upstream's and not the
  // client's.
  if (!fields) return std::unexpected(HeadError{502, fields.error().message});
  head.headers = std::move(*fields);
  return head;
}

std::expected<Framing, HeadError> requestFraming(const RequestHead& head) {
  Coding coding = transferCoding(head.headers);
  auto length = contentLength(head.headers);
  // Checked even when a Transfer-Encoding is present, so a malformed length is refused in either
  // case.
  if (!length) return std::unexpected(length.error());
  if (coding != Coding::none) {
    // Two statements of the body's end could be read differently by the next server, which would
    // take part of the body for another request.
    if (*length) return std::unexpected(HeadError{400, "both a Content-Length and a Transfer-Encoding"});
    if (head.minorVersion == 0) return std::unexpected(HeadError{400, "Transfer-Encoding in HTTP/1.0"});
    if (coding == Coding::unreadable)
      return std::unexpected(HeadError{400, "the Transfer-Encoding does not end in chunked: the body's length is unknown"});
    if (coding == Coding::unknown)
      return std::unexpected(HeadError{501, "only the chunked transfer coding is taken"});
    return Framing{Framing::Kind::chunked, 0};
  }
  if (*length) return Framing{Framing::Kind::length, **length};
  // A request with neither header has no body; an answer in the same position runs until the
  // connection closes.
  return Framing{};
}

std::expected<Framing, HeadError> responseFraming(const ResponseHead& head,
                                                  std::string_view requestMethod) {
  // These answers have no body whatever their headers say: the answer to HEAD may carry the
  // Content-Length that GET would have had, and waiting for those bytes would stall.
  if (requestMethod == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304)
    return Framing{};
  switch (transferCoding(head.headers)) {
    case Coding::none: break;
    // Chunked settles the framing without a look at Content-Length.
    case Coding::chunked: return Framing{Framing::Kind::chunked, 0};
    case Coding::unreadable:
    case Coding::unknown: return std::unexpected(HeadError{502, "the answer has a transfer coding other than chunked"});
  }
  auto length = contentLength(head.headers);
  if (!length) return std::unexpected(HeadError{502, length.error().message});
  if (*length) return Framing{Framing::Kind::length, **length};
  // Without a length or chunks the upstream's close is the only end mark, so such an answer cannot
  // share its connection with a later one.
  return Framing{Framing::Kind::untilClose, 0};
}

bool keepsAlive(int minorVersion, const Headers& headers) {
  // "close" is looked for first, so it wins when both options are given. After that HTTP/1.1 stays
  // open by default, and HTTP/1.0 only if it asks to.
  if (hasToken(headers, "connection", "close")) return false;
  return minorVersion >= 1 || hasToken(headers, "connection", "keep-alive");
}

bool isHopByHop(std::string_view name) {
  // Content-Length is in the list although it is not hop-by-hop in HTTP, so a caller that drops
  // these names has to state the body's length itself. Further names given in a Connection header
  // are not known here, as only one name is passed in.
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
                             "trailer", "upgrade", "proxy-authenticate", "proxy-authorization",
                             "content-length", "http2-settings"})
    if (equalsIgnoringCase(name, h)) return true;
  return false;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // A status not listed gives an empty phrase, which a status line may have.
    default: return "";
  }
}

namespace {

// Nothing is checked or escaped, so a CR or LF in a value would start a new line; parsed headers
// were cleared of them by isFieldValue.
void appendFields(std::string& out, const Headers& headers) {
  for (const auto& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // The blank line ends the head and is written even when there are no headers.
  out += "\r\n";
}

}  // namespace

std::string writeHead(const RequestHead& head) {
  std::string out;
  out.reserve(256);
  out += head.method;
  out += ' ';
  out += head.target;
  // Any minor version but 0 goes out as 1.1, so a head parsed as "HTTP/1.5" is not repeated as
  // such.
  out += head.minorVersion == 0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  appendFields(out, head.headers);
  return out;
}

std::string writeHead(const ResponseHead& head) {
  std::string out;
  out.reserve(256);
  out += head.minorVersion == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(head.status);
  // Written even if no phrase follows, because the space after the status belongs to the status
  // line's form.
  out += ' ';
  out += head.reason.empty() ? reasonPhrase(head.status) : head.reason;
  out += "\r\n";
  appendFields(out, head.headers);
  return out;
}

}  // namespace local::http1
