#include "local/console/pages.h"

#include <fmt/format.h>

#include "local/console/cookies.h"
#include "local/crypto/credentials.h"
#include "local/http/auth.h"

namespace local::console {
namespace {

// A page's refusal is text for a person; the log still names its code.
void refuse(http::Response& res, const ServiceError& e) {
  res.status = e.status;
  res.setContent(e.message + "\n", "text/plain; charset=utf-8");
  res.logCode = e.code;
}

void redirect(http::Response& res, const char* to) {
  res.status = 303;
  res.setHeader("Location", to);
}

void serve(http::Response& res, const StaticFile* file) {
  if (!file) {
    res.status = 404;
    res.setContent("The console's files are not installed beside vmr-local (share/vmr-local/console).\n",
                    "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.setContent(file->body, file->type.c_str());
}

std::string htmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The sign-in page with `problem` in its alert (the element of id "problem", shown), as the
// answer to a failed try: the page's own script says why only from the address it was sent to,
// and a failure answered in place keeps its status for the request log.
// `code` names the failure in the request log.
void signInPage(http::Response& res, const StaticFile* file, int status, std::string_view code,
                std::string_view problem) {
  res.status = status;
  res.logCode = code;
  std::string page = file ? file->body : std::string();
  auto at = page.find("id=\"problem\"");
  auto end = at == std::string::npos ? std::string::npos : page.find('>', at);
  if (end == std::string::npos) {
    res.setContent(std::string(problem) + "\n", "text/plain; charset=utf-8");
    return;
  }
  if (auto hidden = page.substr(at, end - at).find(" hidden"); hidden != std::string::npos) {
    page.erase(at + hidden, 7);
    end -= 7;
  }
  page.insert(end + 1, htmlText(problem));
  res.setContent(page, file->type.c_str());
}

void startSession(http::Response& res, const Gate& gate, const std::string& session) {
  res.setHeader("Set-Cookie", sessionCookie(gate.cookieName(), session,
                                             std::chrono::duration_cast<std::chrono::seconds>(Sessions::kLifetime),
                                             gate.site().tls));
  redirect(res, "/");
}

// True for the personal token: only it opens the console, as it is the one that sees everything.
bool personalToken(store::DbPool& pool, const std::string& token) {
  if (token.empty()) return false;
  auto lease = pool.acquire();
  // Without a database connection the token cannot be checked, so the answer is no.
  if (!lease) return false;
  auto p = http::authenticateToken(**lease, token);
  // A token that authenticates but is not personal, such as a deploy token, is refused as well.
  return p && p->personal;
}

}  // namespace

void registerPages(http::Server& server, const Gate& gate, const StaticFiles& files, store::DbPool& pool) {
  server.get("/", [&gate, &files](const http::Request& req, http::Response& res) {
    bool withCode = req.param("code").has_value();
    if (auto a = gate.admit(req, withCode ? Access::Code : Access::Page, false); !a) return refuse(res, a.error());
    bool signedIn = !gate.session(req).empty();
    if (withCode) {
      // Opening the printed address again in a browser that is already in is no failure.
      if (signedIn) return redirect(res, "/");
      auto session = gate.sessions().redeemCode(*req.param("code"));
      if (!session) return redirect(res, "/login?error=code");
      return startSession(res, gate, *session);
    }
    if (!signedIn) return redirect(res, "/login");
    serve(res, files.find("index.html"));
  });

  server.get("/login", [&gate, &files](const http::Request& req, http::Response& res) {
    if (auto a = gate.admit(req, Access::Page, false); !a) return refuse(res, a.error());
    serve(res, files.find("login.html"));
  });

  server.get(R"(/console/static/([a-z0-9_/.-]+))", [&gate, &files](const http::Request& req, http::Response& res) {
    if (auto a = gate.admit(req, Access::Page, false); !a) return refuse(res, a.error());
    const StaticFile* file = files.find(req.matches[1]);
    if (!file) {
      return refuse(res, ServiceError{404, "not_found", "No such file.", {}});
    }
    serve(res, file);
  });

  // The token comes in the body of a form post, never in an address, and is not kept: the browser
  // gets a session of its own.
  // A wrong token is answered 401 with the form again, a try too soon after failures 429 with
  // Retry-After (sign_in_limit.h); clients are told apart by their address.
  server.post("/console/login", [&gate, &files, &pool](const http::Request& req, http::Response& res) {
    if (auto a = gate.admit(req, Access::Post, false); !a) return refuse(res, a.error());
    if (!req.header("Content-Type").value_or("").starts_with("application/x-www-form-urlencoded"))
      return refuse(res, ServiceError{415, "unsupported_media_type", "Sign in with the form.", {}});
    SignInLimit& limit = gate.sessions().signIns();
    if (auto wait = limit.begin(req.remoteAddress); wait.count() > 0) {
      res.setHeader("Retry-After", std::to_string(wait.count()));
      return signInPage(res, files.find("login.html"), 429, "too_many_tries",
                        fmt::format("Too many wrong tokens were sent from this address; try again in {} s.",
                                    wait.count()));
    }
    auto token = formField(req.body, "token");
    if (!token || !personalToken(pool, *token)) {
      auto wait = limit.failed(req.remoteAddress);
      std::string problem = "That is not the personal token of this vmr-local.";
      if (wait.count() > 0) problem += fmt::format(" The next try waits {} s.", wait.count());
      return signInPage(res, files.find("login.html"), 401, "wrong_token", problem);
    }
    limit.succeeded(req.remoteAddress);
    auto session = gate.sessions().open();
    if (!session) return refuse(res, ServiceError{503, "no_randomness", "No session could be made; try again.", {}});
    startSession(res, gate, *session);
  });

  server.post("/console/logout", [&gate](const http::Request& req, http::Response& res) {
    if (auto a = gate.admit(req, Access::Post, false); !a) return refuse(res, a.error());
    if (std::string session = gate.session(req); !session.empty()) gate.sessions().close(session);
    res.setHeader("Set-Cookie", sessionCookie(gate.cookieName(), "", std::chrono::seconds(0), gate.site().tls));
    redirect(res, "/login");
  });
}

}  // namespace local::console
