// `vmr login` run as the real binary with HOME in a temp dir: where the token comes from, the
// credentials file it leaves, and how stored values meet options and environment variables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/json_member.h"
#include "support/fake_service.h"
#include "support/json.h"
#include "support/test_util.h"
#include "support/version.h"

namespace {

namespace fs = std::filesystem;

// The tests run the real vmr binary as a child process and compare its exit code, output streams
// and the credentials file it leaves behind. Most calls go from login() through vmr() to
// testutil::runProcess; the terminal and concurrency tests call runProcess themselves because they
// need options that Run does not carry. The file under the temporary HOME is the state that one
// login hands to the next, so the order of calls inside a test matters. stored() gives its raw
// bytes for exact comparison with fileBytes(), while storedField() parses it to look at one value.
constexpr const char* kSlugMessage =
    "error: Set a stack slug that starts with a lowercase letter and uses lowercase letters, "
    "numbers, and hyphens.\n";

// The exact bytes the credentials file holds for these values.
std::string fileBytes(const std::string& origin, const std::string& stack, const std::string& token) {
  // No stack is the bare word null, not an empty JSON string. Nothing is escaped here, so a caller
  // whose token holds characters that the file escapes has to pass the escaped form.
  std::string stackText = stack.empty() ? "null" : "\"" + stack + "\"";
  // Comparing whole files also pins the key order, the two-space indent and the final line feed,
  // so a change to any of these in the writer breaks the tests.
  return "{\n  \"base_url\": \"" + origin + "\",\n  \"stack\": " + stackText + ",\n  \"token\": \"" + token +
         "\"\n}\n";
}

class Login : public ::testing::Test {
 protected:
  // The default values let a call give the arguments alone. An absent stdinData differs from an
  // empty string: the "empty input" case of ByPipe passes "" to stand for a pipe that ends at
  // once.
  struct Run {
    std::vector<std::string> args;
    std::map<std::string, std::string> env = {};
    std::optional<std::string> stdinData = std::nullopt;
  };

  // Run is taken by value, so putting the binary's path in front of the arguments does not alter
  // the caller's list.
  testutil::ProcessResult vmr(Run run) {
    run.args.insert(run.args.begin(), VMR_BINARY);
    testutil::ProcessOptions opts;
    opts.env = run.env;
    // Set after the copy of run.env, so a HOME given by a test is overwritten and the credentials
    // file stays inside the temporary folder.
    opts.env["HOME"] = home.str();
    // Variables that the test did not set are removed, since a value from the developer's own
    // shell would change which token or origin the command picks.
    for (const char* name : {"VELMORA_TOKEN", "VELMORA_BASE_URL"})
      if (!opts.env.contains(name)) opts.unsetEnv.push_back(name);
    opts.stdinData = run.stdinData;
    return testutil::runProcess(run.args, opts);
  }

  testutil::ProcessResult login(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                                std::optional<std::string> in = std::nullopt) {
    args.insert(args.begin(), "login");
    return vmr({args, env, in});
  }

  fs::path folder() const { return home / ".config/velmora"; }
  fs::path credPath() const { return folder() / "credentials.json"; }
  std::string stored() const { return testutil::readFile(credPath()); }

  // A file that does not parse is recorded as a failure, yet the caller goes on with an empty
  // document. ASSERT_TRUE cannot be used here, because it needs a function returning void.
  support::Json storedJson() const {
    auto doc = support::parseJson(stored());
    EXPECT_TRUE(doc.has_value()) << stored();
    return doc.value_or(support::Json());
  }
  std::string storedField(const std::string& key) const {
    // Held in a local so that the document outlives the pointer that find returns.
    const support::Json doc = storedJson();
    const support::Json* v = doc.find(key);
    // A string comes back as it is and a JSON null as "<null>". An absent key and a value of
    // another type, such as a number, both give "<missing>".
    return v && v->isString() ? v->asString() : std::string(v && v->isNull() ? "<null>" : "<missing>");
  }

  static unsigned mode(const fs::path& p) {
    // Zeroed first, so a failed stat is reported by the check below and the function then returns
    // 0 instead of an undefined value.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
    // regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
  }

  // Nothing but the credentials file is left in its folder.
  void expectNoTemporaries() const {
    // An empty folder passes this loop, and a missing one makes the iterator throw. The tests that
    // call this therefore check the credentials file itself as well.
    for (const auto& e : fs::directory_iterator(folder()))
      EXPECT_EQ(e.path().filename(), "credentials.json") << e.path();
  }

