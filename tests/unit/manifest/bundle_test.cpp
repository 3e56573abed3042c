// Worker code files on a real file system: links, limits, UTF-8, digests and the code hash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "manifest/bundle.h"
#include "manifest/manifest.h"
#include "support/sha256.h"
#include "support/test_util.h"

namespace fs = std::filesystem;

namespace {

using manifest::CodeDigests;
using manifest::Error;
using manifest::Issue;
using manifest::WorkerBundles;
using manifest::WorkerCode;
using support::Object;

// A normalised document whose workers have the given main paths (written as is, so paths the
// pipeline would refuse can be tried too), plus one database.
manifest::Document docWith(const std::map<std::string, std::string>& mains) {
  Object resources{{"db", Object{{"kind", "database"}}}};
  // emplace keeps an entry that is already there, so a worker named "db" would be ignored in
  // favour of the database resource.
  for (const auto& [name, main] : mains) resources.emplace(name, Object{{"kind", "worker"}, {"main", main}});
  manifest::Document doc;
  // Only the normalised form is filled in. The root is not set here, so tests hand it to the
  // bundle functions as a separate argument.
  doc.normalized = Object{{"version", 1}, {"stack", "web"}, {"resources", resources}};
  return doc;
}

// The error for a single bad worker carries its code, path and message twice: once at the top
// level and once in its one nested issue. For worker "api" the path becomes "resources.api.main".
Error mainError(const std::string& code, const std::string& worker, const std::string& message) {
  const std::string path = "resources." + worker + ".main";
  return Error{code, path, message, {Issue{code, path, message}}};
}

// gtest builds a new fixture object for each TEST_F, so each test starts with its own directory
// and the links, pipes and locked files of one test cannot reach another.
class Repo : public ::testing::Test {
 protected:
  // Parent directories come first because opening a file for writing does not create them. Calling
  // this twice for the same directory is fine, since create_directories accepts one that exists.
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories((dir_ / rel).parent_path());
    testutil::writeFile(dir_ / rel, content);
  }
  std::string root() const { return dir_.str(); }

  // The EXPECT does not stop the test, so an unexpected success must not reach r.error(). An empty
  // Error is returned instead, and the caller's comparison then fails as well.
  Error bundleError(const std::map<std::string, std::string>& mains) {
    const auto doc = docWith(mains);
    auto r = WorkerBundles(&doc, root());
    EXPECT_FALSE(r);
    return r ? Error{} : r.error();
  }

  testutil::TempDir dir_;
};

TEST_F(Repo, ReadsEveryWorkersCode) {
  write("src/api.js", "export default 1;\n");
  // The three escaped bytes are one UTF-8 character, U+2709, so this file also shows that
  // multi-byte text passes through byte for byte.
  write("mailer.js", "// mail \xe2\x9c\x89\n");
  // Loaded through the real pipeline, which strips the leading "./".
  auto doc = manifest::LoadBytes(
      "version: 1\nstack: web\nenvironments: {production: {}}\nresources:\n"
      "  api: {kind: worker, main: ./src/api.js}\n  mailer: {kind: worker, main: mailer.js}\n"
      "  db: {kind: database}\n",
      (dir_ / "velmora.yaml").string(), "");
  ASSERT_TRUE(doc) << doc.error().text();
  // The document is passed by pointer, and dereferencing the result is valid only because the
  // ASSERT above has ended the test on a load error.
  auto bundles = WorkerBundles(&*doc, doc->root);
  ASSERT_TRUE(bundles) << bundles.error().text();
  // The "db" resource leaves no entry, because only resources of kind worker have code to read.
  EXPECT_EQ(*bundles, (WorkerCode{{"api", "export default 1;\n"}, {"mailer", "// mail \xe2\x9c\x89\n"}}));
  // Digests come back in the same map type as the code, with the hex SHA-256 in place of the text.
  EXPECT_EQ(CodeDigests(&*doc, doc->root),
            (WorkerCode{{"api", support::sha256Hex("export default 1;\n")},
                        {"mailer", support::sha256Hex("// mail \xe2\x9c\x89\n")}}));
  // The code hash is taken over one line per worker in name order, each made of the name, a colon,
  // the hex digest of its code and a newline. Changing the separator, the order or the last
  // newline would change the hash of unchanged code.
  EXPECT_EQ(manifest::WorkerCodeHash(*bundles),
            support::sha256Hex("api:" + support::sha256Hex("export default 1;\n") + "\nmailer:" +
                               support::sha256Hex("// mail \xe2\x9c\x89\n") + "\n"));
}

