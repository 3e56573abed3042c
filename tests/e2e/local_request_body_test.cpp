// Request bodies that are not RFC 8259 text reach the real vmr-local as raw bytes: each is
// refused with 400 invalid_json and leaves nothing behind, where repairing it would have stored
// text that the client never sent (a stack's repository URL, a secret's value).
#ifdef VMR_LOCAL_BINARY

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "e2e/local_fixture.h"

namespace e2e {
namespace {

class RequestBodies : public LocalService {
 protected:
  httplib::Result send(const std::string& method, const std::string& path,
                       const std::string& body) const {
    httplib::Client c("127.0.0.1", service().port());
    const httplib::Headers auth{{"Authorization", "Bearer " + personalToken()}};
    const std::string url = "/api/v1/stacks" + path;
    if (method == "PUT") return c.Put(url, auth, body, "application/json");
    return c.Post(url, auth, body, "application/json");
  }

  // The service's answer to a GET, as compact JSON.
  std::string state(const std::string& path) const {
    httplib::Client c("127.0.0.1", service().port());
    auto r = c.Get("/api/v1/stacks" + path, {{"Authorization", "Bearer " + personalToken()}});
    if (!r) return "no answer";
    return std::to_string(r->status) + " " + support::encode(parseJson(r->body)).value_or("?");
  }
};

TEST_F(RequestBodies, TextThatIsNotRfc8259IsRefusedAndNothingIsStored) {
  ASSERT_EQ(send("POST", "", R"({"name":"shop"})")->status, 201);
  const std::string secretPath = "/shop/environments/production/secrets/API_KEY";
  const struct {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
  } cases[] = {
      {"invalid UTF-8 in a name", "POST", "", "{\"name\":\"ab\xff\xfe\"}"},
      {"invalid UTF-8 in a URL", "POST", "",
       "{\"name\":\"cart\",\"repo_url\":\"https://git.example/caf\xe9\"}"},
      {"a character cut short", "POST", "",
       "{\"name\":\"cart\",\"repo_url\":\"https://git.example/\xe2\x82\"}"},
      {"an escaped lone surrogate", "POST", "",
       R"({"name":"cart","repo_url":"https://git.example/\ud83d"})"},
      {"text after the value", "POST", "", R"({"name":"cart"} {"name":"other"})"},
      {"invalid UTF-8 in a secret", "PUT", secretPath, "{\"value\":\"s3cr\xc3\x28t\"}"},
  };
  const std::string stacksBefore = state("?limit=100");
  const std::string secretsBefore = state("/shop/environments/production/secrets");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.method, c.path, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    auto answer = parseJson(r->body);
    const auto* code = answer.find("code");
    ASSERT_TRUE(code && code->isString()) << r->body;
    EXPECT_EQ(code->asString(), "invalid_json");
    EXPECT_EQ(state("?limit=100"), stacksBefore);
    EXPECT_EQ(state("/shop/environments/production/secrets"), secretsBefore);
  }

  // The same requests in valid text are taken, and stored as sent.
  auto cart = send("POST", "", "{\"name\":\"cart\",\"repo_url\":\"https://git.example/caf\xc3\xa9\"}");
  ASSERT_TRUE(cart);
  EXPECT_EQ(cart->status, 201) << cart->body;
  EXPECT_NE(state("/cart").find("\"repo_url\":\"https://git.example/caf\xc3\xa9\""),
            std::string::npos)
      << state("/cart");
  auto secret = send("PUT", secretPath, R"({"value":"s3cr\u00e9t"})");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->status, 200) << secret->body;
}

}  // namespace
}  // namespace e2e

#endif  // VMR_LOCAL_BINARY
