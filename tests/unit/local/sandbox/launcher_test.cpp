// Real processes in the sandbox, with the engine's own permission model left off, so that what
// holds here is the operating system's doing alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "local/sandbox/launcher.h"
#include "support/file.h"
#include "support/json.h"
#include "support/test_util.h"

namespace local::sandbox {
namespace {

using namespace std::chrono_literals;

// Starts real engine processes through Launcher and judges them mostly by what they print.
// openLauncher gives a launcher with or without the sandbox, or null after a recorded failure, so
// callers check it before use. startCode passes pipe ends to a child and closes this side's
// copies, readAll drains a pipe to its end, and run joins the two for code that finishes by
// itself. Tests of a process's lifetime keep the Child instead, wait for its first byte of output
// and then poll its resident memory until there is none to report.
std::shared_ptr<const Launcher> openLauncher(bool sandbox = true) {
  LauncherSettings s;
  s.engine = VMR_TEST_ENGINE;
  s.harness = VMR_TEST_HARNESS;
  s.sandbox = sandbox;
  auto l = Launcher::open(s);
  EXPECT_TRUE(l.has_value()) << l.error();
  return l ? *l : nullptr;
}

struct Ran {
  std::string out, err;
};

// Both ends are close-on-exec, so a child holds only the ends the launcher deliberately hands it.
// If pipe2 fails, both members stay as default-constructed descriptors.
struct Pipe {
  support::UniqueFd read, write;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) read = support::UniqueFd(p[0]), write = support::UniqueFd(p[1]);
  }
};

// Starts `code` with the engine in `folder` and reads its output until it ends (10 s at most).
std::unique_ptr<Child> startCode(const Launcher& l, const std::string& folder, const std::string& code, Pipe& out,
                                 Pipe& err, int channel = -1) {
  // Must stay open until start has returned, since the job carries only the bare descriptor
  // number; it closes when this function ends.
  support::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Job job;
  job.folder = folder;
  job.arguments = {"-e", code};
  job.in = in.get();
  job.out = out.write.get();
  job.err = err.write.get();
  job.limits = workerLimits(64);
  job.channel = channel;
  auto child = l.start(job);
  // A non-fatal check, because gtest's ASSERT macros work only in functions returning void. The
  // null returned below tells the caller instead.
  EXPECT_TRUE(child.has_value()) << child.error();
  // A pipe reports its end only when no write end is open. If these copies stayed open, readAll
  // would wait out its whole limit even after the child had gone.
  out.write.close();
  err.write.close();
  return child ? std::move(*child) : nullptr;
}

// Returns whatever has arrived when the pipe ends, a read fails or the limit passes; the caller
// cannot tell these apart from the text.
std::string readAll(support::UniqueFd& fd, std::chrono::milliseconds limit = 10s) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd.get(), POLLIN, 0};
    // Waits 100 ms at most so that the deadline is looked at again even when the child is silent.
    // A closed pipe also wakes poll, and the read below then returns 0 and ends the loop.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The child handle lives until both pipes have been read. If the start failed, the write ends are
// closed already and both texts come back empty.
Ran run(const Launcher& l, const std::string& folder, const std::string& code, int channel = -1) {
  Pipe out, err;
  auto child = startCode(l, folder, code, out, err, channel);
  Ran r;
  // Standard output is read to its end before standard error is touched, so code run this way
  // should write little to the latter: a full pipe would block it. Once output has ended, a short
  // limit is enough for the rest.
  r.out = readAll(out.read);
  r.err = readAll(err.read, 1s);
  return r;
}

// What a process can see and do from inside, as JSON.
constexpr const char* kLookAround = R"JS(
const fs = require('fs');
const tryIt = (f) => { try { return f() ?? 'ok'; } catch (e) { return e.code || String(e); } };
const limits = {};
for (const line of fs.readFileSync('/proc/self/limits', 'utf8').split('\n')) {
  const m = /^Max (open files|processes|core file size|file size)\s+(\S+)/.exec(line);
  if (m) limits[m[1]] = m[2];
}
// Every pid that answers a signal, but the process's own threads (their ids answer too).
const tgid = (pid) => tryIt(() => /Tgid:\s*(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
const signalled = [];
for (let pid = 2; pid < 4096; pid++) {
  try { process.kill(pid, 0); if (tgid(pid) !== '1') signalled.push(pid); } catch {}
}
console.log(JSON.stringify({
  root: fs.readdirSync('/').sort(),
  pid: process.pid, uid: process.getuid(),
  processes: fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)),
  signalled,
  passwd: tryIt(() => fs.readFileSync('/etc/passwd', 'utf8').length),
  own: tryIt(() => fs.readFileSync('/worker/worker.mjs', 'utf8')),
  writes: ['/worker/x', '/x', '/tmp/x', '/dev/shm/x', '/proc/x', '/engine/x'].map((p) => tryIt(() => fs.writeFileSync(p, 'x'))),
  devnull: tryIt(() => fs.writeFileSync('/dev/null', 'x')),
  // What it was started with beyond its standard three: nothing of the sandbox's own making (the
  // engine's own pipes hold both of their ends).
  inherited: (() => {
    const links = fs.readdirSync('/proc/self/fd').map(Number).filter((fd) => fd > 2)
      .map((fd) => tryIt(() => fs.readlinkSync(`/proc/self/fd/${fd}`)));
    return links.filter((l) => /^(pipe|socket|\/)/.test(l) && links.filter((m) => m === l).length === 1);
  })(),
  fd3: tryIt(() => fs.readlinkSync('/proc/self/fd/3')),
  limits,
}));
)JS";

