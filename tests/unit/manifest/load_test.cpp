// Loading manifests from files and bytes: size cap, UTF-8, read errors, the repository root,
// home expansion, and PeekStack.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "manifest/manifest.h"
#include "manifest/load.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace {

using manifest::kMaxManifestBytes;
using manifest::Load;
using manifest::LoadBytes;
using manifest::PeekStack;

const std::string kMinimal =
    "version: 1\nstack: web\nenvironments:\n  production:\n    branch: main\nresources: {}\n";

// kMinimal padded with a comment to exactly `size` bytes.
std::string manifestOfSize(std::size_t size) {
  // The padding is what remains after the "#" and the final newline, so the total is exactly size.
  // It must be at least kMinimal.size() + 2, or the unsigned subtraction wraps around.
  std::string s = kMinimal + "#";
  s.append(size - s.size() - 1, 'x');
  return s + "\n";
}

// Resolves links in the expected path, since a document's root is resolved too and the temp
// directory may itself be reached through a link. The path must exist, or canonical throws.
std::string realDir(const fs::path& p) { return fs::canonical(p).string(); }

// Sets HOME for the life of the object.
class HomeOverride {
 public:
  explicit HomeOverride(const std::string& home) {
    // The old value is copied before setenv, which may invalidate the pointer from getenv. HOME
    // belongs to the whole process, so objects of this class must not overlap on different
    // threads.
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeOverride() {
    // An unset HOME is removed again instead of being left as an empty string, which is why the
    // old value is optional.
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

// A valid manifest of close to `target` bytes with 50 resources (ten of each kind, workers with
// env entries and bindings), filled up with long environment variables.
std::string largeManifest(std::size_t target) {
  std::string s = "version: 1\nstack: big\nresources:\n";
  for (int i = 0; i < 10; ++i) {
    const auto n = std::to_string(i);
    s += "  db" + n + ": {kind: database, name: Database " + n + "}\n";
    s += "  kv" + n + ": {kind: kv}\n";
    s += "  q" + n + ": {kind: queue, max_attempts: 3, payload_tier: standard}\n";
    s += "  b" + n + ": {kind: bucket, billing_mode: plan, quota_gb: 5, depends_on: [db" + n + "]}\n";
    s += "  w" + n + ":\n    kind: worker\n    main: src/w" + n + ".js\n    memory_mb: 256\n"
         "    env:\n      API_URL: {variable: API_URL}\n      TOKEN: {secret: TOKEN}\n"
         "    bindings:\n      DB: {database: db" + n + ", scope: write}\n      CACHE: {kv: kv" + n + "}\n"
         "    triggers:\n      - schedule: \"*/5 * * * *\"\n"
         "    depends_on: [db" + n + ", kv" + n + "]\n";
  }
  s += "environments:\n  production:\n    branch: main\n    variables:\n      API_URL: https://x\n";
  // Each filler line is a little over 4000 bytes and is added while 4200 are still free, so the
  // text cannot pass target and ends less than 4200 bytes below it. The lines continue the
  // variables map opened just above, so that map has to stay last.
  for (int i = 0; s.size() + 4200 < target; ++i)
    s += "      V" + std::to_string(i) + ": " + std::string(4000, 'v') + "\n";
  return s;
}

TEST(Load, LargestManifestWithFiftyResourcesLoads) {
  const std::string big = largeManifest(kMaxManifestBytes);
  // Shows that the manifest really is near the limit. Without this, a change to the generator
  // could turn the test into one of a small file.
  ASSERT_GT(big.size(), kMaxManifestBytes - 8192);
  ASSERT_LE(big.size(), kMaxManifestBytes);
  auto doc = LoadBytes(big, "velmora.yaml", "");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->normalized.at("resources").asObject().size(), 50u);
}

TEST(Load, ReadsAFileIntoADocument) {
  testutil::TempDir dir;
  const auto file = dir / "velmora.yaml";
  testutil::writeFile(file, "# comment\nstack: web\nversion: 1\nenvironments:\n  production: {}\n"
                            "resources:\n  db: {kind: database}\n");
  auto doc = Load(file.string());
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack, "web");
  EXPECT_EQ(doc->path, file.string());
  EXPECT_EQ(doc->root, realDir(dir.path()));
  // raw keeps the manifest as written, with production still empty, while the default branch shows
  // up in normalized. Canonical JSON sorts the keys, so the order in the file does not matter.
  EXPECT_EQ(*manifest::CanonicalJSON(doc->raw),
            R"({"environments":{"production":{}},"resources":{"db":{"kind":"database"}},"stack":"web","version":1})");
  EXPECT_EQ(doc->normalized.at("environments").find("production")->find("branch")->asString(), "main");
}

TEST(Load, SizeCapIsExactAndAppliesToFilesAndBytes) {
  testutil::TempDir dir;
  // One file of exactly 256 * 1024 = 262144 bytes and one a single byte longer, which pins the
  // limit as inclusive.
  const std::string exact = manifestOfSize(kMaxManifestBytes);
  const std::string over = manifestOfSize(kMaxManifestBytes + 1);
  ASSERT_EQ(exact.size(), 262144u);
  testutil::writeFile(dir / "exact.yaml", exact);
  testutil::writeFile(dir / "over.yaml", over);
  EXPECT_TRUE(Load((dir / "exact.yaml").string()));
  EXPECT_TRUE(LoadBytes(exact, "x.yaml", ""));
  for (auto r : {Load((dir / "over.yaml").string()), LoadBytes(over, "x.yaml", "")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (manifest::Error{"size_limit", "", "The manifest is larger than 256 KiB.", {}}));
  }
  // The size comes first, before the UTF-8 check.
  auto r = LoadBytes(std::string(kMaxManifestBytes + 1, '\xff'), "x.yaml", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "size_limit");
}

TEST(Load, InvalidUtf8FailsBeforeDecoding) {
  // The first input also has an unclosed bracket, so getting the UTF-8 message shows which check
  // runs first. The others are an overlong form of a slash and an encoded surrogate, whose bytes
  // look like UTF-8 but are not valid.
  for (std::string content : {std::string("stack: [\xff"), std::string("a: \xc0\xaf\n"),
                              std::string("a: \xed\xa0\x80\n")}) {
    auto r = LoadBytes(content, "x.yaml", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (manifest::Error{"manifest_invalid", "", "The manifest must be UTF-8 text.", {}}));
  }
}

TEST(Load, DecodingErrorsComeBackUnchanged) {
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"", "The manifest must be a map."},
      {"- a\n", "The manifest must be a map."},
      {"a: 1\n---\nb: 2\n", "Invalid YAML: expected a single document in the stream."},
      {"when: 2024-01-01\n", "Quote dates and other non-text values in the manifest as strings."},
      {"a: 1\na: 2\n", "Invalid YAML: line 2: mapping key \"a\" already defined at line 1"},
  };
  for (const auto& c : cases) {
    auto r = LoadBytes(c.content, "x.yaml", "");
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), (manifest::Error{"manifest_invalid", "", c.message, {}})) << c.content;
  }
  // The pipeline's own errors follow.
  auto r = LoadBytes("version: 2\n", "x.yaml", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unsupported_manifest_version");
}