  testutil::TempDir home{"vmr-home"};
};

TEST_F(Login, ByFlag) {
  auto r = login({"--token", " secret-flag-token ", "--base-url", "HTTP://user:pw@127.0.0.1:9/?x=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to http://127.0.0.1:9.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(stored(), fileBytes("http://127.0.0.1:9", "", "secret-flag-token"));
  // Both the file and its folder must be open to the owner alone.
  EXPECT_EQ(mode(credPath()), 0600u);
  EXPECT_EQ(mode(folder()), 0700u);
  expectNoTemporaries();
}

TEST_F(Login, ByPipe) {
  struct Case {
    std::string name, input;
    int code;
    std::string err, token;
  };
  // Only the first line counts, and it is trimmed. No input at all and a line of blanks are
  // different errors: the first exits with 2, the second with 4.
  const std::vector<Case> cases = {
      {"line feed", "piped-token\n", 0, "", "piped-token"},
      {"carriage return", "piped-token\r\n", 0, "", "piped-token"},
      {"first line only, trimmed", "  piped-token \nsecond\n", 0, "", "piped-token"},
      {"no line feed", "piped-token", 0, "", "piped-token"},
      {"empty input", "", 2, "error: No input was provided.\n", ""},
      {"blank line", "   \n", 4, "error: A token is required.\n", ""},
  };
  for (const auto& c : cases) {
    // Every case starts without a stored login. Otherwise the file from an earlier case would
    // still be there when the failing cases check that none exists.
    fs::remove_all(home / ".config");
    auto r = login({}, {}, c.input);
    EXPECT_EQ(r.exitCode, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(r.out, "Logged in to " + std::string(support::defaultOrigin) + ".\n") << c.name;
      EXPECT_EQ(stored(), fileBytes(std::string(support::defaultOrigin), "", c.token)) << c.name;
    } else {
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_FALSE(fs::exists(credPath())) << c.name;
    }
  }
}

TEST_F(Login, AtATerminalWithoutEcho) {
  testutil::ProcessOptions opts;
  // Run has no fields for terminal input, so this test repeats what vmr() does for HOME and the
  // two variables.
  opts.env["HOME"] = home.str();
  opts.unsetEnv = {"VELMORA_TOKEN", "VELMORA_BASE_URL"};
  opts.ttyInput = "typed-secret-42\n";
  opts.ttyWaitFor = "Velmora token: ";
  auto r = testutil::runProcess({VMR_BINARY, "login", "--stack", "shop"}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The prompt and the line end after it go to stderr, which leaves stdout with the result alone.
  EXPECT_EQ(r.err, "Velmora token: \n");
  EXPECT_EQ(r.out, "Logged in to " + std::string(support::defaultOrigin) + ".\nDefault stack: shop.\n");
  EXPECT_EQ(r.tty.find("typed-secret-42"), std::string::npos) << "echoed: " << r.tty;
  EXPECT_EQ(storedField("token"), "typed-secret-42");
}

TEST_F(Login, ConcurrentLoginsLeaveOneCompleteFile) {
  // A plain wait returns 0 whatever the background logins returned, so the exit code cannot reveal
  // a failed one. Their stderr is left unredirected for that reason, and the check that r.err is
  // empty catches the failure.
  const std::string script =
      "for i in $(seq 1 16); do \"$VMR\" login --token token-$i --stack s$i >/dev/null & done; wait";
  testutil::ProcessOptions opts;
  opts.env = {{"HOME", home.str()}, {"VMR", VMR_BINARY}};
  opts.unsetEnv = {"VELMORA_TOKEN", "VELMORA_BASE_URL"};
  auto r = testutil::runProcess({"/bin/bash", "-c", script}, opts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string token = storedField("token");
  ASSERT_TRUE(token.starts_with("token-")) << stored();
  // Any of the sixteen logins may be the last to write, so the expected stack is derived from the
  // token found: "token-7" gives "7" and requires "s7". A file mixing values of two logins would
  // not match.
  std::string n = token.substr(6);
  EXPECT_EQ(stored(), fileBytes(std::string(support::defaultOrigin), "s" + n, token));
  EXPECT_EQ(mode(credPath()), 0600u);
  expectNoTemporaries();
}

TEST_F(Login, DefaultStack) {
  // The slug is trimmed before it is checked and stored, so the spaces do not make it invalid.
  auto first = login({"--token", "t1", "--stack", "  shop  "});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, "Logged in to " + std::string(support::defaultOrigin) + ".\nDefault stack: shop.\n");
  EXPECT_EQ(storedField("stack"), "shop");

  // Without the option the stored default stays; quiet mode still prints the result.
  auto again = login({"--token", "t2", "-q"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "Logged in to " + std::string(support::defaultOrigin) + ".\nDefault stack: shop.\n");
  EXPECT_EQ(storedField("stack"), "shop");

  // An upper-case slug fails before anything is written.
  const std::string before = stored();
  auto bad = login({"--token", "t3", "--stack", "Shop"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, kSlugMessage);
  EXPECT_EQ(stored(), before);

  // An empty value removes it.
  auto cleared = login({"--token", "t4", "--stack", ""});
  ASSERT_EQ(cleared.exitCode, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Logged in to " + std::string(support::defaultOrigin) + ".\n");
  EXPECT_EQ(stored(), fileBytes(std::string(support::defaultOrigin), "", "t4"));
}

TEST_F(Login, OriginToStore) {
  const std::string o1 = "http://127.0.0.1:1111", o2 = "http://localhost:2222";
  // Puts o1 in the file, so that the piped login below has a stored origin to keep.
  ASSERT_EQ(login({"--token", "t1", "--base-url", o1}).exitCode, 0);

  // Token typed or piped: the stored origin is kept, and a different VELMORA_BASE_URL is ignored
  // with a warning.
  auto piped = login({}, {{"VELMORA_BASE_URL", o2}}, "t2\n");
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "warning: Ignoring VELMORA_BASE_URL because the stored token belongs to " + o1 + ".\n");
  EXPECT_EQ(piped.out, "Logged in to " + o1 + ".\n");
  EXPECT_EQ(stored(), fileBytes(o1, "", "t2"));

  // The same origin in other letters and with a trailing "/" is no conflict.
  auto same = login({}, {{"VELMORA_BASE_URL", " HTTP://127.0.0.1:1111/ "}}, "t3\n");
  ASSERT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(same.err, "");

  // The token option brings its own origin: VELMORA_BASE_URL, else the default.
  auto viaEnv = login({"--token", "t4"}, {{"VELMORA_BASE_URL", o2}});
  ASSERT_EQ(viaEnv.exitCode, 0) << viaEnv.err;
  EXPECT_EQ(viaEnv.err, "");
  EXPECT_EQ(storedField("base_url"), o2);
  // Stores o1 again, so that the next login, which names no origin anywhere, has a stored one to
  // replace with the default.
  ASSERT_EQ(login({"--token", "t5", "--base-url", o1}).exitCode, 0);
  ASSERT_EQ(login({"--token", "t6"}).exitCode, 0);
  EXPECT_EQ(storedField("base_url"), std::string(support::defaultOrigin));

  // VELMORA_TOKEN in the environment also means the stored origin is not the one to keep; the
  // token stored is still the one piped in, never the environment's.
  ASSERT_EQ(login({"--token", "t7", "--base-url", o1}).exitCode, 0);
  auto envToken = login({}, {{"VELMORA_TOKEN", "env-token"}, {"VELMORA_BASE_URL", o2}}, "t8\n");
  ASSERT_EQ(envToken.exitCode, 0) << envToken.err;
  EXPECT_EQ(envToken.err, "");
  EXPECT_EQ(stored(), fileBytes(o2, "", "t8"));

  // An origin that is refused stops the login before anything is written.
  const std::string before = stored();
  // Plain http to a host that is not local and a scheme that is neither http nor https get
  // different messages, but both exit with 2 and leave the file as it was.
  auto plain = login({"--token", "t9", "--base-url", "http://example.com"});
  EXPECT_EQ(plain.exitCode, 2);
  EXPECT_EQ(plain.err, "error: The API URL must use https://. Plain http:// is only allowed for localhost.\n");
  auto bogus = login({"--token", "t9", "--base-url", "ftp://example.com"});
  EXPECT_EQ(bogus.exitCode, 2);
  EXPECT_EQ(bogus.err, "error: The API URL must be an http:// or https:// URL.\n");
  EXPECT_EQ(stored(), before);
}

// Later commands send the stored token to the stored origin, unless the environment names its own
// token; the stored default stack applies either way.
TEST_F(Login, LaterCommandsUseTheStoredLogin) {
  // Two services show where a request went. Their counts add up over the whole test: a goes from 1
  // to 2 and stays there, while b stays at 0 until the environment brings its own token.
  testutil::FakeService a, b;
  for (auto* s : {&a, &b}) s->reply("GET", "/api/v1/stacks", 200, "[]");
  ASSERT_EQ(login({"--token", "stored-token", "--base-url", a.origin()}).exitCode, 0);

  // The outer braces build a Run and the inner ones its args.
  auto plain = vmr({{"stack", "list"}});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // Must stop the test on failure, because the next line reads the first request.
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.requests()[0].header("Authorization"), "Bearer stored-token");

  auto ignored = vmr({{"stack", "list"}, {{"VELMORA_BASE_URL", b.origin()}}});
  ASSERT_EQ(ignored.exitCode, 0) << ignored.err;
  EXPECT_EQ(ignored.err, "warning: Ignoring VELMORA_BASE_URL because the stored token belongs to " +
                             a.origin() + ".\n");
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(b.count(), 0u);

  // With its own token the environment's origin is used too, without a warning. The spaces around
  // the token do not reach the header.
  auto envToken =
      vmr({{"stack", "list", "--json"}, {{"VELMORA_BASE_URL", b.origin()}, {"VELMORA_TOKEN", " env-token "}}});
  ASSERT_EQ(envToken.exitCode, 0) << envToken.err;
  EXPECT_EQ(envToken.err, "");
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.requests()[0].header("Authorization"), "Bearer env-token");
  EXPECT_EQ(a.count(), 2u);
}

TEST_F(Login, MalformedCredentialsFile) {
  struct Case {
    std::string content, message;
  };
  const std::string path = credPath().string();
  // The messages follow three stages: text that is not JSON, JSON that is not an object, and an
  // object with a member of the wrong type. The last case has no base_url either, yet only the
  // stack is reported.
  const std::vector<Case> cases = {
      {"{not json", path + " is not valid JSON. Run `vmr login` again."},
      {"", path + " is not valid JSON. Run `vmr login` again."},
      {"[\"token\"]", path + " is not valid credentials."},
      {"\"text\"", path + " is not valid credentials."},
      {R"({"token": 5, "base_url": "https://a.example"})", path + " has an invalid token."},
      {R"({"token": "t", "base_url": ["https://a.example"]})", path + " has an invalid base_url."},
      {R"({"token": "t", "stack": 1})", path + " has an invalid stack."},
  };
  for (const auto& c : cases) {
    testutil::writeFile(credPath(), c.content);
    // Both commands have a token from elsewhere, by option or by environment, and still fail: a
    // damaged file is an error even when its token is not needed.
    for (std::vector<std::string> args : {std::vector<std::string>{"login", "--token", "new-token"},
                                          std::vector<std::string>{"stack", "list"}}) {
      auto r = vmr({args, {{"VELMORA_TOKEN", "env-token"}}});
      EXPECT_EQ(r.exitCode, 4) << c.content;
      EXPECT_EQ(r.err, "error: " + c.message + "\n") << c.content;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(stored(), c.content) << "a failed login leaves the file alone";
  }

  // A folder where the file should be cannot be read.
  fs::remove(credPath());
  // The file had to be removed first, since a directory cannot be created over it.
  fs::create_directories(credPath());
  auto unreadable = login({"--token", "x"});
  EXPECT_EQ(unreadable.exitCode, 4);
  EXPECT_EQ(unreadable.err, "error: Could not read " + path + ".\n");
}

TEST_F(Login, StoredFileWithExtrasAndNulls) {
  // Unknown keys are read without complaint and dropped on the next login; a null stack is none.
  testutil::writeFile(credPath(), R"({"base_url": "http://127.0.0.1:7", "token": "old", "stack": null, "extra": 1})");
  auto r = login({}, {}, "fresh\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in to http://127.0.0.1:7.\n");
  EXPECT_EQ(stored(), fileBytes("http://127.0.0.1:7", "", "fresh"));

  // A stored stack is trimmed when read, so " keep " is written back as "keep".
  testutil::writeFile(credPath(), R"({"base_url": "http://127.0.0.1:7", "token": "old", "stack": " keep "})");
  auto kept = login({}, {}, "fresh\n");
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(stored(), fileBytes("http://127.0.0.1:7", "keep", "fresh"));
}

TEST_F(Login, JsonOutputHasNoToken) {
  // The token holds the three characters that the file escapes. The searches below look for its
  // plain "secret" part, which would be found in the output even if the rest had been escaped
  // there.
  const std::string token = "tok<&>en-secret";
  auto r = login({"--token", token, "--base-url", "https://api.example.com/", "--stack", "shop", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"base_url\": \"https://api.example.com\",\n"
            "  \"credentials\": \"" + credPath().string() + "\",\n"
            "  \"logged_in\": true,\n"
            "  \"stack\": \"shop\"\n"
            "}\n");
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  // The file escapes the HTML characters and reads back unchanged.
  EXPECT_EQ(stored(), fileBytes("https://api.example.com", "shop", "tok\\u003c\\u0026\\u003een-secret"));
  EXPECT_EQ(storedField("token"), token);

  auto noStack = login({"--token", token, "--stack", "", "--json"});
  ASSERT_EQ(noStack.exitCode, 0) << noStack.err;
  auto doc = support::parseJson(noStack.out);
  ASSERT_TRUE(doc.has_value());
  // Without a default stack the key is still printed, with null as its value, so scripts can rely
  // on finding it.
  EXPECT_TRUE(e2e::required(*doc, {"stack"}).isNull()) << noStack.out;
  EXPECT_EQ(e2e::required(*doc, {"logged_in"}), support::Json(true));
  EXPECT_EQ(doc->find("token"), nullptr);
  EXPECT_EQ(noStack.out.find("secret"), std::string::npos);
}

}  // namespace
