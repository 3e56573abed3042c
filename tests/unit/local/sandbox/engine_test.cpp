// The engine's version and libraries, and the refusal of an engine that cannot run workers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "local/sandbox/engine.h"
#include "support/test_util.h"

namespace local::sandbox {
namespace {

// Exercises the step from raw text to a usable engine. Version text and a loader's listing are
// first parsed as plain strings, with no process started. Then openEngine is run on the real
// engine, where both results come back in one value, and on paths that must fail, where the error
// text is what counts. An engine is accepted by comparing its parsed version with kOldestEngine,
// so the ordering of Version is checked as well.
TEST(Engine, VersionsAsTheEnginePrintsThem) {
  struct Case {
    const char* text;
    std::optional<Version> version;
  };
  const Case cases[] = {
      {"v26.15.1\n", Version{26, 15, 1}},
      {"  v26.0.0\r\n", Version{26, 0, 0}},
      {"v27.1.0-nightly20270101abcdef", Version{27, 1, 0}},
      {"v18.20.4", Version{18, 20, 4}},
      {"26.15.1", std::nullopt},
      {"v26.15", std::nullopt},
      {"v26.15.1x", std::nullopt},
      {"", std::nullopt},
      {"node: bad option: --version", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVersion(c.text), c.version) << c.text;
  // The major number decides before the others, so 25.99.99 is still too old. The next line needs
  // a numeric comparison: as text, "9" would sort after "10".
  EXPECT_LT((Version{25, 99, 99}), kOldestEngine);
  EXPECT_LT((Version{26, 9, 0}), (Version{26, 10, 0}));
  EXPECT_FALSE(kPinnedEngine < kOldestEngine);
}

TEST(Engine, LibrariesFromTheLoadersListing) {
  const std::string listing =
      "\tlinux-vdso.so.1 (0x00007ffd5a7f2000)\n"
      "\tlibatomic.so.1 => /lib/x86_64-linux-gnu/libatomic.so.1 (0x00007f0e94446000)\n"
      "\tlibstdc++.so.6 => /lib/x86_64-linux-gnu/libstdc++.so.6 (0x00007f0e94000000)\n"
      "\tlibmissing.so.2 => not found\n"
      "\t/lib64/ld-linux-x86-64.so.2 (0x00007f0e94465000)\n";
  // A line counts only if it yields a path. The vdso and the "not found" entry have none and are
  // dropped, while the loader's own line has a path without an arrow and is kept. The order is
  // that of the listing.
  EXPECT_EQ(tracedLibraries(listing),
            (std::vector<std::string>{"/lib/x86_64-linux-gnu/libatomic.so.1", "/lib/x86_64-linux-gnu/libstdc++.so.6",
                                      "/lib64/ld-linux-x86-64.so.2"}));
  EXPECT_TRUE(tracedLibraries("\tstatically linked\n").empty());
}

TEST(Engine, ThePinnedEngineOpensWithItsLibraries) {
  auto engine = openEngine(VMR_TEST_ENGINE);
  ASSERT_TRUE(engine.has_value()) << engine.error();
  EXPECT_EQ(engine->version, kPinnedEngine);
  bool libc = false;
  // The leading slash makes this match the whole file name in whatever directory the system keeps
  // it.
  for (const auto& lib : engine->libraries) libc = libc || lib.ends_with("/libc.so.6");
  EXPECT_TRUE(libc);
}

TEST(Engine, EnginesThatCannotRunWorkersAreRefusedWithWhatToDo) {
  testutil::TempDir dir;
  // Makes an executable shell script that ignores its arguments, so it gives the same output
  // however openEngine calls it.
  auto standIn = [&](const std::string& name, const std::string& script) {
    auto path = dir / name;
    testutil::writeFile(path, "#!/bin/sh\n" + script + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  };
  struct Case {
    std::string path;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {standIn("old-node", "echo v18.20.4"), {"is Node.js 18.20.4", "26.0.0 or later", "install-engine.sh", "--engine"}},
      {standIn("broken-node", "echo 'node: bad option' >&2; exit 9"), {"does not run or print its version", "--engine"}},
      {(dir / "no-such-node").string(), {"does not exist", "install-engine.sh"}},
      {"", {"No engine for the workers", "26.0.0 or later"}},
  };
  for (const Case& c : cases) {
    auto engine = openEngine(c.path);
    ASSERT_FALSE(engine.has_value()) << c.path;
    // Each fragment must appear somewhere in the message; their order and the words between them
    // are free.
    for (const auto& words : c.said) EXPECT_NE(engine.error().find(words), std::string::npos) << engine.error();
  }
}

}  // namespace
}  // namespace local::sandbox