TEST(Launcher, TheProcessSeesOnlyWhatItIsGivenAndWritesNothing) {
  auto l = openLauncher();
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->sandboxed());
  testutil::TempDir dir;
  std::filesystem::create_directory(dir / "w");
  // The script reads this text back as "own". The modes below are set explicitly so that the umask
  // of the test run does not decide what can be read.
  testutil::writeFile(dir / "w/worker.mjs", "export default {};\n");
  ::chmod((dir / "w").c_str(), 0755);
  ::chmod((dir / "w/worker.mjs").c_str(), 0644);

  Ran r = run(*l, (dir / "w").string(), kLookAround);
  auto seen = support::parseJson(r.out);
  ASSERT_TRUE(seen.has_value()) << r.out << r.err;
  // Encodes one member back to JSON, so expected strings carry their quotes and numbers do not.
  // The key must be one that kLookAround prints, as the result of find is used unchecked.
  auto text = [&](const char* key) { return *support::encode(*seen->find(key)); };
  // The root holds the engine, its libraries, the harness, the folder, name resolution's files.
  EXPECT_EQ(text("root"), R"(["dev","engine","etc","harness","lib","lib64","proc","worker"])");
  // Being process 1 shows a process namespace of its own, and is why the script's search for other
  // processes starts at 2.
  EXPECT_EQ(text("pid"), "1");
  EXPECT_EQ(text("uid"), "65534");
  EXPECT_EQ(text("processes"), R"(["1"])");
  EXPECT_EQ(text("signalled"), "[]");
  EXPECT_EQ(text("passwd"), R"("ENOENT")");
  EXPECT_EQ(text("own"), R"("export default {};\n")");
  // In the order of the script's paths: /worker, / and /dev/shm are read-only, /tmp does not
  // exist, /proc lets no file be created, and /engine is read-only.
  EXPECT_EQ(text("writes"), R"(["EROFS","EROFS","ENOENT","EROFS","ENOENT","EROFS"])");
  EXPECT_EQ(text("devnull"), R"("ok")");
  EXPECT_EQ(text("inherited"), "[]");
  // The script takes the first figure of each line, the soft limit. A file size of 0 stops regular
  // files from growing even where a mount could be written.
  EXPECT_EQ(text("limits"), R"({"core file size":"0","file size":"0","open files":"4096","processes":"128"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "w/x"));
}

// Given a bindings channel, the process holds it at descriptor 3 and, beyond its standard three,
// nothing else with one end only: bubblewrap's own descriptors are gone before the engine runs.
TEST(Launcher, TheChannelIsDescriptorThreeAndTheOnlyOneInherited) {
  for (bool sandboxed : {true, false}) {
    SCOPED_TRACE(sandboxed ? "in the sandbox" : "without it");
    auto l = openLauncher(sandboxed);
    ASSERT_TRUE(l);
    testutil::TempDir dir;
    std::filesystem::create_directory(dir / "w");
    ::chmod((dir / "w").c_str(), 0755);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Both ends are close-on-exec, so the engine can hold one only because the launcher passed it
    // on. Ours stays open during the run, which keeps the channel connected.
    support::UniqueFd ours(pair[0]), theirs(pair[1]);
    struct stat st {};
    ASSERT_EQ(::fstat(theirs.get(), &st), 0);
    // Linux names a socket this way in /proc/self/fd, so the inode seen here identifies the same
    // socket inside the child. The other end has a different inode and would show up as a second
    // entry if it leaked.
    std::string socket = "socket:[" + std::to_string(st.st_ino) + "]";

    Ran r = run(*l, (dir / "w").string(), kLookAround, theirs.get());
    auto seen = support::parseJson(r.out);
    ASSERT_TRUE(seen.has_value()) << r.out << r.err;
    EXPECT_EQ(*support::encode(*seen->find("fd3")), "\"" + socket + "\"");
    EXPECT_EQ(*support::encode(*seen->find("inherited")), "[\"" + socket + "\"]");
  }
}

