/*
 * Checks how option, environment and stored values are cleaned, ranked and refused before a
 * command uses them. The first tests call the small validators directly with tables of inputs. The
 * fixture then writes a credentials file under a temporary home and loads settings through the
 * real option parser, so ranking is tested together with file reading and warnings. Environment
 * variables are process-wide state, so changes go through a scope object that restores them; tests
 * that alter them would disturb each other if run at once in one process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "support/test_util.h"
#include "support/version.h"

namespace cli {
namespace {

// Sets environment variables for one scope and puts the old values back afterwards.
class EnvScope {
 public:
  // A value of nullopt removes the variable, which is different from setting it to empty text.
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is saved on the first change alone. With a second set of the same name, saving
    // again would record the test's own value and restore that instead of the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The text is copied at once, because the pointer from getenv may become invalid when the
      // variable is changed below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  // Restores the saved state even when an ASSERT leaves the test early, since that returns from
  // the test body and still runs destructors.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // A nullopt entry means the variable did not exist before, so the restore removes it rather than
  // leaving it empty.
  std::map<std::string, std::optional<std::string>> saved_;
};

Parsed parsed(std::vector<std::string> args) {
  // The streamed error is evaluated when the check fails and not otherwise, so a successful parse
  // never reads an error that isn't there.
  auto p = parseArgs(args);
  EXPECT_TRUE(p.has_value()) << p.error();
  // After a failed parse the test goes on with default options, so expect further failures caused
  // by the first one.
  return p.value_or(Parsed{});
}

// Throws std::bad_variant_access when the failure is of another kind, which GoogleTest reports as
// a failed test.
CliError cliError(const Failure& f) { return std::get<CliError>(f); }

// User info, query, fragment and trailing slashes are dropped, while the port and an inner path
// stay. For the second case the spaces go, the scheme becomes lowercase, and everything around
// "api.example.com" is cut away. The host keeps its case, as "LocalHost" shows.
TEST(ValidateBaseURL, Canonical) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"  HTTPS://user:pw@api.example.com///?q=1#frag ", "https://api.example.com"},
      {"https://api.example.com:8443/base/path/", "https://api.example.com:8443/base/path"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://LocalHost", "http://LocalHost"},
      {"HTTP://127.0.0.1:9000/", "http://127.0.0.1:9000"},
      {"http://127.200.3.4", "http://127.200.3.4"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
  };
  for (const auto& c : cases) {
    auto r = validateBaseURL(c.in);
    // This has to be an ASSERT: reading the value of a failed result on the next line would be
    // undefined behaviour.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << cliError(r.error()).message;
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(ValidateBaseURL, Refused) {
  const std::string notURL = "The API URL must be an http:// or https:// URL.";
  const std::string notTLS = "The API URL must use https://. Plain http:// is only allowed for localhost.";
  struct Case {
    std::string in, message;
  };
  const std::vector<Case> cases = {
      {"", notURL},
      {"api.example.com", notURL},
      {"ftp://api.example.com", notURL},
      {"https://", notURL},
      {"https:///path", notURL},
      {"https:/api.example.com", notURL},
      {"https://exa mple.com", notURL},
      // White space and control characters the URL parser lets through in a host or path.
      {"https://\u300a\u3000:/", notURL},
      {"https://\u0085?g", notURL},
      {"https://api.example.com/ba\u00a0se", notURL},
      {"https://api.exa\u2028mple.com", notURL},
      {"https://api.example.com/a\x7f", notURL},
      {"https://api.example.com:99999", notURL},
      {"mailto:ops@example.com", notURL},
      {"http://api.example.com", notTLS},
      {"http://localhost.example.com", notTLS},
      {"http://128.0.0.1", notTLS},
      {"http://[::2]", notTLS},
      {"http://10.0.0.1:8080", notTLS},
  };
  for (const auto& c : cases) {
    auto r = validateBaseURL(c.in);
    ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
    EXPECT_EQ(cliError(r.error()), (CliError{c.message, 2})) << c.in;
  }
}

// Takes a bare host, so "[::1]" with its brackets is refused. IPv4-mapped addresses count by the
// address inside: "::ffff:7f00:1" holds the bytes 7f 00 00 01, which is 127.0.0.1. The short form
// "127.1" is refused, although some resolvers would read it as loopback.
TEST(IsLoopback, Hosts) {
  for (std::string h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.255.254", "::1",
                        "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "::ffff:7f00:1"})
    EXPECT_TRUE(isLoopback(h)) << h;
  for (std::string h : {"", "localhost.", "mylocalhost", "128.0.0.1", "127.1", "::", "::2",
                        "::ffff:10.0.0.1", "::127.0.0.1", "[::1]", "example.com"})
    EXPECT_FALSE(isLoopback(h)) << h;
}

TEST(NormaliseOrigin, ComparesLoosely) {
  // Unlike the base URL check, this lowercases the host as well, so two spellings of one origin
  // compare equal.
  EXPECT_EQ(normaliseOrigin("  HTTPS://Api.Example.com// "), "https://api.example.com");
}

// Blank input gets the advice on where to choose a stack, while a malformed slug gets the format
// rule. Length is allowed up to 32: a slug of 32 letters passes and one of 33 fails. The case with
// a line break makes sure that the whole text is matched, not just its first line.
TEST(ValidateSlug, Cases) {
  const std::string choose = "Choose a stack with --stack, `vmr login --stack <slug>`, or a manifest stack.";
  const std::string bad =
      "Set a stack slug that starts with a lowercase letter and uses lowercase letters, numbers, "
      "and hyphens.";
  // The fallback "?" is not a valid slug, so an unexpected refusal shows up as a mismatch instead
  // of an exception.
  EXPECT_EQ(validateSlug(" shop-2 ").value_or("?"), "shop-2");
  EXPECT_EQ(validateSlug("a").value_or("?"), "a");
  EXPECT_EQ(validateSlug(std::string(32, 'a')).value_or("?"), std::string(32, 'a'));
  EXPECT_EQ(cliError(validateSlug(" \t").error()), (CliError{choose, 2}));
  for (std::string s : {std::string(33, 'a'), std::string("1shop"), std::string("Shop"),
                        std::string("sh_op"), std::string("-shop"), std::string("sh op"),
                        std::string("shop\n-x")})
    EXPECT_EQ(cliError(validateSlug(s).error()), (CliError{bad, 2})) << s;
}

// The id stays text after trimming: "0042" keeps its zeros, and 23 digits pass although they would
// not fit a 64-bit integer. Signs, fractions and characters other than ASCII digits are refused.
TEST(ParseID, Cases) {
  EXPECT_EQ(parseID(" 0042 ", "deployment").value_or("?"), "0042");
  EXPECT_EQ(parseID("99999999999999999999999", "token").value_or("?"), "99999999999999999999999");
  for (std::string s : {"", "  ", "-1", "1.5", "12a", "+3", "1 2", "\xD9\xA3"}) {
    auto r = parseID(s, "deployment");
    ASSERT_FALSE(r.has_value()) << s;
    EXPECT_EQ(cliError(r.error()), (CliError{"The deployment id must be a number.", 2})) << s;
  }
  EXPECT_EQ(cliError(parseID("x", "token").error()).message, "The token id must be a number.");
}

TEST(ExpandHome, Paths) {
  EnvScope env;
  // The trailing slash is deliberate: the results below must not contain it or a doubled slash.
  env.set("HOME", "/home/dev/");
  EXPECT_EQ(expandHomeOrFail("~").value_or("?"), "/home/dev");
  EXPECT_EQ(expandHomeOrFail("~/").value_or("?"), "/home/dev");
  // Expansion also tidies the path, so "//./" collapses here and "a/.." disappears in the next
  // case. Paths that do not start with "~" alone or "~/" come back unchanged, as "./~/x" shows.
  EXPECT_EQ(expandHomeOrFail("~/proj//./velmora.yaml").value_or("?"), "/home/dev/proj/velmora.yaml");
  EXPECT_EQ(expandHomeOrFail("~/a/../b.yaml").value_or("?"), "/home/dev/b.yaml");
  EXPECT_EQ(expandHomeOrFail("~other/x").value_or("?"), "~other/x");
  EXPECT_EQ(expandHomeOrFail("~\\x").value_or("?"), "~\\x");
  EXPECT_EQ(expandHomeOrFail("./~/x").value_or("?"), "./~/x");

  // A missing option and an empty one both give the default file name. A leading space is kept in
  // the last of these cases, because it may be part of a real file name.
  EXPECT_EQ(manifestPath(parsed({"plan"})).value_or("?"), "velmora.yaml");
  EXPECT_EQ(manifestPath(parsed({"plan", "--manifest="})).value_or("?"), "velmora.yaml");
  EXPECT_EQ(manifestPath(parsed({"plan", "--manifest", "~/m.yaml"})).value_or("?"), "/home/dev/m.yaml");
  EXPECT_EQ(manifestPath(parsed({"plan", "--manifest", " m.yaml"})).value_or("?"), " m.yaml");

  // A missing home directory is an error when the path needs it; "relative" still passes.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(expandHomeOrFail("relative").value_or("?"), "relative");
  auto r = manifestPath(parsed({"plan", "--manifest", "~/m.yaml"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(cliError(r.error()), (CliError{"Could not find your home directory.", 2}));
}

// A blank option falls back to the default instead of giving an empty environment name.
TEST(EnvironmentName, OptionOrDefault) {
  EXPECT_EQ(environmentName(parsed({"plan"}), "production"), "production");
  EXPECT_EQ(environmentName(parsed({"plan", "--env", "  "}), "production"), "production");
  EXPECT_EQ(environmentName(parsed({"plan", "--env", " staging "}), "production"), "staging");
}

// Settings resolution against a real credentials file in a temporary home.
class LoadSettingsTest : public ::testing::Test {
 protected:
  // Hides the variables of whoever runs the tests, so that neither their home nor their token can
  // influence a case.
  void SetUp() override {
    env_.set("HOME", home_.str());
    env_.set("VELMORA_TOKEN", std::nullopt);
    env_.set("VELMORA_BASE_URL", std::nullopt);
  }
  // Writes to the place under HOME where settings loading looks, so it relies on SetUp having
  // pointed HOME at the temporary directory.
  void store(const std::string& json) {
    testutil::writeFile(home_.path() / ".config" / "velmora" / "credentials.json", json);
  }
  // Clears the error text first, so a check after loading sees the warnings of this load alone.
  Result<Settings> load(std::vector<std::string> args) {
    err_.clear();
    auto p = parsed(std::move(args));
    return loadSettings(out_, p);
  }

  // Order matters here: members are destroyed in reverse, so HOME is restored before the temporary
  // directory object goes away. The output object is built from the three streams and must come
  // after them.
  testutil::TempDir home_{"vmr-settings"};
  EnvScope env_;
  StringReader in_;
  StringWriter stdout_, err_;
  Output out_{in_, stdout_, err_};
};

// The token comes from the option, then the environment, then the file. The URL option beats the
// other origins; after it, a stored origin counts only when the token is the stored one, so an
// environment token goes to the environment origin or the default. The stored stack applies
// whichever token wins.
TEST_F(LoadSettingsTest, Precedence) {
  const std::string def(support::defaultOrigin);
  // The padding shows that stored values are trimmed on use. The warning below still prints the
  // trailing slash, so it shows the trimmed stored text and not the canonical URL.
  const std::string stored =
      R"({"base_url": " https://stored.example.com/ ", "token": " stored-token ", "stack": " web "})";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::vector<std::string> args;
    std::optional<std::string> envToken, envURL;
    std::string wantURL, wantToken;
    // True also when no token was found at all, as the first case shows: it means that neither
    // option nor environment gave one.
    bool wantFromStore;
    std::string wantStack, wantErr;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", std::nullopt, {"plan"}, std::nullopt, std::nullopt, def, "", true, "", ""},
      {"env only", std::nullopt, {"plan"}, " env-token ", "https://env.example.com/", "https://env.example.com",
       "env-token", false, "", ""},
      {"stored only", stored, {"plan"}, std::nullopt, std::nullopt, "https://stored.example.com",
       "stored-token", true, "web", ""},
      {"stored origin beats env origin, with a warning", stored, {"plan"}, std::nullopt,
       "https://other.example.com", "https://stored.example.com", "stored-token", true, "web",
       "warning: Ignoring VELMORA_BASE_URL because the stored token belongs to "
       "https://stored.example.com/.\n"},
      {"same origin in other case and slashes: no warning", stored, {"plan", "--json"}, std::nullopt,
       " HTTPS://STORED.example.com// ", "https://stored.example.com", "stored-token", true, "web", ""},
      {"option origin beats stored", stored, {"plan", "--base-url", "https://opt.example.com"},
       std::nullopt, "https://other.example.com", "https://opt.example.com", "stored-token", true,
       "web", ""},
      {"env token ignores stored origin", stored, {"plan"}, "env-token", std::nullopt, def, "env-token",
       false, "web", ""},
      {"env token uses env origin", stored, {"plan"}, "env-token", "http://localhost:8080",
       "http://localhost:8080", "env-token", false, "web", ""},
      {"option token beats env token", stored, {"plan", "--token", " opt "}, "env-token", std::nullopt,
       def, "opt", false, "web", ""},
      {"blank option and env count as unset", stored, {"plan", "--token", "  ", "--base-url", " "},
       "   ", " ", "https://stored.example.com", "stored-token", true, "web", ""},
      {"stored token blank: still from store", R"({"base_url": "https://s.example.com", "token": " "})",
       {"plan"}, std::nullopt, std::nullopt, "https://s.example.com", "", true, "", ""},
      {"null stack", R"({"token": "t", "stack": null})", {"plan"}, std::nullopt, std::nullopt, def, "t",
       true, "", ""},
  };
  for (const auto& c : cases) {
    // The cases share one home, so a case without a file has to remove what an earlier case
    // stored.
    if (c.file) store(*c.file);
    else std::filesystem::remove_all(home_.path() / ".config");
    env_.set("VELMORA_TOKEN", c.envToken);
    env_.set("VELMORA_BASE_URL", c.envURL);
    auto s = load(c.args);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << cliError(s.error()).message;
    EXPECT_EQ(s->BaseURL, c.wantURL) << c.name;
    EXPECT_EQ(s->Token, c.wantToken) << c.name;
    EXPECT_EQ(s->fromStore, c.wantFromStore) << c.name;
    EXPECT_EQ(s->Stack, c.wantStack) << c.name;
    EXPECT_EQ(err_.str(), c.wantErr) << c.name;
  }
}

// The credentials keep the exact text of the file, spaces included, even though an option token is
// in use. Trimming applies to the resolved settings, not to this copy.
TEST_F(LoadSettingsTest, KeepsStoredValuesAsRead) {
  store(R"({"base_url": " https://s.example.com/ ", "token": " t ", "stack": ""})");
  auto s = load({"plan", "--token", "x"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Creds, (credentials::Credentials{" https://s.example.com/ ", std::string(), " t "}));
  EXPECT_EQ(s->Stack, "");
}

TEST_F(LoadSettingsTest, Errors) {
  // Valid JSON, but not an object. Loading fails with code 4 even though the option supplies a
  // token, so a broken file is not passed over.
  store("[]");
  auto bad = load({"plan", "--token", "x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(cliError(bad.error()),
            (CliError{(home_.path() / ".config/velmora/credentials.json").string() +
                          " is not valid credentials.",
                      4}));

  // A stored origin goes through the same https rule as a typed one.
  store(R"({"base_url": "http://stored.example.com", "token": "t"})");
  auto insecure = load({"plan"});
  ASSERT_FALSE(insecure.has_value());
  EXPECT_EQ(cliError(insecure.error()).code, 2);
  EXPECT_EQ(cliError(insecure.error()).message,
            "The API URL must use https://. Plain http:// is only allowed for localhost.");

  // The insecure stored file is still in place, yet the message is about the option's value, which
  // shows that the option is the one examined.
  auto notURL = load({"plan", "--base-url", "example.com"});
  ASSERT_FALSE(notURL.has_value());
  EXPECT_EQ(cliError(notURL.error()), (CliError{"The API URL must be an http:// or https:// URL.", 2}));
}

// White space alone counts as no token, and the result is exit code 4 rather than the 2 used for
// bad options.
TEST(RequireToken, BlankIsMissing) {
  Settings s;
  s.Token = " \t";
  auto r = requireToken(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(cliError(r.error()),
            (CliError{"Authentication required. Run `vmr login` or set VELMORA_TOKEN.", 4}));
  s.Token = "t";
  EXPECT_TRUE(requireToken(s).has_value());
}

// The first source that is not blank is chosen and only then validated. A bad choice is an error
// and does not fall through: "Bad" fails although "stored" would be valid.
TEST(ResolveStack, Precedence) {
  const std::string choose = "Choose a stack with --stack, `vmr login --stack <slug>`, or a manifest stack.";
  struct Case {
    std::vector<std::string> args;
    std::string stored, manifest;
    std::string want;  // empty: expect the error below
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"plan", "--stack", " opt "}, "stored", "manifest", "opt", ""},
      {{"plan", "--stack", "  "}, "stored", "manifest", "stored", ""},
      {{"plan"}, "", " manifest ", "manifest", ""},
      {{"plan"}, "", "", "", choose},
      {{"plan", "--stack", "Bad"}, "stored", "manifest", "",
       "Set a stack slug that starts with a lowercase letter and uses lowercase letters, numbers, "
       "and hyphens."},
      // The stored default wins over the manifest even when the manifest's is valid.
      {{"plan"}, "BadStored", "manifest", "",
       "Set a stack slug that starts with a lowercase letter and uses lowercase letters, numbers, "
       "and hyphens."},
  };
  for (const auto& c : cases) {
    Settings s;
    s.Stack = c.stored;
    auto r = resolveStack(parsed(c.args), s, c.manifest);
    // An empty want marks an error case, because a resolved stack can't be empty.
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.stored << "/" << c.manifest;
      EXPECT_EQ(cliError(r.error()), (CliError{c.err, 2}));
    } else {
      EXPECT_EQ(r.value_or("?"), c.want);
    }
  }
}

}  // namespace
}  // namespace cli
