/*
 * Performs one HTTP attempt with libcurl and reports it as answered, interrupted or without an
 * answer. Transport keeps an easy and a multi handle across attempts, so connections can be
 * reused. perform checks its preconditions, sets every option anew, then drives the multi handle
 * in a loop that also watches the context for cancellation. Meanwhile onHeader and onBody collect
 * status, Retry-After and body in a stack-held Exchange, and onHeader must see the final headers
 * before onBody has a limit to work with. Failures go through describeFailure, and nothing here
 * retries.
 */
#include "api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "api/failure_cause.h"
#include "api/proxy_choice.h"
#include "api/trust_store.h"
#include "support/curl_api.h"
#include "support/utf8.h"

namespace api {

namespace {

void globalInit() {
  // Function-local static: runs once, before the first handle is made.
  static const bool done = support::curl().global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

// Owns the list for one transfer. libcurl keeps the pointer without copying, so this must outlive
// the transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { support::curl().slist_free_all(list); }
  void add(const std::string& line) {
    // slist_append returns null on failure and leaves the old list intact; storing that null would
    // lose the list and leak it.
    if (auto* next = support::curl().slist_append(list, line.c_str())) list = next;
  }
};

// What the callbacks learn during one transfer.
struct Exchange {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  bool headersDone = false;  // a final (non-1xx) status line and its headers have arrived
  int status = 0;
  bool haveRetryAfter = false;
  std::string retryAfter;
  std::string body;
  // Stays 0 until the final headers set it, so the callbacks depend on headers arriving before the
  // body.
  std::size_t limit = 0;
  bool capped = false;  // reading stopped at the limit on purpose
};

// Only `s` is lowered, so `prefix` must already be lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && support::toLowerAscii(s.substr(0, prefix.size())) == prefix;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // The data is not terminated, so its length has to come from size * n.
  std::string_view line(data, size * n);
  if (startsWithNoCase(line, "http/")) {
    // A new status line: forget what an interim (1xx) answer said.
    ex->haveRetryAfter = false;
    ex->retryAfter.clear();
  } else if (line == "\r\n" || line == "\n") {
    // A blank line closes a header block. An interim 1xx block leaves headersDone false and the
    // next status line starts over; 101 counts as final because no further HTTP answer follows it.
    long code = 0;
    support::curl().easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code == 101) {
      ex->headersDone = true;
      ex->status = static_cast<int>(code);
      // The limit can depend on the status, so it is chosen here, once the status is known and
      // before the first body byte.
      ex->limit = ex->request->bodyLimit ? ex->request->bodyLimit(ex->status) : maxAnswerBytes;
    }
  } else if (startsWithNoCase(line, "retry-after:") && !ex->haveRetryAfter) {
    // The first Retry-After of an answer wins; later ones fail the condition above.
    ex->haveRetryAfter = true;
    // 12 is the length of "retry-after:".
    ex->retryAfter = std::string(support::trimSpace(line.substr(12)));
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  // The min keeps the unsigned subtraction from wrapping. With a limit of 64 KiB and 60 KiB held,
  // a 16 KiB chunk adds 4 KiB and ends the transfer; a body that fits exactly is not capped.
  std::size_t room = ex->limit - std::min(ex->limit, ex->body.size());
  if (len > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    ex->body.append(data, room);
    ex->capped = true;
    // Returning less than `len` makes libcurl fail with CURLE_WRITE_ERROR; `capped` lets perform
    // tell this stop from a real failure.
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

struct Target {
  std::string scheme;
  std::string host;
};

std::optional<Target> parseTarget(const std::string& url) {
  support::UrlHandle u(support::curl().url());
  if (!u || support::curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = support::urlPart(u.get(), CURLUPART_SCHEME);
  auto host = support::urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  return Target{*scheme, *host};
}

HttpOutcome noAnswer(Cause cause) {
  HttpOutcome out;
  out.cause = std::move(cause.text);
  out.permanent = cause.permanent;
  return out;
}

}  // namespace

// Stricter than parseTarget: it wants a non-empty host and http or https. The port is appended
// only if the URL part is present, giving "host:8443" or plain "host".
std::optional<std::string> requestHost(const std::string& url) {
  support::UrlHandle u(support::curl().url());
  if (!u || support::curl().url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = support::urlPart(u.get(), CURLUPART_SCHEME);
  auto host = support::urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty() || (*scheme != "http" && *scheme != "https"))
    return std::nullopt;
  if (auto port = support::urlPart(u.get(), CURLUPART_PORT)) *host += ":" + *port;
  return host;
}

struct Transport::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  EnvReader env;
  // The user's added certificate authorities (PEM), or why they could not be read.
  std::expected<std::string, std::string> authorities;
  // Handles that were not created stay null and are skipped, so without libcurl no cleanup
  // function is called.
  ~Handles() {
    if (multi) support::curl().multi_cleanup(multi);
    if (easy) support::curl().easy_cleanup(easy);
  }
};

Transport::Transport() : Transport(processEnv()) {}

Transport::Transport(EnvReader env) : h_(std::make_unique<Handles>()) {
  // Stored first, because the authorities are read through it here and perform consults it for
  // each proxy choice.
  h_->env = std::move(env);
  // Read once per client, so that every attempt trusts the same authorities.
  h_->authorities = addedAuthorities(h_->env);
  // Construction does not fail without libcurl: the handles stay null and perform reports the
  // cause.
  if (!support::curlAvailable()) return;
  globalInit();
  h_->easy = support::curl().easy_init();
  h_->multi = support::curl().multi_init();
}

Transport::~Transport() = default;

// Runs one attempt at a time: both handles belong to the Transport, so concurrent calls on one
// object would disturb each other.
HttpOutcome Transport::perform(const support::Context& ctx, const HttpRequest& request) {
  HttpOutcome out;
  if (ctx.cancelled()) {
    out.kind = HttpOutcome::Kind::interrupted;
    return out;
  }
  // These checks go from general to specific, and each gives its own cause. Those marked permanent
  // would fail the same way on another try.
  if (!support::curlAvailable()) return noAnswer(missingLibraryCause());
  if (!h_->authorities)
    return noAnswer({"the added certificate authorities cannot be used: " + h_->authorities.error(),
                     true});
  if (!h_->easy || !h_->multi) return noAnswer({"the HTTP library could not start", false});
  CURL* easy = h_->easy;
  auto target = parseTarget(request.url);
  if (!target) return noAnswer({"the URL cannot be read", true});
  const std::string proxy = chooseProxy(target->scheme, target->host, h_->env);

  // Options are set afresh for every attempt; the reset keeps live connections and caches.
  support::curl().easy_reset(easy);
  // libcurl holds the addresses of `ex`, the headers and the error buffer until the handle is
  // removed below. The reset above drops the stale ones left by the previous attempt.
  Exchange ex;
  ex.easy = easy;
  ex.request = &request;

  HeaderList headers;
  for (const auto& line : request.headers) headers.add(line);
  // libcurl's own additions that the service should not see.
  headers.add("Expect:");
  const bool isGet = request.method == "GET";
  // A POST or PUT without a body is sent with length zero; a DELETE without one goes out bare.
  const bool emptyBody = !request.body && (request.method == "POST" || request.method == "PUT");
  // A name with no value removes the header; otherwise libcurl would label the empty body as form
  // data.
  if (emptyBody) headers.add("Content-Type:");

  support::curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  support::curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Send the path exactly as built: every variable part is already escaped as one segment.
  support::curl().easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  support::curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Bounds the whole attempt, from name lookup to the last body byte.
  support::curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(attemptTimeout).count()));
  // A 3xx comes back as an ordinary answer, which parse turns into an error.
  support::curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps a proxy's reply to CONNECT out of onHeader, where its status line and blank line would
  // be taken for the service's.
  support::curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  support::curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  support::curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  support::curl().easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  support::curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  support::curl().easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  // Zeroed because libcurl may fail without writing a text.
  char errorText[CURL_ERROR_SIZE] = {};
  support::curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  // The proxy is decided above; an empty text makes libcurl go direct and ignore the variables.
  support::curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // Stops libcurl from applying the no_proxy variable a second time; chooseProxy has already done
  // so.
  support::curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
  // Added authorities join the store libcurl was built with; verification stays on.
  if (!h_->authorities->empty()) {
    // With CURL_BLOB_COPY libcurl takes its own copy, so the local blob may end with this block.
    // The second option covers the connection to an HTTPS proxy.
    curl_blob blob{h_->authorities->data(), h_->authorities->size(), CURL_BLOB_COPY};
    support::curl().easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    support::curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (request.body || emptyBody) {
    static const char nothing[] = "";
    // Must not be null: libcurl would then ask a read callback for the body.
    const char* data = request.body ? request.body->data() : nothing;
    auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    // The explicit size lets the body contain zero bytes. The data itself is not copied, so
    // `request` must stay alive during the transfer.
    support::curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    support::curl().easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    // POSTFIELDS implies POST, so another method such as PUT has to be named over it.
    if (request.method != "POST") support::curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (isGet) {
    support::curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    support::curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLM* multi = h_->multi;
  if (support::curl().multi_add_handle(multi, easy) != CURLM_OK) return out;
  bool interrupted = false;
  for (;;) {
    int running = 0;
    // Zero running transfers means the one added has ended, well or badly; the message queue below
    // tells which.
    if (support::curl().multi_perform(multi, &running) != CURLM_OK || running == 0) break;
    if (ctx.cancelled()) {
      interrupted = true;
      break;
    }
    // The context's descriptor turns readable on cancellation and wakes the poll at once.
    curl_waitfd extra{ctx.fd(), CURL_WAIT_POLLIN, 0};
    // With a descriptor the poll may sleep for 1 s, as cancellation wakes it; without one it wakes
    // every 50 ms to check.
    const bool haveFd = ctx.fd() >= 0;
    if (support::curl().multi_poll(multi, haveFd ? &extra : nullptr, haveFd ? 1 : 0, haveFd ? 1000 : 50,
                        nullptr) != CURLM_OK)
      break;
    // Checked again right after the poll so that a wake-up by cancellation does not drive the
    // transfer once more.
    if (ctx.cancelled()) {
      interrupted = true;
      break;
    }
  }
  // `finished` stays false when the loop ended early, and `result` then says nothing about the
  // transfer.
  CURLcode result = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = support::curl().multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      result = msg->data.result;
      finished = true;
    }
  }
  // Needed on every way out of the loop, so that the next attempt can add the handle again. The
  // getinfo calls below still work on it.
  support::curl().multi_remove_handle(multi, easy);

  // A transfer that completed before a late cancellation keeps its answer; one that failed while
  // cancelled counts as interrupted, not as a network failure.
  if (interrupted || (ctx.cancelled() && (!finished || result != CURLE_OK))) {
    out.kind = HttpOutcome::Kind::interrupted;
    return out;
  }
  TransferFacts facts;
  facts.result = finished ? result : CURLE_ABORTED_BY_CALLBACK;
  facts.errorText = std::string(support::trimSpace(errorText));
  support::curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &facts.osErrno);
  support::curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &facts.connectCode);
  char* peer = nullptr;
  support::curl().easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer);
  // describeFailure uses this to tell a non-HTTP reply from an unsupported scheme, which share one
  // libcurl code. `peer` belongs to the handle, so only the test result is kept.
  facts.connected = peer && *peer;
  facts.viaProxy = !proxy.empty();
  if (facts.viaProxy) facts.proxyName = proxyDisplayName(proxy);

  // No answer: a transport failure.
  if (!ex.headersDone) return noAnswer(describeFailure(facts));
  // A plain-HTTP proxy answers 407 in place of the service.
  if (facts.viaProxy && ex.status == 407) {
    // Stored as a tunnel refusal so that describeFailure takes its credentials branch, which is
    // permanent, before it looks at `result`.
    facts.connectCode = 407;
    return noAnswer(describeFailure(facts));
  }

  out.kind = HttpOutcome::Kind::answered;
  out.answer.status = ex.status;
  out.answer.body = std::move(ex.body);
  // Stopping at the limit is deliberate, so the shortened body counts as read and goes on to
  // parse.
  const bool stoppedAtCap = result == CURLE_WRITE_ERROR && ex.capped;
  // Status and Retry-After are kept even when the body broke off, so the outcome is still
  // "answered".
  out.answer.readFailed = !finished || (result != CURLE_OK && !stoppedAtCap);
  out.retryAfter = std::move(ex.retryAfter);
  if (out.answer.readFailed)
    out.cause = finished && result == CURLE_PARTIAL_FILE
                    ? "the connection closed before the whole answer arrived"
                    : describeFailure(facts).text;
  return out;
}

}  // namespace api
