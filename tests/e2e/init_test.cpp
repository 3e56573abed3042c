// `vmr init` run as the real binary in real directories: what it writes, what it refuses, and
// that nothing already there is ever replaced or followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/json_member.h"
#include "support/json.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

// Compared with the whole of standard error, so the wording, the final full stop and the newline
// all have to match what vmr prints.
constexpr const char* kSlugMessage =
    "error: Set a stack slug that starts with a lowercase letter and uses lowercase letters, "
    "numbers, and hyphens.\n";

// Starts with a blank line because vmr prints this block straight after its "Created ..." lines,
// so a test appends it to those lines and compares all of standard output at once. Only the first
// step varies with the provider.
std::string nextSteps(const std::string& provider) {
  return "\nNext steps:\n"
         "  1. Add VELMORA_TOKEN as a repository secret in " +
         provider +
         ".\n"
         "  2. Commit and push the new files.\n"
         "  3. Build your Workers, then run `vmr deploy --wait`.\n";
}

// GoogleTest builds a new fixture object for each test, so every test begins with empty home and
// work folders, while several runs inside one test see what the earlier ones left.
class Init : public ::testing::Test {
 protected:
  // `args` is taken by value so that the binary's path can be put in front. HOME points into a
  // temporary folder and both VELMORA_ variables are removed, so a developer's own settings cannot
  // change a result. Relative paths in `args` count from `cwd`.
  testutil::ProcessResult vmr(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), VMR_BINARY);
    testutil::ProcessOptions opts;
    opts.cwd = cwd;
    opts.env["HOME"] = home.str();
    opts.unsetEnv = {"VELMORA_TOKEN", "VELMORA_BASE_URL"};
    return testutil::runProcess(args, opts);
  }

  // Every path below `dir`, for checking that a refused run wrote nothing.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // Folders are listed as well as files, so even an empty folder left by a refused run shows up.
    // The iterator does not descend into linked folders by default.
    for (const auto& e : fs::recursive_directory_iterator(dir))
      out.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no fixed order; sorting lets two listings be compared directly.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Permission bits of `p` itself: lstat does not follow a link, and the mask drops the file type
  // but keeps the setuid, setgid and sticky bits, so an unexpected one fails the comparison.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Kept apart from `work`, so that anything written under HOME never appears in a listing of the
  // work folder.
  testutil::TempDir home{"vmr-home"};
  testutil::TempDir work{"vmr-init"};
};