TEST(Launcher, TheProcessEndsWithTheThreadThatStartedIt) {
  auto l = openLauncher();
  ASSERT_TRUE(l);
  testutil::TempDir dir;
  Pipe out, err;
  // Declared outside the thread so that the handle outlives it: the process must end because its
  // starter did, not because the Child was destroyed.
  std::unique_ptr<Child> child;
  // A process that ignores every signal it may and never ends by itself.
  std::thread starter([&] {
    child = startCode(*l, dir.str(), "for (const s of ['SIGTERM','SIGHUP','SIGINT']) process.on(s, () => {});"
                      "process.exit = () => {}; console.log('up'); setInterval(() => {}, 1000);",
                      out, err);
    ASSERT_TRUE(child);
    char c;
    // The script prints only after its handlers are in place, so one byte proves it is up and
    // ignoring signals. A failed ASSERT here leaves just the lambda, hence the second check of
    // child after the join.
    ASSERT_EQ(::read(out.read.get(), &c, 1), 1);
  });
  starter.join();
  ASSERT_TRUE(child);
  bool gone = false;
  // No resident size means the process is gone. It gets 100 tries 20 ms apart, about 2 s.
  for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(20ms)) gone = !child->residentBytes();
  EXPECT_TRUE(gone) << "the sandbox outlived the thread that started it";
}

TEST(Launcher, ResidentMemoryIsWhatTheProcessTouches) {
  auto l = openLauncher();
  ASSERT_TRUE(l);
  testutil::TempDir dir;
  Pipe out, err;
  // Filling the buffer with 1 writes to every page, which makes the memory resident and not merely
  // reserved. The global reference keeps it from being collected, and the output comes only once
  // it is full.
  auto child = startCode(*l, dir.str(),
                         "globalThis.keep = Buffer.alloc(200 << 20, 1); console.log('full'); setInterval(() => {}, 1000);",
                         out, err);
  ASSERT_TRUE(child);
  char c;
  ASSERT_EQ(::read(out.read.get(), &c, 1), 1);
  auto resident = child->residentBytes();
  ASSERT_TRUE(resident.has_value());
  // The buffer alone is 200 << 20 = 209715200 bytes, and the engine's own memory comes on top.
  EXPECT_GT(*resident, std::int64_t{200} << 20);
  child->kill();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i, std::this_thread::sleep_for(20ms)) gone = !child->residentBytes();
  EXPECT_TRUE(gone);
}

TEST(Launcher, WithoutTheSandboxTheEngineRunsAsItIs) {
  auto l = openLauncher(false);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->sandboxed());
  EXPECT_EQ(l->folderPath("/some/folder"), "/some/folder");
  testutil::TempDir dir;
  Ran r = run(*l, dir.str(), "console.log(process.cwd(), process.getuid() === 65534)");
  // The working directory is reported with symbolic links resolved, so the expected path must be
  // made canonical too. The "false" says the process does not have the user id 65534 that it gets
  // in the sandbox.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + " false\n") << r.err;
}

TEST(Launcher, AMachineWithoutBubblewrapIsToldWhatToDo) {
  testutil::TempDir empty;
  LauncherSettings s;
  s.engine = VMR_TEST_ENGINE;
  s.harness = VMR_TEST_HARNESS;
  // An empty directory as the whole search path hides a bubblewrap that this machine may well
  // have.
  s.searchPath = empty.str();
  auto l = Launcher::open(s);
  ASSERT_FALSE(l.has_value());
  for (const char* words : {"bubblewrap", "not installed", "apt-get install bubblewrap", "--no-sandbox"})
    EXPECT_NE(l.error().find(words), std::string::npos) << l.error();
  // The same settings must open once the sandbox is off, so bubblewrap is looked for only when it
  // is needed.
  s.sandbox = false;
  EXPECT_TRUE(Launcher::open(s).has_value());
}

TEST(Launcher, ASandboxThatCannotBeMadeIsToldAtOnceWithWhy) {
  // A bubblewrap refused its namespaces, as in a chroot or where user namespaces are off.
  testutil::TempDir bin;
  testutil::writeFile(bin / "bwrap",
                      "#!/bin/sh\necho 'bwrap: No permissions to create a new namespace' >&2\nexit 1\n");
  ::chmod((bin / "bwrap").c_str(), 0755);
  LauncherSettings s;
  s.engine = VMR_TEST_ENGINE;
  s.harness = VMR_TEST_HARNESS;
  // The script's directory comes first, so it is found ahead of a real bwrap in the system
  // directories.
  s.searchPath = bin.str() + ":/usr/bin:/bin";
  auto began = std::chrono::steady_clock::now();
  auto l = Launcher::open(s);
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(l.has_value());
  // The first fragment is the script's own standard error, which must reach the user along with
  // the advice.
  for (const char* words : {"No permissions to create a new namespace", "user namespaces", "--no-sandbox"})
    EXPECT_NE(l.error().find(words), std::string::npos) << l.error();
  // Not the probe's whole time limit: the refusal ends the wait.
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace local::sandbox
