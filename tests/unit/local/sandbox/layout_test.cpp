// bubblewrap's arguments: every bind read-only, every namespace new but the network's, and the
// process tied to vmr-local.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "local/sandbox/layout.h"

namespace local::sandbox {
namespace {

bool has(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

TEST(Layout, NothingWritableNothingShared) {
  Layout layout;
  layout.binds = {{5, kEngineInside}, {6, "/lib/x86_64-linux-gnu/libc.so.6"}, {7, kFolderInside}};
  layout.workdir = kFolderInside;
  layout.infoFd = 3;
  layout.blockFd = 4;
  auto args = bwrapArguments(layout, {kEngineInside, "--version"});

  for (const char* flag : {"--unshare-all", "--unshare-user", "--share-net", "--disable-userns", "--die-with-parent",
                           "--new-session", "--as-pid-1"})
    EXPECT_TRUE(has(args, flag)) << flag;
  // Only read-only binds of descriptors; no path of the machine is named, none bound writable.
  for (const char* writable : {"--bind", "--bind-fd", "--dev-bind", "--bind-try", "--ro-bind", "--perms", "--file"})
    EXPECT_FALSE(has(args, writable)) << writable;
  EXPECT_EQ(std::count(args.begin(), args.end(), "--ro-bind-fd"), 3);

  // The command comes last, after the end of the options, so none of its words is read as one.
  auto end = std::find(args.begin(), args.end(), "--");
  ASSERT_NE(end, args.end());
  EXPECT_EQ(std::vector<std::string>(end + 1, args.end()), (std::vector<std::string>{kEngineInside, "--version"}));
  // The root and /dev are made read-only once everything is in place.
  auto remount = [&](const std::string& path) {
    for (auto it = args.begin(); it + 1 < end; ++it)
      if (*it == "--remount-ro" && it[1] == path) return it;
    return end;
  };
  EXPECT_NE(remount("/"), end);
  EXPECT_NE(remount("/dev"), end);
  auto lastBind = std::find(args.rbegin(), args.rend(), "--ro-bind-fd").base();
  EXPECT_GT(remount("/") - args.begin(), lastBind - args.begin());
}

}  // namespace
}  // namespace local::sandbox