TEST_F(Init, EmptyDirectoryNamedWithPunctuation) {
  // The name exercises the slug rules: "My Project (2024)" becomes "my-project-2024". Letters are
  // lowered, the space and bracket together give one hyphen, and the closing bracket leaves none
  // at the end.
  const fs::path dir = work / "My Project (2024)";
  fs::create_directory(dir);
  auto r = vmr({"init"}, dir.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Created velmora.yaml.\nCreated .github/workflows/velmora-deploy.yml.\n" + nextSteps("GitHub"));

  std::string manifest = testutil::readFile(dir / "velmora.yaml");
  EXPECT_TRUE(manifest.starts_with("# Velmora Dorazi manifest.\n")) << manifest;
  EXPECT_NE(manifest.find("\nstack: my-project-2024\n"), std::string::npos) << manifest;
  std::string workflow = testutil::readFile(dir / ".github/workflows/velmora-deploy.yml");
  EXPECT_TRUE(workflow.starts_with("name: Velmora deploy\n"));
  EXPECT_NE(workflow.find("/downloads/vmr/1.0.5\"\n"), std::string::npos);

  // Umask permitting, files are 0644 and folders 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The expected mode is worked out from the current umask, which child processes inherit: with
  // 022 it is 0644, with 077 it is 0600.
  EXPECT_EQ(mode(dir / "velmora.yaml"), 0644u & ~mask);
  EXPECT_EQ(mode(dir / ".github/workflows/velmora-deploy.yml"), 0644u & ~mask);
  EXPECT_EQ(mode(dir / ".github/workflows"), 0755u & ~mask);
  // The complete listing, so a stray temporary or backup file would fail the test too.
  EXPECT_EQ(tree(dir), (std::vector<std::string>{".github", ".github/workflows",
                                                  ".github/workflows/velmora-deploy.yml", "velmora.yaml"}));
}

TEST_F(Init, CiSystemSwitches) {
  struct Case {
    std::vector<std::string> flags;
    std::string folder, provider;
  };
  // No flag means GitHub, and Gitea wins when both flags are given.
  const std::vector<Case> cases = {
      {{}, ".github", "GitHub"},
      {{"--github"}, ".github", "GitHub"},
      {{"--gitea"}, ".gitea", "Gitea"},
      {{"--github", "--gitea"}, ".gitea", "Gitea"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs its own folder, app0 to app3, since a second init in the same one would be
    // refused because of the manifest. The folder is not made here; init has to create it.
    const fs::path dir = work / ("app" + std::to_string(n++));
    std::vector<std::string> args = {"init", "--dir", dir.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = vmr(args, work.str());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string w = (dir / c.folder / "workflows/velmora-deploy.yml").string();
    // With an absolute --dir the reported paths are absolute too, unlike the bare names printed
    // when init runs inside the folder.
    EXPECT_EQ(r.out, "Created " + (dir / "velmora.yaml").string() + ".\nCreated " + w + ".\n" +
                         nextSteps(c.provider));
    EXPECT_TRUE(fs::is_regular_file(w));
    EXPECT_FALSE(fs::exists(dir / (c.folder == ".gitea" ? ".github" : ".gitea")));
  }
}

TEST_F(Init, JsonOutputOnly) {
  // A slug must start with a letter, so a folder name starting with a digit gets a prefix:
  // "2024-app" becomes "stack-2024-app".
  const fs::path dir = work / "2024-app";
  fs::create_directory(dir);
  auto r = vmr({"init", "--json", "--gitea"}, dir.string());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Comparing the entire output also proves that the "Created" lines and next steps are absent,
  // which would break a program parsing it.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"manifest\": \"velmora.yaml\",\n"
            "  \"secret\": \"VELMORA_TOKEN\",\n"
            "  \"stack\": \"stack-2024-app\",\n"
            "  \"workflow\": \".gitea/workflows/velmora-deploy.yml\",\n"
            "  \"workflow_written\": true\n"
            "}\n");
}

TEST_F(Init, StackOption) {
  // Trimmed, not lower-cased and not slugified.
  auto bad = vmr({"init", "--stack", "My-App"}, work.str());
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err, kSlugMessage);
  EXPECT_EQ(bad.out, "");
  // The slug is checked before anything is written, so a rejected one leaves no manifest or
  // workflow folder.
  EXPECT_TRUE(tree(work.path()).empty());

  auto good = vmr({"init", "--stack", " shop ", "-q"}, work.str());
  ASSERT_EQ(good.exitCode, 0) << good.err;
  EXPECT_TRUE(good.out.starts_with("Created velmora.yaml.\n")) << "quiet mode keeps the result";
  EXPECT_NE(testutil::readFile(work / "velmora.yaml").find("\nstack: shop\n"), std::string::npos);
}

TEST_F(Init, SecondRunWritesNothing) {
  ASSERT_EQ(vmr({"init"}, work.str()).exitCode, 0);
  const std::string manifest = testutil::readFile(work / "velmora.yaml");
  // Without the workflow, a refused run must not bring it back either.
  fs::remove_all(work / ".github");
  // Taken after the workflow folder is removed, so a refused run that recreated it would make the
  // listings differ.
  auto before = tree(work.path());

  // A different slug makes an overwrite visible, because the manifest's content would change.
  auto r = vmr({"init", "--stack", "other"}, work.str());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: velmora.yaml already exists; not overwriting it.\n");
  EXPECT_EQ(tree(work.path()), before);
  EXPECT_EQ(testutil::readFile(work / "velmora.yaml"), manifest);
}

TEST_F(Init, ExistingWorkflowIsLeftAlone) {
  const std::string w = ".github/workflows/velmora-deploy.yml";
  testutil::writeFile(work / w, "mine\n");

  auto text = vmr({"init"}, work.str());
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "warning: " + w + " already exists; left it unchanged.\n");
  EXPECT_EQ(text.out, "Created velmora.yaml.\n" + nextSteps("GitHub"));
  EXPECT_EQ(testutil::readFile(work / w), "mine\n");

  // The manifest has to go, or the second run would be refused before it reached the workflow.
  fs::remove(work / "velmora.yaml");
  auto json = vmr({"init", "--json"}, work.str());
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // The warning stays on standard error in JSON mode, so standard output still parses as one
  // document.
  EXPECT_EQ(json.err, "warning: " + w + " already exists; left it unchanged.\n");
  auto doc = support::parseJson(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  EXPECT_EQ(e2e::required(*doc, {"workflow_written"}), support::Json(false));
  EXPECT_EQ(testutil::readFile(work / w), "mine\n");
}

TEST_F(Init, LinksCountAsExisting) {
  const fs::path elsewhere = work / "elsewhere";
  fs::create_directory(elsewhere);
  const fs::path dir = work / "repo";
  fs::create_directory(dir);

  // A dangling link at the manifest path: refused, and nothing is created where it points.
  fs::create_symlink(elsewhere / "target.yaml", dir / "velmora.yaml");
  auto dangling = vmr({"init"}, dir.string());
  EXPECT_EQ(dangling.exitCode, 2);
  EXPECT_EQ(dangling.err, "error: velmora.yaml already exists; not overwriting it.\n");
  // Checks the target's own path, since a write through the link would have created the file
  // there.
  EXPECT_FALSE(fs::exists(elsewhere / "target.yaml"));
  EXPECT_FALSE(fs::exists(dir / ".github"));

  // A link to an existing file: refused, the file is unchanged.
  testutil::writeFile(elsewhere / "target.yaml", "keep\n");
  auto live = vmr({"init"}, dir.string());
  EXPECT_EQ(live.exitCode, 2);
  EXPECT_EQ(testutil::readFile(elsewhere / "target.yaml"), "keep\n");

  // A dangling link at the workflow path is left as it is, with the warning.
  fs::remove(dir / "velmora.yaml");
  fs::create_directories(dir / ".github/workflows");
  fs::create_symlink(elsewhere / "wf.yml", dir / ".github/workflows/velmora-deploy.yml");
  auto wf = vmr({"init"}, dir.string());
  ASSERT_EQ(wf.exitCode, 0) << wf.err;
  EXPECT_EQ(wf.err, "warning: .github/workflows/velmora-deploy.yml already exists; left it unchanged.\n");
  EXPECT_FALSE(fs::exists(elsewhere / "wf.yml"));
  // is_symlink looks at the link itself, so this fails if init replaced it with a regular file.
  EXPECT_TRUE(fs::is_symlink(dir / ".github/workflows/velmora-deploy.yml"));
}

TEST_F(Init, TargetDirectory) {
  // A file in the way.
  testutil::writeFile(work / "file", "x");
  auto notDir = vmr({"init", "--dir", "file"}, work.str());
  EXPECT_EQ(notDir.exitCode, 2);
  EXPECT_EQ(notDir.err, "error: file is not a directory.\n");

  // A missing nested directory is created, and its last element names the stack.
  auto nested = vmr({"init", "--dir", "a/b/Shop App", "--json"}, work.str());
  ASSERT_EQ(nested.exitCode, 0) << nested.err;
  auto doc = support::parseJson(nested.out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(e2e::required(*doc, {"stack"}), support::Json("shop-app"));
  // The path is reported relative, as --dir was given, with the space and capitals kept; only the
  // stack name is turned into a slug.
  EXPECT_EQ(e2e::required(*doc, {"manifest"}), support::Json("a/b/Shop App/velmora.yaml"));
  EXPECT_TRUE(fs::is_regular_file(work / "a/b/Shop App/velmora.yaml"));

  // "~" is the home directory.
  auto tilde = vmr({"init", "--dir", "~/proj"}, work.str());
  ASSERT_EQ(tilde.exitCode, 0) << tilde.err;
  // The fixture sets HOME to `home`, so that is where "~" must lead, not to a folder named "~"
  // under the work folder.
  EXPECT_TRUE(fs::is_regular_file(home / "proj/velmora.yaml"));
  EXPECT_NE(tilde.out.find("Created " + (home / "proj/velmora.yaml").string() + ".\n"), std::string::npos);

  // A directory that cannot be created.
  auto blocked = vmr({"init", "--dir", "file/sub"}, work.str());
  // "file" is still the regular file written above, so no folder can be made beneath it.
  EXPECT_EQ(blocked.exitCode, 2);
  EXPECT_EQ(blocked.err, "error: Could not create file/sub.\n");

  // A workflow folder that cannot be created leaves the manifest written.
  const fs::path repo = work / "repo";
  testutil::writeFile(repo / ".github", "not a folder");
  auto noFolder = vmr({"init"}, repo.string());
  EXPECT_EQ(noFolder.exitCode, 2);
  EXPECT_EQ(noFolder.err, "error: Could not create .github/workflows.\n");
  // The manifest is written before the workflow folder is attempted and is not rolled back, so
  // running init again here would be refused until it is removed.
  EXPECT_TRUE(fs::is_regular_file(repo / "velmora.yaml"));
}

}  // namespace
