// Environment selection and the variables that workers reference.
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.h"

namespace {

using manifest::Environment;
using manifest::Issue;
using manifest::MissingVariableReferences;

// Production leaves out its branch, staging has spaces around its own, and bare has no variables,
// so each shows a different default or clean-up. web is written before api so that the order of
// the reported issues cannot be mistaken for the written order.
const std::string kManifest = R"(version: 1
stack: shop
environments:
  production:
    variables:
      REGION: eu
  staging:
    branch: " develop "
    variables:
      REGION: us
      API_URL: https://staging.example.com
  bare:
    branch: bare
resources:
  web:
    kind: worker
    main: web.js
    env:
      URL: {variable: API_URL}
      REGION: {variable: REGION}
      TOKEN: {secret: NOT_A_VARIABLE}
  api:
    kind: worker
    main: api.js
    env:
      A_URL: {variable: API_URL}
  db:
    kind: database
)";

// A failed load is recorded as a test failure and an empty document is returned, so that callers
// need no check of their own.
manifest::Document load() {
  auto doc = manifest::LoadBytes(kManifest, "velmora.yaml", "");
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().text());
  return doc ? *doc : manifest::Document{};
}

Issue missing(const std::string& path, const std::string& ref, const std::string& env) {
  return Issue{"invalid_reference", path,
               "Variable '" + ref + "' is not defined for environment '" + env + "'."};
}

TEST(Environment, SelectsBranchAndVariables) {
  const auto doc = load();
  auto prod = Environment(&doc, "production");
  ASSERT_TRUE(prod);
  // No branch is written for production, so main is the default. For staging the spaces around "
  // develop " are trimmed.
  EXPECT_EQ(prod->branch, "main");
  EXPECT_EQ(prod->variables, (decltype(prod->variables){{"REGION", "eu"}}));
  auto staging = Environment(&doc, "staging");
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->branch, "develop");
  EXPECT_EQ(staging->variables.size(), 2u);
  auto bare = Environment(&doc, "bare");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->variables.empty());
}

TEST(Environment, UnknownEnvironmentIsAnError) {
  const auto doc = load();
  const std::string message = "The manifest does not define the 'preview' environment.";
  // A null document gives the same error as an unknown name. The cast is needed because the
  // elements of a braced list must have one type for the loop to deduce it.
  for (const manifest::Document* d : {&doc, static_cast<const manifest::Document*>(nullptr)}) {
    auto r = Environment(d, "preview");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (manifest::Error{"environment_not_found", "environments", message,
                                          {Issue{"environment_not_found", "environments", message}}}));
    EXPECT_EQ(r.error().text(), "environments: " + message);
  }
  // Names are matched exactly.
  EXPECT_FALSE(Environment(&doc, "Production"));
  // An unknown environment or a null document gives an empty list here, so an empty list alone
  // does not show that the environment exists.
  EXPECT_TRUE(MissingVariableReferences(&doc, "preview").empty());
  EXPECT_TRUE(MissingVariableReferences(nullptr, "production").empty());
}

TEST(Environment, MissingVariablesAreReportedPerWorkerAndEntry) {
  const auto doc = load();
  // Issues are sorted by resource and then by entry, so api comes before web. REGION is defined
  // for production, TOKEN is a secret, and db has no env, so none of them appears.
  EXPECT_EQ(MissingVariableReferences(&doc, "production"),
            (std::vector<Issue>{missing("resources.api.env.A_URL", "API_URL", "production"),
                                missing("resources.web.env.URL", "API_URL", "production")}));
  EXPECT_TRUE(MissingVariableReferences(&doc, "staging").empty());
  // Without variables every variable reference is missing; secrets never are.
  EXPECT_EQ(MissingVariableReferences(&doc, "bare"),
            (std::vector<Issue>{missing("resources.api.env.A_URL", "API_URL", "bare"),
                                missing("resources.web.env.REGION", "REGION", "bare"),
                                missing("resources.web.env.URL", "API_URL", "bare")}));
}

TEST(Environment, VariableNamesAreCaseSensitive) {
  // Built by hand: the schema only admits upper-case variable names.
  using support::Object;
  manifest::Document doc;
  // This is the normalised form, where a reference is a type and a ref instead of the written
  // {variable: NAME}.
  doc.normalized = Object{
      {"environments", Object{{"production", Object{{"branch", "main"},
                                                    {"variables", Object{{"api_url", "x"}}}}}}},
      {"resources",
       Object{{"w", Object{{"kind", "worker"},
                           {"env", Object{{"U", Object{{"type", "variable"}, {"ref", "API_URL"}}}}}}}}}};
  // api_url is defined but does not satisfy API_URL, because names are compared exactly.
  EXPECT_EQ(MissingVariableReferences(&doc, "production"),
            (std::vector<Issue>{missing("resources.w.env.U", "API_URL", "production")}));
}

}  // namespace