TEST(Load, ReadErrorsNameTheExpandedPath) {
  testutil::TempDir dir;
  HomeOverride home(dir.str());
  const auto readError = [](const std::string& p) {
    return manifest::Error{"manifest_invalid", "", "Could not read " + p + ".", {}};
  };
  auto missing = Load("~/missing.yaml");
  ASSERT_FALSE(missing);
  // The message names the file under HOME that was looked for, not the ~ form that was passed in.
  EXPECT_EQ(missing.error(), readError(dir.str() + "/missing.yaml"));

  auto directory = Load(dir.str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), readError(dir.str()));

  // A FIFO is refused without blocking on its open.
  const auto fifo = (dir / "fifo.yaml").string();
  // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = Load(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), readError(fifo));

  const auto locked = dir / "locked.yaml";
  testutil::writeFile(locked, kMinimal);
  fs::permissions(locked, fs::perms::none);
  if (access(locked.c_str(), R_OK) != 0) {  // root reads anything
    auto r = Load(locked.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), readError(locked.string()));
  }
}

TEST(Load, HomeRelativePathIsReadFromHomeAndKeptAsGiven) {
  testutil::TempDir dir;
  HomeOverride home(dir.str());
  testutil::writeFile(dir / "velmora.yaml", kMinimal);
  auto doc = Load("~/velmora.yaml");
  ASSERT_TRUE(doc) << doc.error().text();
  // path stays as the caller wrote it, while root comes from the expanded path.
  EXPECT_EQ(doc->path, "~/velmora.yaml");
  EXPECT_EQ(doc->root, realDir(dir.path()));
  EXPECT_EQ(PeekStack("~/velmora.yaml"), "web");
}

