// The files `vmr init` writes: the manifest must load through the manifest library, the workflow
// must be YAML with the expected steps, and its install step must really check the download.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "cli/settings.h"
#include "cli/templates.h"
#include "manifest/manifest.h"
#include "manifest/yaml.h"
#include "support/test_util.h"
#include "support/version.h"

namespace cli {
namespace {

using support::Json;
using support::Object;

TEST(Slugify, FolderNames) {
  struct Case {
    std::string in, want;
  };
  // Letters are lowered, each run of other characters becomes one hyphen, and hyphens at the ends
  // go. A leading digit gets "stack-" in front, and nothing left gives "stack". For "1" and forty
  // x the first cut keeps 32 bytes, the prefix makes 38, and the second cut leaves "stack-1" with
  // 25 x. Some literals are split so that a following e or b is not taken into the hex escape.
  const std::vector<Case> cases = {
      {"My Project (2024)", "my-project-2024"},
      {"shop", "shop"},
      {"2024-app", "stack-2024-app"},
      {"--Hello__World--", "hello-world"},
      {"!!!", "stack"},
      {"", "stack"},
      {"/", "stack"},
      {"caf\xc3\xa9 cr\xc3\xa8me", "caf-cr-me"},  // non-ASCII letters count as separators
      {"\xe2\x84\xaa" "elvin", "kelvin"},              // the Kelvin sign lower-cases to k
      {"bad\xff" "byte", "bad-byte"},
      {std::string(40, 'a'), std::string(32, 'a')},
      // The 32nd character is a hyphen and goes with the cut.
      {std::string(31, 'a') + "-bcd", std::string(31, 'a')},
      // Prefixing may push the slug over 32 bytes; the cut then applies again.
      {"1" + std::string(40, 'x'), "stack-1" + std::string(25, 'x')},
      {"9", "stack-9"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

TEST(Slugify, ResultAlwaysMatchesTheSlugPattern) {
  // Names that are empty, all hyphens, all digits or end in a hyphen are the ones most likely to
  // break the pattern that validateSlug enforces on slugs from elsewhere.
  for (std::string name : {"", "-", "123", "A", "\xc3\x84pfel", "x y z", "stack-", "a--b"}) {
    std::string slug = slugify(name);
    EXPECT_TRUE(validateSlug(slug).has_value()) << name << " -> " << slug;
  }
}

TEST(Templates, ManifestLoadsWithoutIssues) {
  // The slugs include a single letter and one of 32 bytes, the length at which slugify cuts.
  for (std::string slug : {std::string("my-project-2024"), std::string("a"), "s" + std::string(31, '9')}) {
    std::string text = manifestFor(slug);
    // A leftover "{{" would mean that a placeholder was not filled in.
    EXPECT_EQ(text.find("{{"), std::string::npos);
    auto doc = manifest::LoadBytes(text, "velmora.yaml", "");
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    EXPECT_EQ(doc->stack, slug);
  }
}

TEST(Templates, ManifestLineCount) {
  std::string text(manifestTemplate());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
  EXPECT_TRUE(text.ends_with("      - builtin: true\n"));
}

// getline drops the line ends, and a final newline adds no extra entry: "a\n\nb\n" gives three
// lines, the middle one empty. The blank-line check further down relies on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A missing key is recorded as a failure and a shared null is returned, so the reference is valid
// either way. A found value lives inside `v`, which therefore has to outlive the result; the tests
// keep the whole document in a local for that reason.
const Json& at(const Json& v, const std::string& key) {
  static const Json missing;
  const Json* found = v.find(key);
  EXPECT_NE(found, nullptr) << key;
  return found ? *found : missing;
}

TEST(Templates, WorkflowIsYamlWithTheSteps) {
  for (CiSystem ci : {CiSystem::github, CiSystem::gitea}) {
    std::string text = workflowTemplate(ci);
    // The search names the one placeholder because a bare "{{" also occurs in the workflow's own
    // `${{ ... }}` expressions.
    EXPECT_EQ(text.find("{{VERSION}}"), std::string::npos);
    auto decoded = manifest::decodeManifestYAML(text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    Json wf(*decoded);

    EXPECT_EQ(at(wf, "name"), Json("Velmora deploy"));
    // The key must arrive as the text "on". A decoder that took a bare `on` for a boolean, as YAML
    // 1.1 does, would fail here.
    const Json& on = at(wf, "on");
    EXPECT_EQ(at(at(on, "push"), "branches"), Json(support::Array{Json("main")}));
    EXPECT_EQ(at(at(on, "pull_request"), "branches"), Json(support::Array{Json("main")}));
    // The trigger is a key without a value. Since `at` reports an absent key itself, a null here
    // means present and empty.
    EXPECT_TRUE(at(on, "workflow_dispatch").isNull());
    // With cancel-in-progress off, a newer run for the same ref waits instead of stopping a
    // deployment halfway.
    EXPECT_EQ(at(wf, "concurrency"),
              Json(Object{{"group", Json("velmora-${{ github.ref }}")}, {"cancel-in-progress", Json(false)}}));

    const Json& job = at(at(wf, "jobs"), "deploy");
    EXPECT_EQ(at(job, "runs-on"), Json("ubuntu-latest"));
    const auto& steps = at(job, "steps").asArray();
    // This has to stop the test on failure, because the steps are indexed up to 5 below.
    ASSERT_EQ(steps.size(), 6u);
    EXPECT_EQ(steps[0], Json(Object{{"uses", Json("actions/checkout@v4")}}));
    EXPECT_EQ(steps[1], Json(Object{{"uses", Json("actions/setup-node@v4")},
                                    {"with", Json(Object{{"node-version", Json("20")}})}}));
    EXPECT_EQ(steps[2], Json(Object{{"name", Json("Build Workers")}, {"run", Json("npm ci\nnpm run build\n")}}));
    EXPECT_EQ(at(steps[3], "name"), Json("Install vmr"));
    const Json tokenEnv(Object{{"VELMORA_TOKEN", Json("${{ secrets.VELMORA_TOKEN }}")}});
    // The conditions of Plan and Deploy are opposites, so one event runs exactly one of them: a
    // pull request only plans, while a push or a manual start deploys.
    EXPECT_EQ(steps[4], Json(Object{{"name", Json("Plan")},
                                    {"if", Json("github.event_name == 'pull_request'")},
                                    {"run", Json("vmr plan --env production")},
                                    {"env", tokenEnv}}));
    EXPECT_EQ(steps[5], Json(Object{{"name", Json("Deploy")},
                                    {"if", Json("github.event_name != 'pull_request'")},
                                    {"run", Json("vmr deploy --wait")},
                                    {"env", tokenEnv}}));

    const std::string v(support::programVersion);
    auto install = lines(at(steps[3], "run").asString());
    // The positions in this script matter beyond this test:
    // InstallStepRefusesABinaryThatDoesNotMatch takes entries 3 and 4 as the checksum check.
    // Moving lines in the template means updating both tests.
    ASSERT_EQ(install.size(), 7u);
    EXPECT_EQ(install[0], "base=\"" + std::string(support::releaseOrigin) + "/downloads/vmr/" + v + "\"");
    EXPECT_EQ(install[6], "sudo mv vmr /usr/local/bin/vmr");

    // The blank lines stand between the blocks, and nowhere else.
    auto all = lines(text);
    ASSERT_EQ(all.size(), 49u);
    std::vector<int> blanks;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].empty()) blanks.push_back(static_cast<int>(i + 1));
    EXPECT_EQ(blanks, (std::vector<int>{2, 9, 13, 19, 28, 38, 44}));
    EXPECT_EQ(all[19], "      # Adjust the next two steps to match how this repository builds its Workers.");
  }
}

// The checksum lines of the install step, run by a real shell over a real checksum list: a
// matching binary passes, a tampered one and a list without its line stop the step.
TEST(Templates, InstallStepRefusesABinaryThatDoesNotMatch) {
  auto decoded = manifest::decodeManifestYAML(workflowTemplate(CiSystem::github));
  ASSERT_TRUE(decoded.has_value());
  const Json wf(*decoded);
  const auto& steps = at(at(at(wf, "jobs"), "deploy"), "steps").asArray();
  auto install = lines(at(steps[3], "run").asString());
  ASSERT_EQ(install.size(), 7u);
  // With `set -e` a failure in the first of the two lines ends the script; without it, the exit
  // code of the second could hide that.
  const std::string check = "set -e\n" + install[3] + "\n" + install[4] + "\n";
  const std::string v(support::programVersion);

  struct Case {
    std::string name, binary, sums;
    bool ok;
  };
  testutil::TempDir probe;
  testutil::writeFile(probe / "vmr", "binary\n");
  testutil::ProcessOptions inProbe;
  inProbe.cwd = probe.str();
  // The expected hash comes from the sha256sum tool, not from the program's own code. `tr` removes
  // the line end so that the hash can be joined with a file name, and the size check catches a
  // missing tool.
  std::string real =
      testutil::runProcess({"/bin/sh", "-c", "sha256sum vmr | cut -d ' ' -f 1 | tr -d '\\n'"}, inProbe).out;
  ASSERT_EQ(real.size(), 64u);

  // The file name has to match as a whole. In the first case a line for a similar name precedes
  // the right one; in the third the only line is for a name that merely begins with the wanted
  // one, and the hash being correct must not help. An empty list has to fail, not pass for lack of
  // anything to check.
  const std::vector<Case> cases = {
      {"matching", "binary\n", real + "  vmr_" + v + "_linux_arm64-other\n" + real + "  vmr_" + v + "_linux_amd64\n", true},
      {"tampered", "evil\n", real + "  vmr_" + v + "_linux_amd64\n", false},
      {"other file's line only", "binary\n", real + "  vmr_" + v + "_linux_amd64.sig\n", false},
      {"empty list", "binary\n", "", false},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one case's files from reaching the next.
    testutil::TempDir dir;
    testutil::writeFile(dir / "vmr", c.binary);
    testutil::writeFile(dir / "SHA256SUMS", c.sums);
    testutil::ProcessOptions opts;
    opts.cwd = dir.str();
    auto r = testutil::runProcess({"/bin/bash", "-c", check}, opts);
    EXPECT_EQ(r.exitCode == 0, c.ok) << c.name << "\n" << r.out << r.err;
  }
}

// The whole command in-process over a real directory; what it writes loads as a manifest.
TEST(Init, WrittenManifestLoads) {
  testutil::TempDir tmp;
  // The folder does not exist yet, so the command has to create it. Its name also supplies the
  // stack, which is why the manifest is expected to say my-project-2024.
  const std::string dir = (tmp / "My Project (2024)").string();
  support::Context ctx;
  StringReader in;
  StringWriter out, err;
  std::vector<std::string> args = {"init", "--dir", dir};
  ASSERT_EQ(cli::Run(ctx, args, in, out, err), 0) << err.str();
  auto doc = manifest::Load(dir + "/velmora.yaml");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->stack, "my-project-2024");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/.github/workflows/velmora-deploy.yml"));
}

}  // namespace
}  // namespace cli
