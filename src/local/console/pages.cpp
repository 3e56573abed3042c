/*
 * Serves the console's pages and files and turns a one-time code or the personal token into a
 * session cookie. Each handler asks the gate first, with the access level that fits it, and stops
 * at a refusal. No handler has the gate demand a session: the start page looks for one itself and
 * sends the browser to the sign-in page when there is none. Both ways of signing in end in
 * startSession, which sets the cookie and redirects to the start page.
 */
#include "local/console/pages.h"

#include <httplib.h>

#include "local/console/cookies.h"
#include "local/crypto/credentials.h"
#include "local/http/auth.h"

namespace local::console {
namespace {

void refuse(httplib::Response& res, const ServiceError& e) {
  res.status = e.status;
  res.set_content(e.message + "\n", "text/plain; charset=utf-8");
}

void redirect(httplib::Response& res, const char* to) {
  // 303 makes the browser fetch the new address with GET even after a POST, so reloading the page
  // does not send the form again.
  res.status = 303;
  res.set_header("Location", to);
}

void serve(httplib::Response& res, const StaticFile* file) {
  // Null means the file was not found. Pages treat that as a faulty installation, while the static
  // route answers a plain 404 before it gets here.
  if (!file) {
    res.status = 404;
    res.set_content("The console's files are not installed beside vmr-local (share/vmr-local/console).\n",
                    "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(file->body, file->type.c_str());
}

// The cookie is given the same lifetime as the session in the table, 12 hours or 43200 seconds,
// and is told whether the site uses TLS.
void startSession(httplib::Response& res, const Gate& gate, const std::string& session) {
  res.set_header("Set-Cookie", sessionCookie(gate.cookieName(), session,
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

// The handlers keep references to the gate, the files and the pool, so all three must outlive the
// server.
void registerPages(httplib::Server& server, const Gate& gate, const StaticFiles& files, store::DbPool& pool) {
  server.Get("/", [&gate, &files](const httplib::Request& req, httplib::Response& res) {
    bool withCode = req.has_param("code");
    // A request with a code gets the stricter header check, because it can create a session; a
    // plain page view needs only the right Host.
    if (auto a = gate.admit(req, withCode ? Access::Code : Access::Page, false); !a) return refuse(res, a.error());
    bool signedIn = !gate.session(req).empty();
    if (withCode) {
      // Opening the printed address again in a browser that is already in is no failure.
      if (signedIn) return redirect(res, "/");
      // Reached only without a live session, so a browser that is already signed in does not use
      // up the code.
      auto session = gate.sessions().redeemCode(req.get_param_value("code"));
      if (!session) return redirect(res, "/login?error=code");
      return startSession(res, gate, *session);
    }
    if (!signedIn) return redirect(res, "/login");
    serve(res, files.find("index.html"));
  });

  server.Get("/login", [&gate, &files](const httplib::Request& req, httplib::Response& res) {
    if (auto a = gate.admit(req, Access::Page, false); !a) return refuse(res, a.error());
    serve(res, files.find("login.html"));
  });

  // The pattern admits lower-case letters, digits and "_/.-" only; capture 1 is the name looked up
  // among the files.
  server.Get(R"(/console/static/([a-z0-9_/.-]+))", [&gate, &files](const httplib::Request& req,
                                                                    httplib::Response& res) {
    // Asks for no session, so these files also load for a browser that has not signed in yet.
    if (auto a = gate.admit(req, Access::Page, false); !a) return refuse(res, a.error());
    const StaticFile* file = files.find(req.matches[1].str());
    if (!file) {
      res.status = 404;
      res.set_content("No such file.\n", "text/plain; charset=utf-8");
      return;
    }
    serve(res, file);
  });

  // The token comes in the body of a form post, never in an address, and is not kept: the browser
  // gets a session of its own.
  server.Post("/console/login", [&gate, &pool](const httplib::Request& req, httplib::Response& res) {
    if (auto a = gate.admit(req, Access::Post, false); !a) return refuse(res, a.error());
    if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
      return refuse(res, ServiceError{415, "unsupported_media_type", "Sign in with the form.", {}});
    auto token = formField(req.body, "token");
    // A missing field, a wrong token and a database that cannot be reached all lead back to the
    // form with the same error.
    if (!token || !personalToken(pool, *token)) return redirect(res, "/login?error=token");
    auto session = gate.sessions().open();
    if (!session) return refuse(res, ServiceError{503, "no_randomness", "No session could be made; try again.", {}});
    startSession(res, gate, *session);
  });

  server.Post("/console/logout", [&gate](const httplib::Request& req, httplib::Response& res) {
    if (auto a = gate.admit(req, Access::Post, false); !a) return refuse(res, a.error());
    // Closing the session on the server matters beyond clearing the cookie: a copy of the cookie
    // stops working too.
    if (std::string session = gate.session(req); !session.empty()) gate.sessions().close(session);
    // Sent even without a live session, so a stale cookie is replaced by an empty one with a
    // lifetime of zero.
    res.set_header("Set-Cookie", sessionCookie(gate.cookieName(), "", std::chrono::seconds(0), gate.site().tls));
    redirect(res, "/login");
  });
}

}  // namespace local::console