TEST(Load, RootFollowsALinkedManifestToItsDirectory) {
  testutil::TempDir dir;
  fs::create_directories(dir / "repo" / "config");
  fs::create_directories(dir / "elsewhere");
  testutil::writeFile(dir / "repo" / "config" / "real.yaml", kMinimal);
  fs::create_symlink(dir / "repo" / "config" / "real.yaml", dir / "elsewhere" / "velmora.yaml");
  // The temp directory itself reached through a link as well.
  fs::create_directory_symlink(dir.path(), dir / "alias");
  // The path goes through two links, the alias of the temp directory and the linked manifest. root
  // resolves both and ends in repo/config, where the real file is, while path keeps the text that
  // was passed.
  const std::string passed = (dir / "alias" / "elsewhere" / "velmora.yaml").string();
  auto doc = Load(passed);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->path, passed);
  EXPECT_EQ(doc->root, realDir(dir / "repo" / "config"));
}

TEST(Load, LoadBytesRootComesFromTheProposedRootOrThePath) {
  testutil::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // A proposed root wins over the directory of the path, and links in it are resolved.
  auto proposed = LoadBytes(kMinimal, "ignored/velmora.yaml", (dir / "link").string());
  ASSERT_TRUE(proposed);
  EXPECT_EQ(proposed->root, realDir(dir / "real"));
  // No file of this name exists in the directory: the bytes are already given, so the path just
  // supplies the directory to resolve.
  auto fromPath = LoadBytes(kMinimal, (dir / "link" / "velmora.yaml").string(), "");
  ASSERT_TRUE(fromPath);
  EXPECT_EQ(fromPath->root, realDir(dir / "real"));
  auto none = LoadBytes(kMinimal, "", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->root, "");
  EXPECT_EQ(none->path, "");
}

TEST(Load, ResolveRoot) {
  testutil::TempDir dir;
  EXPECT_EQ(manifest::resolveRoot("", ""), "");
  // A bare file name has no directory part, so the current directory is used.
  EXPECT_EQ(manifest::resolveRoot("velmora.yaml", ""), fs::canonical(fs::current_path()).string());
  // A directory that does not exist stays absolute and cleaned.
  EXPECT_EQ(manifest::resolveRoot("x", (dir / "no" / ".." / "such").string()), dir.str() + "/such");
  EXPECT_EQ(manifest::resolveRoot((dir / "sub" / "f.yaml").string(), ""), dir.str() + "/sub");
}

TEST(Load, ExpandHome) {
  // This directory need not exist, because the expansion works on the text alone.
  HomeOverride home("/home/someone");
  EXPECT_EQ(manifest::expandHome("~"), "/home/someone");
  EXPECT_EQ(manifest::expandHome("~/"), "/home/someone");
  // An expanded path is also cleaned: the double slash goes, and b/.. cancels out. A path that is
  // not expanded comes back untouched, as the last case shows with its ./ and double slash.
  EXPECT_EQ(manifest::expandHome("~/a//b/../velmora.yaml"), "/home/someone/a/velmora.yaml");
  EXPECT_EQ(manifest::expandHome("~other/x"), "~other/x");
  EXPECT_EQ(manifest::expandHome("~\\x"), "~\\x");
  EXPECT_EQ(manifest::expandHome("a/~/x"), "a/~/x");
  EXPECT_EQ(manifest::expandHome("./x//y"), "./x//y");
}

TEST(Load, PeekStack) {
  testutil::TempDir dir;
  struct Case {
    std::string content;
    std::string stack;
  };
  // The value is returned as written, without trimming or checking it as a name, and an unquoted
  // date elsewhere does no harm. Everything that cannot be read gives an empty string: a stack
  // that is not text, a second document, a key that is not text, bad UTF-8, or one byte over the
  // size limit.
  const Case cases[] = {
      {"stack: web\n", "web"},
      {"stack: ' Not A Slug '\n", " Not A Slug "},
      {"stack: shop\nwhen: 2024-01-01\nextra: [unvalidated]\n", "shop"},
      {"stack: 12\n", ""},
      {"stack: [a]\n", ""},
      {"- stack\n", ""},
      {"", ""},
      {"stack: web\n---\nstack: api\n", ""},
      {"stack: [\n", ""},
      {"stack: web\n1: x\n", ""},
      {"stack: web\nx: \xff\n", ""},
      {manifestOfSize(kMaxManifestBytes), "web"},
      {manifestOfSize(kMaxManifestBytes + 1), ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto file = dir / ("m" + std::to_string(i++) + ".yaml");
    testutil::writeFile(file, c.content);
    // The content is cut to 40 bytes in the failure message because two of the rows are around 256
    // KiB long.
    EXPECT_EQ(PeekStack(file.string()), c.stack) << c.content.substr(0, 40);
  }
  // A missing file and a directory give the same empty result, so a caller cannot tell them from a
  // manifest without a stack.
  EXPECT_EQ(PeekStack((dir / "missing.yaml").string()), "");
  EXPECT_EQ(PeekStack(dir.str()), "");
}

}  // namespace
