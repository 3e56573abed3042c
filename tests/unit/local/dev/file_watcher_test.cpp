// The watcher sees a save however an editor makes it, and only saves of the files it watches.
#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "local/dev/file_watcher.h"
#include "support/file.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using local::dev::FileWatcher;
using namespace std::chrono_literals;

class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = FileWatcher::open();
    ASSERT_TRUE(w) << w.error();
    watcher_.emplace(std::move(*w));
    stop_ = support::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(stop_.valid());
  }

  // Runs `change` after the wait began; whether the watcher woke for it (within a bound: a stop
  // comes after 400 ms of silence).
  bool wakesFor(const std::function<void()>& change) {
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      change();
      std::this_thread::sleep_for(400ms);
      std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    });
    auto wake = watcher_->waitForChange(stop_.get(), 20ms);
    t.join();
    std::uint64_t drained;
    (void)!::read(stop_.get(), &drained, sizeof drained);
    // Woken by the stop: drain what is left so that the next wait starts clean.
    if (wake == FileWatcher::Wake::Stopped) return false;
    return true;
  }

  testutil::TempDir dir_{"vmr-watch"};
  std::optional<FileWatcher> watcher_;
  support::UniqueFd stop_;
};

TEST_F(Watcher, SeesSavesOfItsFilesOnly) {
  fs::path manifest = dir_ / "velmora.yaml", worker = dir_ / "dist/api.js";
  testutil::writeFile(manifest, "v1");
  watcher_->watch({manifest.string(), worker.string()});

  struct Case {
    const char* what;
    std::function<void()> change;
    bool seen;
  };
  const std::vector<Case> cases = {
      {"written in place", [&] { testutil::writeFile(manifest, "v2"); }, true},
      {"another file beside it", [&] { testutil::writeFile(dir_ / "notes.txt", "x"); }, false},
      // The worker's folder does not exist yet: its parent is watched for it.
      {"a folder and the file in it appear",
       [&] {
         fs::create_directories(worker.parent_path());
         testutil::writeFile(worker, "a");
       },
       true},
      {"saved through a new file and a rename",
       [&] {
         testutil::writeFile(dir_ / "dist/api.js.swp", "b");
         fs::rename(dir_ / "dist/api.js.swp", worker);
       },
       true},
      {"deleted", [&] { fs::remove(worker); }, true},
  };
  for (const auto& c : cases) EXPECT_EQ(wakesFor(c.change), c.seen) << c.what;
}

}  // namespace