TEST_F(Repo, NoWorkersOrNoDocumentGiveEmptyMaps) {
  const auto doc = docWith({});
  EXPECT_TRUE(WorkerBundles(&doc, root())->empty());
  EXPECT_TRUE(CodeDigests(&doc, root()).empty());
  // A null document counts as one without workers, not as an error.
  EXPECT_TRUE(WorkerBundles(nullptr, root())->empty());
  EXPECT_TRUE(CodeDigests(nullptr, root()).empty());
  EXPECT_EQ(manifest::WorkerCodeHash({}), support::sha256Hex(""));
}

TEST_F(Repo, NoPieceOfThePathMayBeALink) {
  write("real/app.js", "x");
  write("real/target.js", "x");
  fs::create_directory_symlink(dir_ / "real", dir_ / "src");
  fs::create_symlink(dir_ / "real" / "target.js", dir_ / "real" / "linked.js");
  // The first path has its link in a directory and ends in a regular file; the second has it in
  // the last piece. Both targets exist inside the repository, so the link alone is the reason for
  // refusal.
  for (const char* main : {"src/app.js", "real/linked.js"}) {
    EXPECT_EQ(bundleError({{"api", main}}),
              mainError("manifest_invalid", "api", "Worker 'api' must not be a symlink."));
    const auto doc = docWith({{"api", main}});
    // CodeDigests reports no error: a worker whose file is refused is just left out of the map.
    EXPECT_TRUE(CodeDigests(&doc, root()).empty());
  }
  // A dangling link is a link too, not a missing file.
  fs::create_symlink(dir_ / "nowhere.js", dir_ / "dangling.js");
  EXPECT_EQ(bundleError({{"api", "dangling.js"}}).message, "Worker 'api' must not be a symlink.");
}

TEST_F(Repo, RootReachedThroughALinkWorks) {
  write("repo/src/app.js", "code");
  testutil::TempDir other;
  fs::create_directory_symlink(dir_ / "repo", other / "link");
  const auto doc = docWith({{"api", "src/app.js"}});
  // The ban on links covers the pieces below the root, not the root itself, so a repository opened
  // through a link still loads.
  auto bundles = WorkerBundles(&doc, (other / "link").string());
  ASSERT_TRUE(bundles) << bundles.error().text();
  EXPECT_EQ(bundles->at("api"), "code");
  // bundleBase gives the resolved directory. The expected side goes through fs::canonical too, as
  // the temporary directory may itself lie below a link.
  EXPECT_EQ(manifest::bundleBase((other / "link").string()), fs::canonical(dir_ / "repo").string());
}

TEST_F(Repo, MissingFilesAndNonFiles) {
  write("src/app.js", "x");
  // A plain blocking open of a FIFO for reading waits until a writer appears, so this test would
  // hang if the file were opened that way before its type is known.
  ASSERT_EQ(mkfifo((dir_ / "pipe.js").c_str(), 0600), 0);
  EXPECT_EQ(bundleError({{"api", "src/none.js"}}),
            mainError("manifest_invalid", "api", "Worker file 'src/none.js' does not exist."));
  // Here a regular file stands where a directory is needed. The system reports that differently
  // from a missing name (ENOTDIR, not ENOENT), yet the message must be the same.
  EXPECT_EQ(bundleError({{"api", "src/app.js/x.js"}}),
            mainError("manifest_invalid", "api", "Worker file 'src/app.js/x.js' does not exist."));
  EXPECT_EQ(bundleError({{"api", "src"}}),
            mainError("manifest_invalid", "api", "Worker file 'src' is not a file."));
  EXPECT_EQ(bundleError({{"api", "pipe.js"}}),
            mainError("manifest_invalid", "api", "Worker file 'pipe.js' is not a file."));
  // A main path that does not normalise keeps its own code and message.
  EXPECT_EQ(bundleError({{"api", "../outside.js"}}),
            mainError("manifest_invalid", "api", "main must stay inside the repository."));
  EXPECT_EQ(bundleError({{"api", "/etc/passwd"}}),
            mainError("manifest_invalid", "api", "main must be relative to the manifest."));
  // One bad worker does not stop the others: "api" names a directory and is skipped, while "web"
  // still gets its digest.
  const auto doc = docWith({{"api", "src"}, {"web", "src/app.js"}});
  EXPECT_EQ(CodeDigests(&doc, root()), (WorkerCode{{"web", support::sha256Hex("x")}}));
}

TEST_F(Repo, FirstFailingWorkerInNameOrderWins) {
  write("ok.js", "x");
  // Worker "0" is read without trouble, then "a" fails, so the error names "a" and the missing
  // file of "b" is not mentioned.
  EXPECT_EQ(bundleError({{"b", "missing-b.js"}, {"a", "missing-a.js"}, {"0", "ok.js"}}).path,
            "resources.a.main");
}

TEST_F(Repo, PerFileLimitIsOneMebibyte) {
  // The limit is inclusive: a file of exactly kMaxWorkerBytes passes and one byte more fails.
  write("exact.js", std::string(manifest::kMaxWorkerBytes, 'a'));
  write("over.js", std::string(manifest::kMaxWorkerBytes + 1, 'a'));
  const auto exact = docWith({{"api", "exact.js"}});
  auto ok = WorkerBundles(&exact, root());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("api").size(), manifest::kMaxWorkerBytes);
  EXPECT_EQ(bundleError({{"api", "over.js"}}),
            mainError("size_limit", "api", "Worker 'api' is larger than 1 MiB."));
  // The size limit holds for digests too, but there it drops only the large file: "a" stays and
  // "b" is left out.
  const auto both = docWith({{"a", "exact.js"}, {"b", "over.js"}});
  EXPECT_EQ(CodeDigests(&both, root()).size(), 1u);
  EXPECT_TRUE(CodeDigests(&both, root()).contains("a"));
}

TEST_F(Repo, TotalLimitIsTenMebibytes) {
  std::map<std::string, std::string> mains;
  for (int i = 0; i < 11; ++i) {
    const std::string name = "w" + std::to_string(i + 10);  // w10..w20 sort as written
    // Each file sits exactly at the per-file limit, so none can fail alone and only the sum can be
    // refused.
    write(name + ".js", std::string(manifest::kMaxWorkerBytes, 'a'));
    mains[name] = name + ".js";
  }
  auto ten = mains;
  ten.erase("w20");
  const auto tenDoc = docWith(ten);
  auto ok = WorkerBundles(&tenDoc, root());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 10u);
  // Ten files make exactly 10 MiB and pass; the eleventh takes the sum to 11 MiB. The error has no
  // path and no issues, because no single worker is at fault.
  EXPECT_EQ(bundleError(mains), (Error{"size_limit", "", "Worker code is larger than 10 MiB in total.", {}}));
}

TEST_F(Repo, CodeMustBeUtf8ButStillGetsADigest) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  write("bad.js", "ok \xff\xfe");
  EXPECT_EQ(bundleError({{"api", "bad.js"}}),
            mainError("manifest_invalid", "api", "Worker 'api' must be UTF-8 text."));
  const auto doc = docWith({{"api", "bad.js"}});
  // The digest is taken over the raw bytes, so it needs no valid text.
  EXPECT_EQ(CodeDigests(&doc, root()), (WorkerCode{{"api", support::sha256Hex("ok \xff\xfe")}}));
}

TEST_F(Repo, UnreadableFile) {
  write("locked.js", "x");
  fs::permissions(dir_ / "locked.js", fs::perms::none);
  // Root can read a file whatever its mode, so the failure cannot be produced there and the test
  // is skipped.
  if (access((dir_ / "locked.js").c_str(), R_OK) == 0) GTEST_SKIP() << "running as root";
  EXPECT_EQ(bundleError({{"api", "locked.js"}}),
            mainError("manifest_invalid", "api", "Could not read Worker file 'locked.js'."));
  const auto doc = docWith({{"api", "locked.js"}});
  EXPECT_TRUE(CodeDigests(&doc, root()).empty());
}

TEST(WorkerFile, StaysInsideTheBase) {
  testutil::TempDir dir;
  testutil::writeFile(dir / "a.js", "x");
  auto found = manifest::workerFile(dir.str(), "a.js", "api");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, dir.str() + "/a.js");
  EXPECT_EQ(found->info.st_size, 1);
  // Only a path that climbs out of the base can fail this way; normalised paths never do.
  fs::create_directory(dir / "sub");
  // The file ../a.js does exist, which shows that the refusal comes from leaving the base and not
  // from a missing file.
  auto outside = manifest::workerFile(dir.str() + "/sub", "../a.js", "api");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), mainError("manifest_invalid", "api",
                                       "Worker file '../a.js' must stay inside the repository."));
}

TEST(WorkerCodeHash, DependsOnNamesAndCodeNotOnReadingOrder) {
  WorkerCode a;
  a.emplace("web", "1");
  a.emplace("api", "2");
  WorkerCode b;
  b.emplace("api", "2");
  b.emplace("web", "1");
  EXPECT_EQ(manifest::WorkerCodeHash(a), manifest::WorkerCodeHash(b));
  // The code is the same as in a and only the name "web" has become "www", so the names must take
  // part in the hash.
  WorkerCode renamed{{"api", "2"}, {"www", "1"}};
  EXPECT_NE(manifest::WorkerCodeHash(a), manifest::WorkerCodeHash(renamed));
  const std::string h = manifest::WorkerCodeHash(a);
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(h.size(), 64u);
}

}  // namespace
