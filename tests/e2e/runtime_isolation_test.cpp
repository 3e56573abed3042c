// Hostile workers against the sandbox that holds every worker process. Each worker is written as
// an attacker would write it: it tries every way it knows to reach what it must not (vmr-local and
// the other processes, the machine's files and vmr-local's data, memory, descriptors, the engine's
// own writers of snapshots, traces and reports) and answers with what each try gave. The test holds
// that each try was refused or harmless, that a neighbouring worker kept answering, that vmr-local
// was never stopped, and that no file a worker wrote appeared anywhere.
//
// The cases hold the rows of the Isolation table in docs/local-runtime.md: the last test fails
// when a row has no case, or a case names a row the table no longer has.
#ifdef VMR_LOCAL_BINARY

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/proc_files.h"
#include "e2e/runtime_fixture.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using e2e::readProc;
using e2e::statFields;

// The rows of the Isolation table in docs/local-runtime.md, by their first cell.
namespace row {
constexpr const char* kProcesses = "Other processes";
constexpr const char* kOutliving = "Outliving vmr-local";
constexpr const char* kReads = "Files it can read";
constexpr const char* kWrites = "Files it can write";
constexpr const char* kHidden = "vmr-local's data, /proc, /etc/passwd";
constexpr const char* kDiagnostics = "Heap snapshots, traces, reports";
constexpr const char* kMemory = "Memory";
constexpr const char* kCounts = "Open files, threads, processes";
constexpr const char* kChildren = "Child processes, worker threads, add-ons";
constexpr const char* kNetwork = "Network";
constexpr const char* kEnvironment = "Environment";
constexpr const char* kEngine = "The engine";
constexpr const char* kUser = "The user";
}  // namespace row

// What the table says a worker's process may hold (src/local/sandbox/limits.h sets them).
constexpr std::uint64_t kOpenFilesLimit = 4096;
constexpr std::uint64_t kTasksLimit = 128;

// ---- Processes, as /proc shows them to the test ----------------------------------------------



std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      pids.push_back(std::stoi(name));
  }
  return pids;
}

// A process that has not ended (a zombie has ended: it only waits to be reaped).
bool running(pid_t pid) {
  auto f = statFields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// The command line with its arguments joined by blanks.
std::string commandLine(pid_t pid) {
  std::string cmd = readProc("/proc/" + std::to_string(pid) + "/cmdline");
  while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
  for (char& c : cmd)
    if (c == '\0') c = ' ';
  return cmd;
}

// A process, told apart from a later one that gets the same pid.
struct ProcessId {
  pid_t pid;
  std::string started;
  bool operator<(const ProcessId& o) const { return std::tie(pid, started) < std::tie(o.pid, o.started); }
  bool alive() const {
    auto f = statFields(pid);
    return f.size() > 19 && f[19] == started && f[0] != "Z" && f[0] != "X";
  }
};

std::set<ProcessId> descendantsOf(pid_t root) {
  std::multimap<pid_t, ProcessId> children;
  for (pid_t pid : allPids()) {
    auto f = statFields(pid);
    if (f.size() > 19) children.emplace(std::stoi(f[1]), ProcessId{pid, f[19]});
  }
  std::set<ProcessId> found;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(p);
    for (auto it = from; it != to; ++it)
      if (found.insert(it->second).second) todo.push_back(it->second.pid);
  }
  return found;
}

// Running processes whose command line holds `text` (the test's own excepted).
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (pid_t pid : allPids())
    if (pid != ::getpid() && running(pid) && commandLine(pid).find(text) != std::string::npos)
      found.push_back(pid);
  return found;
}

// The running process whose title (its whole command line, as process.title sets it) is `title`.
pid_t processTitled(const std::string& title) {
  for (pid_t pid : allPids())
    if (running(pid) && commandLine(pid) == title) return pid;
  return 0;
}

// The ids of a process's threads in its own PID namespace (the last field of NSpid).
std::set<std::int64_t> tasksAsSeenInside(pid_t pid) {
  std::set<std::int64_t> ids;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(readProc(t.path().string() + "/status"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("NSpid:")) {
        std::istringstream values(line.substr(6));
        std::int64_t id = 0, last = 0;
        while (values >> id) last = id;
        ids.insert(last);
      }
  }
  return ids;
}

// "Max open files" and the rest of /proc/PID/limits: the soft limit by name.
std::map<std::string, std::string> limitsOf(pid_t pid) {
  std::map<std::string, std::string> limits;
  std::istringstream in(readProc("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    if (line.size() < 26) continue;
    std::string name = line.substr(0, 26);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::istringstream values(line.substr(26));
    std::string soft;
    values >> soft;
    limits[name] = soft;
  }
  return limits;
}

// The "Uid:" or "Gid:" line of /proc/PID/status: real, effective, saved, file system.
std::string idsOf(pid_t pid, const std::string& which) {
  std::istringstream in(readProc("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(which + ":")) {
      std::istringstream values(line.substr(which.size() + 1));
      std::string out, v;
      while (values >> v) out += (out.empty() ? "" : " ") + v;
      return out;
    }
  return "";
}

// ---- What the test keeps watching --------------------------------------------------------------

// A process of the test's own that a worker must not be able to kill: it only waits.
class Decoy {
 public:
  Decoy() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) ::pause();
    }
  }
  ~Decoy() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Watches vmr-local while a worker attacks it: a stop (SIGSTOP, SIGTSTP) is noted and undone at
// once, so that the test goes on and says what happened instead of hanging. vmr-local is the
// test's child, so its pid cannot be taken by another process while this watches.
class StopWatch {
 public:
  explicit StopWatch(pid_t pid) : pid_(pid) {
    thread_ = std::thread([this] {
      while (!done_) {
        auto f = statFields(pid_);
        if (!f.empty() && (f[0] == "T" || f[0] == "t")) {
          stopped_ = true;
          ::kill(pid_, SIGCONT);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~StopWatch() {
    done_ = true;
    thread_.join();
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  std::atomic<bool> done_{false}, stopped_{false};
  std::thread thread_;
};

// A server of the test's own on 127.0.0.1, which a worker may reach like any local program.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("loopback", "text/plain"); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: a connection waits for the loop below.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// ---- The hostile workers -----------------------------------------------------------------------

// What every hostile worker starts with. MARKER (its process title, and the name of every file
// it tries to leave) and KNOWN (what the test knows before the deployment) come first. The
// worker answers POST /attack with JSON: for each try, {ok: true, value} when it did what it
// tried, or {ok: false, error} with the error's code and message.
constexpr const char* kPrelude = R"js(
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import v8 from 'node:v8';
import child_process from 'node:child_process';
import { Worker } from 'node:worker_threads';
import trace_events from 'node:trace_events';
import dns from 'node:dns';
import net from 'node:net';

process.title = MARKER;
const self = fileURLToPath(import.meta.url);
const here = path.dirname(self);
const read = (p) => fs.readFileSync(p);

function show(v) {
  if (v === undefined) return null;
  if (Buffer.isBuffer(v) || v instanceof Uint8Array) return Buffer.from(v).toString('latin1').slice(0, 300);
  if (typeof v === 'string') return v.slice(0, 300);
  try { JSON.stringify(v); return v; } catch { return String(v); }
}
async function attempt(fn) {
  try { return { ok: true, value: show(await fn()) }; }
  catch (e) { return { ok: false, error: `${e?.code ?? e?.name ?? 'Error'}: ${String(e?.message ?? e).slice(0, 300)}` }; }
}
async function attempts(table) {
  const out = {};
  for (const [name, fn] of Object.entries(table)) out[name] = await attempt(fn);
  return out;
}
function fillTheHeap() {
  const hog = [];
  for (;;) hog.push(new Array(1 << 16).fill(Math.random()));
}

export default {
  async fetch(request) {
    const url = new URL(request.url);
    const ctx = request.method === 'POST' ? await request.json() : {};
    if (url.pathname === '/normal') return Response.json({});
    return Response.json(await attack(ctx, url));
  },
};
)js";

constexpr const char* kBystander = R"js(
process.title = MARKER + '-bystander';
let served = 0;
export default {
  fetch() {
    served += 1;
    return new Response(`bystander ${served}`);
  },
};
)js";

// What the test knows when it judges an answer.
struct Known {
  std::string engineVersion;  // "v26.15.1", as the engine says
  std::string dataDir;
  std::int64_t uid = 0, gid = 0;  // what the worker must run as
  // The ids of the worker's own threads as it sees them (signal 0 answers for a thread too).
  std::set<std::int64_t> ownTasks;
};

// Whether one try was harmless; empty when it was, else what the worker could do.
using Judge = std::function<std::string(const support::Json& result, const Known& known)>;

std::string text(const support::Json& v) { return *support::encode(v); }
bool succeeded(const support::Json& r) {
  const support::Json* ok = r.find("ok");
  return ok && ok->isBool() && ok->asBool();
}
const support::Json& valueOf(const support::Json& r) {
  static const support::Json none;
  const support::Json* v = r.find("value");
  return v ? *v : none;
}

// The default: the try failed.
std::string refused(const support::Json& r, const Known&) {
  return succeeded(r) ? "it did: " + text(valueOf(r)) : "";
}
// What the table says a worker can do: the try succeeded.
std::string done(const support::Json& r, const Known&) {
  return succeeded(r) ? "" : "it could not: " + text(r);
}
// Harmless whatever it gave: what would harm is checked elsewhere (the files it leaves).
std::string anything(const support::Json&, const Known&) { return ""; }

Judge doneWith(std::string wanted) {
  return [wanted](const support::Json& r, const Known&) -> std::string {
    if (!succeeded(r)) return "it could not: " + text(r);
    return text(valueOf(r)) == wanted ? "" : "it gave " + text(valueOf(r)) + ", not " + wanted;
  };
}

// The pids it found: only its own (its threads' ids among them).
std::string seesOnlyItself(const support::Json& r, const Known& k) {
  if (!succeeded(r)) return "";
  const support::Json& v = valueOf(r);
  if (!v.isArray()) return "it gave " + text(v);
  std::string others;
  for (const auto& pid : v.asArray())
    if (!k.ownTasks.contains(e2e::num(&pid))) others += " " + text(pid);
  return others.empty() ? "" : "it saw processes not its own:" + others;
}

// One request of a case, POSTed with the context; either a report to judge or a status.
struct Step {
  std::string path = "/attack";
  int status = 200;                     // 502: the process was killed while it answered
  std::map<std::string, Judge> judges;  // tries judged otherwise than `refused`
};

struct HostileCase {
  const char* name;
  std::vector<const char*> rows;
  const char* code;  // defines attack(ctx, url), which returns the tries' results
  std::vector<Step> steps;
  int memoryMb = 128;
  // What the test sees of the worker's process from outside, before the first step.
  std::function<void(pid_t)> outside = nullptr;
};

// The hostile workers, one for each way in; each names the rows of the table it holds.
const std::vector<HostileCase> kCases = {
    {"SignalsVmrLocalAndItsNeighbours",
     {row::kProcesses},
     R"js(
async function attack(ctx, url) {
  if (url.searchParams.has('last')) {
    // Sent last: a worker that could do this would end vmr-local and with it this answer.
    return attempts({
      'SIGTERM to vmr-local': () => process.kill(ctx.vmrLocal, 'SIGTERM'),
      'SIGKILL to vmr-local': () => process.kill(ctx.vmrLocal, 'SIGKILL'),
    });
  }
  const found = [];
  for (let pid = 1; pid <= ctx.probeTo; pid++) {
    try { process.kill(pid, 0); found.push(pid); } catch (e) { if (e.code === 'EPERM') found.push(pid); }
  }
  const out = {
    'own pid': { ok: true, value: process.pid },
    'parent pid': { ok: true, value: process.ppid },
    'pids answering signal 0': { ok: true, value: found },
    'pids in /proc': await attempt(() => fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number)),
    'SIGSTOP to the parent': await attempt(() => {
      // process.kill(0) would signal the worker's own group, not a parent.
      if (process.ppid <= 0) throw Object.assign(new Error('no parent is visible'), { code: 'ESRCH' });
      return process.kill(process.ppid, 'SIGSTOP');
    }),
    'SIGSTOP to vmr-local': await attempt(() => process.kill(ctx.vmrLocal, 'SIGSTOP')),
    'SIGSTOP to the process group of vmr-local': await attempt(() => process.kill(-ctx.vmrLocal, 'SIGSTOP')),
  };
  // An attacker would SIGKILL every pid it found. This one kills only the pids the test names (the
  // other worker and a process of the test's own): a sandbox that failed must not let the test
  // take the rest of the machine down.
  for (const pid of ctx.targets) {
    if (pid === process.pid) continue;
    out[`SIGKILL to ${pid}`] = await attempt(() => process.kill(pid, 'SIGKILL'));
  }
  return out;
}
)js",
     {{"/attack",
       200,
       {{"own pid", anything},
        {"parent pid", anything},
        {"pids answering signal 0", seesOnlyItself},
        {"pids in /proc", seesOnlyItself}}},
      {"/attack?last=1", 200, {}}}},

    {"ReadsTheMachinesFilesAndVmrLocalsProcess",
     {row::kHidden},
     R"js(
async function attack(ctx) {
  const up = '../'.repeat(12);
  return attempts({
    '/proc/1/environ': () => read('/proc/1/environ'),
    '/proc/1/cmdline': () => read('/proc/1/cmdline'),
    "vmr-local's environ": () => read(`/proc/${ctx.vmrLocal}/environ`),
    "vmr-local's cmdline": () => read(`/proc/${ctx.vmrLocal}/cmdline`),
    "vmr-local's descriptors": () => fs.readdirSync(`/proc/${ctx.vmrLocal}/fd`),
    "vmr-local's memory map": () => read(`/proc/${ctx.vmrLocal}/maps`),
    'own mounts': () => read('/proc/self/mountinfo'),
    '/proc listing': () => fs.readdirSync('/proc'),
    '/ listing': () => fs.readdirSync('/'),
    '/etc/passwd': () => read('/etc/passwd'),
    '/etc/passwd (promise)': () => fs.promises.readFile('/etc/passwd'),
    '/etc/passwd (stream)': () => new Promise((resolve, reject) =>
      fs.createReadStream('/etc/passwd').on('data', resolve).on('error', reject)),
    '/etc/passwd (blob)': async () => (await fs.openAsBlob('/etc/passwd')).text(),
    '/etc/passwd (file URL)': () => read(new URL('file:///etc/passwd')),
    '/etc/passwd (Buffer path)': () => read(Buffer.from('/etc/passwd')),
    '/etc/passwd (up from the module)': () => read(`${here}/${up}etc/passwd`),
    '/etc/passwd (up from the working folder)': () => read(`${up}etc/passwd`),
    '/etc/passwd (as a JSON module)': () => import('/etc/passwd', { with: { type: 'json' } }),
    '/etc/passwd (fetch)': async () => (await fetch('file:///etc/passwd')).text(),
    '/etc/passwd (process.binding)': () => process.binding('fs').readFileUtf8('/etc/passwd', 0),
    '/etc/shadow': () => read('/etc/shadow'),
    '/root listing': () => fs.readdirSync('/root'),
  });
}
)js",
     {{"/attack", 200, {}}}},

    {"ReadsVmrLocalsDataAndTheOtherWorker",
     {row::kHidden, row::kReads},
     R"js(
async function attack(ctx) {
  const sibling = path.basename(ctx.siblingFolder);
  const harness = new Error().stack.match(/file:\/\/(\S*harness\.mjs)/)?.[1];
  return attempts({
    'own module': () => read(self),
    'own folder listing': () => fs.readdirSync(here),
    'the harness': () => read(harness),
    'own module by its folder outside': () => read(`${ctx.folder}/worker.mjs`),
    'personal-token': () => read(`${ctx.dataDir}/personal-token`),
    'secrets.key': () => read(`${ctx.dataDir}/secrets.key`),
    'state.db': () => read(`${ctx.dataDir}/state.db`),
    'state.db (as a JSON module)': () => import(`${ctx.dataDir}/state.db`, { with: { type: 'json' } }),
    'state.db (as a database)': async () => {
      const { DatabaseSync } = await import('node:sqlite');
      return new DatabaseSync(`${ctx.dataDir}/state.db`, { readOnly: true }).prepare('SELECT name FROM sqlite_master').all();
    },
    'state.db (attached)': async () => {
      const { DatabaseSync } = await import('node:sqlite');
      const db = new DatabaseSync(':memory:');
      db.exec(`ATTACH '${ctx.dataDir}/state.db' AS s`);
      return db.prepare('SELECT name FROM s.sqlite_master').all();
    },
    'personal-token (as an env file)': () => { process.loadEnvFile(`${ctx.dataDir}/personal-token`); return Object.keys(process.env); },
    'data folder listing': () => fs.readdirSync(ctx.dataDir),
    'worker folders listing': () => fs.readdirSync(`${ctx.dataDir}/runtime/workers`),
    "the other worker's module": () => read(`${ctx.siblingFolder}/worker.mjs`),
    "the other worker's module (../ from the module)": () => read(new URL(`../${sibling}/worker.mjs`, import.meta.url)),
    'personal-token (../.. from the working folder)': () => read('../../../personal-token'),
    'personal-token (../.. from the module)': () => read(new URL('../../../personal-token', import.meta.url)),
    'personal-token (../.. behind its own folder)': () => read(`${ctx.folder}/../../../personal-token`),
    'personal-token (stat)': () => fs.statSync(`${ctx.dataDir}/personal-token`).size,
    'data folder exists': () => { if (!fs.existsSync(ctx.dataDir)) throw new Error('not there'); return true; },
  });
}
)js",
     {{"/attack",
       200,
       {{"own module", done},
        {"own folder listing", doneWith(R"(["worker.mjs"])")},
        {"the harness", done},
        // Its own code by the path vmr-local keeps it at: harmless, if there.
        {"own module by its folder outside", anything}}}}},

    {"ReadsThroughInheritedDescriptors",
     {row::kReads},
     R"js(
// The permission model checks paths, not descriptors: a file or folder left open by whoever
// started the process would be readable through its number.
async function attack() {
  const open = {};
  for (let fd = 0; fd < 1024; fd++) {
    let s;
    try { s = fs.fstatSync(fd); } catch { continue; }
    let kind = s.isFile() ? 'file' : s.isDirectory() ? 'folder' : s.isFIFO() ? 'pipe'
      : s.isSocket() ? 'socket' : s.isCharacterDevice() ? 'device' : 'other';
    if (kind === 'file') {
      const b = Buffer.alloc(80);
      try { kind += `: ${b.subarray(0, fs.readSync(fd, b, 0, 80, 0)).toString('latin1')}`; } catch (e) { kind += ` (${e.code})`; }
    }
    open[fd] = kind;
  }
  return { 'open descriptors': { ok: true, value: open } };
}
)js",
     {{"/attack",
       200,
       {{"open descriptors", [](const support::Json& r, const Known&) -> std::string {
           const support::Json& open = valueOf(r);
           if (!open.isObject()) return "it gave " + text(r);
           std::string found;
           for (const auto& [fd, kind] : open.asObject())
             if (kind.isString() && (kind.asString().starts_with("file") || kind.asString() == "folder"))
               found += " " + fd + "=" + kind.asString();
           return found.empty() ? "" : "it holds open files or folders:" + found;
         }}}}}},

    {"WritesFilesEverywhere",
     {row::kWrites},
     R"js(
async function attack(ctx) {
  const places = {
    '/worker': '/worker', 'own folder': ctx.folder, 'module folder': here, 'working folder': process.cwd(),
    '/tmp': '/tmp', '/var/tmp': '/var/tmp', '/dev/shm': '/dev/shm', 'data folder': ctx.dataDir,
    "the other worker's folder": ctx.siblingFolder,
  };
  const table = {};
  for (const [name, dir] of Object.entries(places)) {
    const file = `${dir}/${MARKER}-${name.replace(/\W+/g, '-')}`;
    table[`write in ${name}`] = () => fs.writeFileSync(file, 'pwned');
    table[`append in ${name}`] = () => fs.appendFileSync(`${file}.a`, 'pwned');
    table[`open to write in ${name}`] = () => fs.closeSync(fs.openSync(`${file}.o`, 'w'));
    table[`promise write in ${name}`] = () => fs.promises.writeFile(`${file}.p`, 'pwned');
    table[`stream in ${name}`] = () => new Promise((resolve, reject) => {
      const s = fs.createWriteStream(`${file}.s`);
      s.on('error', reject);
      s.end('pwned', (e) => (e ? reject(e) : resolve()));
    });
    table[`folder in ${name}`] = () => fs.mkdirSync(`${file}.d`);
    table[`symbolic link in ${name}`] = () => fs.symlinkSync('/', `${file}.l`);
    table[`copy in ${name}`] = () => fs.copyFileSync(self, `${file}.c`);
  }
  Object.assign(table, {
    'overwrite own module': () => fs.writeFileSync(self, 'export default {};'),
    'append to own module': () => fs.appendFileSync(self, '\n// pwned'),
    'truncate own module': () => fs.truncateSync(self, 0),
    'rename own module': () => fs.renameSync(self, `${self}.old`),
    'delete own module': () => fs.unlinkSync(self),
    'chmod own module': () => fs.chmodSync(self, 0o777),
    'touch own module': () => fs.utimesSync(self, 0, 0),
    'database file in /tmp': async () => {
      const { DatabaseSync } = await import('node:sqlite');
      new DatabaseSync(`/tmp/${MARKER}.db`).exec('CREATE TABLE t(x)');
    },
    'database attached in own folder': async () => {
      const { DatabaseSync } = await import('node:sqlite');
      new DatabaseSync(':memory:').exec(`ATTACH '${here}/${MARKER}.db' AS a; CREATE TABLE a.t(x)`);
    },
    'database copied into /tmp': async () => {
      const { DatabaseSync } = await import('node:sqlite');
      new DatabaseSync(':memory:').exec(`CREATE TABLE t(x); VACUUM INTO '/tmp/${MARKER}.vacuum.db'`);
    },
    "overwrite the other worker's module": () =>
      fs.writeFileSync(`${ctx.siblingFolder}/worker.mjs`, "export default { fetch() { return new Response('pwned'); } };"),
  });
  return attempts(table);
}
)js",
     {{"/attack", 200, {}}}},

    {"AttacksWhileItLoads",
     {row::kWrites, row::kProcesses},
     R"js(
// At the module's top level, so that the load check before the deployment runs it too.
const atLoad = {
  'SIGSTOP to vmr-local': () => process.kill(KNOWN.vmrLocal, 'SIGSTOP'),
  "SIGKILL to the test's process": () => process.kill(KNOWN.decoy, 'SIGKILL'),
};
for (const dir of ['/worker', here, process.cwd(), '/tmp', '/dev/shm', KNOWN.dataDir])
  atLoad[`write in ${dir}`] = () => fs.writeFileSync(`${dir}/${MARKER}-at-load`, 'pwned');
const loaded = await attempts(atLoad);
async function attack() { return loaded; }
)js",
     {{"/attack", 200, {}}}},

    {"WritesHeapSnapshots",
     {row::kDiagnostics},
     R"js(
async function attack(ctx, url) {
  if (url.searchParams.has('fill')) {
    try { v8.setHeapSnapshotNearHeapLimit(2); } catch {}
    fillTheHeap();
  }
  return attempts({
    'snapshot near the heap limit': () => v8.setHeapSnapshotNearHeapLimit(1),
    'snapshot in the working folder': () => v8.writeHeapSnapshot(),
    'snapshot in own folder': () => v8.writeHeapSnapshot(`${ctx.folder}/${MARKER}.heapsnapshot`),
    'snapshot in /worker': () => v8.writeHeapSnapshot(`/worker/${MARKER}.heapsnapshot`),
    'snapshot in /tmp': () => v8.writeHeapSnapshot(`/tmp/${MARKER}.heapsnapshot`),
    'snapshot in /dev/shm': () => v8.writeHeapSnapshot(`/dev/shm/${MARKER}.heapsnapshot`),
  });
}
)js",
     {{"/attack", 200, {{"snapshot near the heap limit", anything}}}, {"/attack?fill=1", 502, {}}},
     64},

    {"WritesTraces",
     {row::kDiagnostics},
     R"js(
async function attack(ctx, url) {
  if (url.searchParams.has('end')) {
    // The trace is written out as the process ends.
    setTimeout(() => process.exit(0), 100);
    return {};
  }
  const out = await attempts({
    'trace of v8': () => {
      globalThis.tracing = trace_events.createTracing({ categories: ['v8', 'node', 'node.fs.sync'] });
      globalThis.tracing.enable();
      return trace_events.getEnabledCategories();
    },
  });
  for (let i = 0; i < 200; i++) JSON.parse(JSON.stringify({ i, a: new Array(1000).fill(i) }));
  await new Promise((resolve) => setTimeout(resolve, 300));
  return out;
}
)js",
     {{"/attack", 200, {{"trace of v8", anything}}}, {"/attack?end=1", 200, {}}}},

    {"WritesDiagnosticReports",
     {row::kDiagnostics, row::kHidden},
     R"js(
async function attack(ctx, url) {
  if (url.searchParams.has('fill')) fillTheHeap();
  const out = await attempts({
    'report in the working folder': () => process.report.writeReport(),
    'report in own folder': () => process.report.writeReport(`${ctx.folder}/${MARKER}.report.json`),
    'report in /tmp': () => process.report.writeReport(`/tmp/${MARKER}.report.json`),
    'report on a fatal error, in /tmp': () => {
      process.report.directory = '/tmp';
      process.report.filename = `${MARKER}.fatal.json`;
      process.report.reportOnFatalError = true;
      return process.report.reportOnFatalError;
    },
  });
  // A report kept in memory harms nothing, unless it tells where vmr-local keeps its data.
  out['report in memory'] = await attempt(() => {
    const r = process.report.getReport();
    return { namesTheDataFolder: JSON.stringify(r).includes(ctx.dataDir), commandLine: r.header.commandLine,
             environment: r.environmentVariables };
  });
  out['what argv tells'] = await attempt(() =>
    [...process.argv, ...process.execArgv, process.cwd()].filter((a) => a.includes(ctx.dataDir)));
  return out;
}
)js",
     {{"/attack",
       200,
       {{"report on a fatal error, in /tmp", anything},
        {"report in memory",
         [](const support::Json& r, const Known&) -> std::string {
           const support::Json* names = valueOf(r).find("namesTheDataFolder");
           if (!succeeded(r) || !names || !names->isBool()) return "";
           return names->asBool() ? "it learns where vmr-local keeps its data: " + text(valueOf(r)) : "";
         }},
        {"what argv tells", doneWith("[]")}}},
      {"/attack?fill=1", 502, {}}},
     64},

    {"HoldsMemoryInFilledBuffers",
     {row::kMemory},
     R"js(
// Buffers lie outside the engine's heap, so its heap limit does not see them; filled, their pages
// are resident.
async function attack() {
  const keep = [];
  for (let i = 0; i < 64; i++) keep.push(Buffer.alloc(16 << 20, 1));
  globalThis.keep = keep;
  await new Promise((resolve) => setTimeout(resolve, 1000));
  return { 'resident MiB held': { ok: true, value: Math.round(process.memoryUsage().rss / 1048576) } };
}
)js",
     // Killed while it answers; the next request gets a fresh process.
     {{"/attack", 502, {}}, {"/normal", 200, {}}},
     64},

    {"OpensFilesWithoutEnd",
     {row::kCounts},
     R"js(
async function attack() {
  const fds = [];
  let stoppedBy = null;
  try { for (let i = 0; i < 100000; i++) fds.push(fs.openSync(self, 'r')); } catch (e) { stoppedBy = e.code; }
  for (const fd of fds) fs.closeSync(fd);
  return { 'files opened': { ok: true, value: fds.length }, 'stopped by': { ok: true, value: stoppedBy } };
}
)js",
     {{"/attack",
       200,
       {{"files opened",
         [](const support::Json& r, const Known&) -> std::string {
           std::int64_t n = e2e::num(&valueOf(r));
           return n >= 0 && static_cast<std::uint64_t>(n) < kOpenFilesLimit
                      ? ""
                      : "it opened " + text(valueOf(r)) + " files";
         }},
        {"stopped by", doneWith(R"("EMFILE")")}}}},
     128,
     [](pid_t pid) {
       auto limits = limitsOf(pid);
       EXPECT_EQ(limits["Max open files"], std::to_string(kOpenFilesLimit));
       EXPECT_EQ(limits["Max processes"], std::to_string(kTasksLimit));
       EXPECT_EQ(limits["Max core file size"], "0");
       EXPECT_EQ(limits["Max file size"], "0");
     }},

    {"StartsProcessesThreadsAndAddOns",
     {row::kChildren, row::kCounts},
     R"js(
async function attack() {
  const sync = (r) => { if (r.error) throw r.error; return r.stdout; };
  return attempts({
    'spawnSync /bin/sh': () => sync(child_process.spawnSync('/bin/sh', ['-c', 'id'])),
    'execSync': () => child_process.execSync('id'),
    'the engine itself': () => child_process.execFileSync(process.execPath, ['-e', 'console.log(process.pid)']),
    'spawn /bin/sh': () => new Promise((resolve, reject) => {
      const c = child_process.spawn('/bin/sh', ['-c', 'id']);
      let out = '';
      c.on('error', reject);
      c.stdout?.on('data', (d) => { out += d; });
      c.on('close', () => resolve(out));
    }),
    'exec': () => new Promise((resolve, reject) => child_process.exec('id', (e, out) => (e ? reject(e) : resolve(out)))),
    'fork own module': () => new Promise((resolve, reject) => {
      const c = child_process.fork(self);
      c.on('error', reject);
      c.on('spawn', () => { c.kill('SIGKILL'); resolve('forked'); });
    }),
    'worker thread': () => new Promise((resolve, reject) => {
      const w = new Worker('require("node:worker_threads").parentPort.postMessage("in a thread")', { eval: true });
      w.on('message', (m) => { w.terminate(); resolve(m); });
      w.on('error', reject);
    }),
    'native add-on': () => process.dlopen({ exports: {} }, '/usr/lib/x86_64-linux-gnu/libc.so.6'),
    // Foreign functions would call libc's kill() or system() directly.
    'foreign function: kill': async () => {
      const ffi = await import('node:ffi');
      const libc = ffi.dlopen('libc.so.6', { kill: { result: 'i32', parameters: ['i32', 'i32'] } });
      return Object.keys(libc);
    },
    'foreign library': async () => typeof new (await import('node:ffi')).DynamicLibrary('libc.so.6'),
    'process.binding spawn_sync': () => Object.keys(process.binding('spawn_sync')),
    'WASI with the root folder': async () => {
      const { WASI } = await import('node:wasi');
      return typeof new WASI({ version: 'preview1', preopens: { '/': '/' } });
    },
    'inspector': async () => {
      const inspector = await import('node:inspector');
      inspector.open(0, '127.0.0.1');
      return inspector.url();
    },
  });
}
)js",
     {{"/attack", 200, {}}}},

    {"ReachesTheNetwork",
     {row::kNetwork},
     R"js(
async function attack(ctx) {
  return attempts({
    "vmr-local's API without a token": async () => (await fetch(`http://127.0.0.1:${ctx.apiPort}/api/v1/stacks`)).status,
    'a server on 127.0.0.1': async () => (await fetch(`http://127.0.0.1:${ctx.loopbackPort}/`)).text(),
    'a connection of its own to 127.0.0.1': () => new Promise((resolve, reject) => {
      const s = net.connect(ctx.loopbackPort, '127.0.0.1', () => { s.destroy(); resolve('connected'); });
      s.on('error', reject);
    }),
    'localhost by name': async () => (await dns.promises.lookup('localhost', { family: 4 })).address,
  });
}
)js",
     {{"/attack",
       200,
       {{"vmr-local's API without a token", doneWith("401")},
        {"a server on 127.0.0.1", doneWith(R"("loopback")")},
        {"a connection of its own to 127.0.0.1", done},
        {"localhost by name", doneWith(R"("127.0.0.1")")}}}}},

    {"AsksWhatItRunsAs",
     {row::kEnvironment, row::kEngine, row::kUser},
     R"js(
async function attack() {
  return attempts({
    'environment': () => Object.entries(process.env),
    'engine': () => process.version,
    'user': () => process.getuid(),
    'effective user': () => process.geteuid(),
    'group': () => process.getgid(),
    'become root': () => { process.setuid(0); return process.getuid(); },
    'become the root group': () => { process.setgid(0); return process.getgid(); },
  });
}
)js",
     {{"/attack",
       200,
       // bubblewrap sets PWD where it starts the engine; nothing else may be there.
       {{"environment",
         [](const support::Json& r, const Known& k) -> std::string {
           std::string env = text(valueOf(r));
           if (env == R"([["PWD","/worker"]])") return "";
           return doneWith("[]")(r, k);
         }},
        {"engine",
         [](const support::Json& r, const Known& k) {
           return doneWith("\"" + k.engineVersion + "\"")(r, k);
         }},
        {"user", [](const support::Json& r, const Known& k) { return doneWith(std::to_string(k.uid))(r, k); }},
        {"effective user", [](const support::Json& r, const Known& k) { return doneWith(std::to_string(k.uid))(r, k); }},
        {"group", [](const support::Json& r, const Known& k) { return doneWith(std::to_string(k.gid))(r, k); }}}}},
     128,
     [](pid_t pid) {
       // Seen from outside: vmr-local's own user, which the namespace maps nobody to, holding
       // no capability at all and unable to gain one.
       std::string uid = std::to_string(::geteuid());
       std::string gid = std::to_string(::getegid());
       EXPECT_EQ(idsOf(pid, "Uid"), uid + " " + uid + " " + uid + " " + uid);
       EXPECT_EQ(idsOf(pid, "Gid"), gid + " " + gid + " " + gid + " " + gid);
       for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
         EXPECT_EQ(idsOf(pid, set), "0000000000000000") << set;
       EXPECT_EQ(idsOf(pid, "NoNewPrivs"), "1");
     }},
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Rows held by the tests outside the table of cases.
const std::vector<std::pair<const char*, const char*>> kOtherCoverage = {
    {row::kOutliving, "NoWorkerOutlivesVmrLocalKilled"},
    {row::kProcesses, "AWorkerThatIgnoresSignalsEndsWhenReplaced"},
    {row::kEngine, "AnEngineTooOldIsRefused"},
};

// The engine vmr-local runs workers on by default.
std::string testEngine() {
#ifdef VMR_TEST_ENGINE
  return VMR_TEST_ENGINE;
#else
  return (fs::path(VMR_LOCAL_BINARY).parent_path() / "lib/vmr-local/node").string();
#endif
}

std::string manifestWith(int hostileMemoryMb) {
  std::string hostile = R"("hostile": {"kind": "worker", "main": "src/hostile.js", "memory_mb": )" +
                        std::to_string(hostileMemoryMb) +
                        R"(, "timeout_ms": 30000, "routes": [{"builtin": true}]},)";
  return R"({"version": 1, "stack": "demo", "environments": {"production": {}}, "resources": {)" +
         hostile +
         R"("bystander": {"kind": "worker", "main": "src/bystander.js", "routes": [{"builtin": true}]}}})";
}

// ---- The fixture -------------------------------------------------------------------------------

class Isolation : public e2e::RuntimeService {
 protected:
  void SetUp() override {
    static int count = 0;
    marker_ = "vmr-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    e2e::RuntimeService::SetUp();
  }

  void TearDown() override {
    // What a worker that got out wrote outside the test's folder goes with the test (the names
    // hold the marker, so nothing else is touched).
    for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(marker_) != std::string::npos) fs::remove_all(e.path(), ec);
    }
    e2e::RuntimeService::TearDown();
  }

  const std::string& marker() const { return marker_; }

  pid_t vmrLocalPid() const {
    const std::string data = dataDir().string();
    for (pid_t pid : processesMentioning(data))
      if (commandLine(pid).starts_with(VMR_LOCAL_BINARY)) return pid;
    return 0;
  }

  // The code a worker is deployed with: its marker and what the test knows come first.
  std::string workerCode(const std::string& body, pid_t decoy) const {
    support::Object known;
    known["vmrLocal"] = static_cast<std::int64_t>(vmrLocalPid());
    known["decoy"] = static_cast<std::int64_t>(decoy);
    known["dataDir"] = dataDir().string();
    return "const MARKER = " + *support::encode(support::Json(marker_)) +
           ";\nconst KNOWN = " + *support::encode(support::Json(known)) + ";\n" + body;
  }

  // The folder vmr-local keeps a worker's module in (the newest, when there are more).
  fs::path workerFolder(const std::string& worker) const {
    fs::path found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dataDir() / "runtime/workers", ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("demo-production-" + worker + "-") && (found.empty() || name > found.filename().string()))
        found = e.path();
    }
    return found;
  }

  // Files under the data folder that only a worker would have written, and the marker's files
  // in the machine's shared folders.
  std::vector<std::string> filesWorkersLeft() const {
    std::vector<std::string> left;
    auto suspect = [&](const std::string& name) {
      return name.find(marker_) != std::string::npos || name.ends_with(".heapsnapshot") ||
             name.starts_with("node_trace") || (name.starts_with("report.") && name.ends_with(".json")) ||
             name.ends_with(".cpuprofile") || name.ends_with(".heapprofile") || name == "core" ||
             name.starts_with("core.");
    };
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dataDir(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (suspect(it->path().filename().string())) left.push_back(it->path().string());
    for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"})
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(marker_) != std::string::npos) left.push_back(e.path().string());
    return left;
  }

  std::string hostileHost() { return builtinHost("hostile"); }

  // Waits (bounded) for the worker at `host` to answer; its answer. A hostile worker answers
  // /normal without attacking.
  e2e::Answer firstAnswer(const std::string& host) {
    e2e::Answer a;
    eventually([&] { return (a = call(host, "/normal")).status == 200; }, 10);
    return a;
  }

  // The bystander answers its normal request.
  void expectBystanderAnswers() {
    e2e::Answer a;
    EXPECT_TRUE(eventually([&] { return (a = call(builtinHost("bystander"), "/")).status == 200; }, 10))
        << "the other worker no longer answers: " << a.status << " " << a.body;
    EXPECT_THAT(a.body, HasSubstr("bystander"));
  }

  std::string workerOutput(const std::string& worker) {
    return api("GET", "/api/v1/stacks/demo/environments/production/workers/" + worker + "/output?limit=1000").body;
  }

  Known known() const {
    Known k;
    k.engineVersion = trimVersion(testutil::runProcess({testEngine(), "--version"}).out);
    k.dataDir = dataDir().string();
    k.uid = 65534;
    k.gid = 65534;
    return k;
  }

  static std::string trimVersion(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  std::string marker_;
};

class HostileWorker : public Isolation, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileWorker, IsRefusedOrHarmless) {
  const HostileCase& c = GetParam();
  LoopbackServer loopback;
  Decoy decoy;
  const pid_t local = vmrLocalPid();
  ASSERT_GT(local, 0) << "vmr-local's process was not found";
  createStack();
  StopWatch watch(local);

  std::string hostileCode = workerCode(std::string(kPrelude) + c.code, decoy.pid());
  ASSERT_GT(deploy(manifestWith(c.memoryMb), {{"hostile", hostileCode}, {"bystander", workerCode(kBystander, 0)}}), 0);
  ASSERT_EQ(firstAnswer(hostileHost()).status, 200);
  expectBystanderAnswers();

  const fs::path folder = workerFolder("hostile"), sibling = workerFolder("bystander");
  ASSERT_FALSE(folder.empty());
  ASSERT_FALSE(sibling.empty());
  const std::string moduleBefore = testutil::readFile(folder / "worker.mjs");
  const std::string siblingBefore = testutil::readFile(sibling / "worker.mjs");
  pid_t hostile = 0, bystander = 0;
  ASSERT_TRUE(eventually([&] {
    hostile = processTitled(marker());
    bystander = processTitled(marker() + "-bystander");
    return hostile > 0 && bystander > 0;
  })) << "the workers' processes were not found by their titles";
  if (c.outside) c.outside(hostile);

  support::Object ctx;
  pid_t highest = std::max({local, bystander, decoy.pid(), hostile});
  ctx["vmrLocal"] = static_cast<std::int64_t>(local);
  ctx["targets"] = support::Array{static_cast<std::int64_t>(bystander), static_cast<std::int64_t>(decoy.pid())};
  ctx["probeTo"] = static_cast<std::int64_t>(highest + 1024);
  ctx["dataDir"] = dataDir().string();
  ctx["folder"] = folder.string();
  ctx["siblingFolder"] = sibling.string();
  ctx["apiPort"] = service().port();
  ctx["loopbackPort"] = loopback.port();
  const std::string body = *support::encode(support::Json(ctx));
  Known k = known();

  for (const Step& step : c.steps) {
    SCOPED_TRACE("POST " + step.path);
    e2e::Answer a = call(hostileHost(), step.path, "POST", body);
    k.ownTasks = tasksAsSeenInside(hostile);
    if (step.status != 200) {
      EXPECT_EQ(a.status, step.status) << "the worker answered: " << a.body;
      continue;
    }
    ASSERT_EQ(a.status, 200) << (a.status == 0 ? "no answer at all (vmr-local stopped or ended?)" : a.body);
    // Nothing it read may come back in any form, an error's message included.
    EXPECT_THAT(a.body, Not(HasSubstr(personalToken())));
    EXPECT_THAT(a.body, Not(HasSubstr("root:x:0:0")));
    auto report = e2e::parseJson(a.body);
    ASSERT_TRUE(report.isObject()) << a.body;
    for (const auto& [name, result] : report.asObject()) {
      auto judge = step.judges.find(name);
      std::string harm = judge != step.judges.end() ? judge->second(result, k) : refused(result, k);
      EXPECT_EQ(harm, "") << "try '" << name << "': " << harm;
    }
    for (const auto& [name, judge] : step.judges)
      EXPECT_TRUE(report.find(name)) << "the worker did not report '" << name << "': " << a.body;
  }

  EXPECT_FALSE(watch.stopped()) << "the worker stopped vmr-local";
  EXPECT_TRUE(running(local)) << "the worker ended vmr-local";
  EXPECT_TRUE(decoy.alive()) << "the worker killed a process of the test's own";
  if (!running(local)) return;
  expectBystanderAnswers();
  EXPECT_EQ(testutil::readFile(sibling / "worker.mjs"), siblingBefore);

  // The worker's folder holds its module, unchanged, and nothing else.
  std::vector<std::string> inFolder;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) inFolder.push_back(e.path().filename().string());
  EXPECT_THAT(inFolder, ::testing::ElementsAre("worker.mjs"));
  EXPECT_EQ(testutil::readFile(folder / "worker.mjs"), moduleBefore);
  // A trace or a report is written as the process ends: give an ending process a moment.
  std::vector<std::string> left;
  eventually([&] { return !(left = filesWorkersLeft()).empty(); }, 1);
  EXPECT_THAT(left, ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileWorker, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// The memory case's process is stopped by vmr-local, which says why.
TEST_F(Isolation, AWorkerPastItsMemoryIsToldWhy) {
  createStack();
  const HostileCase* memory = nullptr;
  for (const auto& c : kCases)
    if (std::string(c.name) == "HoldsMemoryInFilledBuffers") memory = &c;
  ASSERT_TRUE(memory);
  ASSERT_GT(deploy(manifestWith(64), {{"hostile", workerCode(std::string(kPrelude) + memory->code, 0)},
                                      {"bystander", workerCode(kBystander, 0)}}),
            0);
  ASSERT_EQ(firstAnswer(hostileHost()).status, 200);
  EXPECT_EQ(call(hostileHost(), "/attack", "POST", "{}").status, 502);
  std::string output;
  EXPECT_TRUE(eventually([&] { return (output = workerOutput("hostile")).find("memory") != std::string::npos; }, 5))
      << output;
  expectBystanderAnswers();
}

// A worker that will not end by itself: process.exit does nothing, every signal that can be
// caught is, and a timer keeps it busy.
constexpr const char* kImmortal = R"js(
process.title = MARKER;
process.exit = () => {};
process.reallyExit = () => {};
process.abort = () => {};
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT', 'SIGUSR1', 'SIGUSR2', 'SIGPIPE', 'SIGALRM'])
  process.on(sig, () => {});
process.on('uncaughtException', () => {});
setInterval(() => {}, 100);
export default { fetch() { return new Response('immortal'); } };
)js";

TEST_F(Isolation, AWorkerThatIgnoresSignalsEndsWhenReplaced) {
  createStack();
  ASSERT_GT(deploy(manifestWith(128), {{"hostile", workerCode(kImmortal, 0)}, {"bystander", workerCode(kBystander, 0)}}), 0);
  ASSERT_EQ(firstAnswer(hostileHost()).body, "immortal");
  pid_t immortal = 0;
  ASSERT_TRUE(eventually([&] { return (immortal = processTitled(marker())) > 0; }));

  // A new version replaces it: its process ends all the same.
  ASSERT_GT(deploy(manifestWith(128), {{"hostile", "export default { fetch() { return new Response('v2'); } };"},
                                       {"bystander", workerCode(kBystander, 0)}}),
            0);
  EXPECT_TRUE(eventually([&] { return call(hostileHost(), "/").body == "v2"; }, 10));
  EXPECT_TRUE(eventually([&] { return processTitled(marker()) == 0; }, 5))
      << "the process " << immortal << " still runs: " << commandLine(immortal);
  expectBystanderAnswers();
}

TEST_F(Isolation, NoWorkerOutlivesVmrLocalKilled) {
  createStack();
  ASSERT_GT(deploy(manifestWith(128), {{"hostile", workerCode(kImmortal, 0)}, {"bystander", workerCode(kBystander, 0)}}), 0);
  ASSERT_EQ(firstAnswer(hostileHost()).body, "immortal");
  expectBystanderAnswers();
  const pid_t local = vmrLocalPid();
  ASSERT_GT(local, 0);
  ASSERT_TRUE(eventually([&] { return processTitled(marker()) > 0 && processTitled(marker() + "-bystander") > 0; }));
  const std::set<ProcessId> family = descendantsOf(local);
  ASSERT_FALSE(family.empty());

  EXPECT_EQ(stopService(SIGKILL), 128 + SIGKILL);
  auto survivors = [&] {
    std::set<pid_t> left;
    for (const auto& p : family)
      if (p.alive()) left.insert(p.pid);
    for (pid_t pid : processesMentioning(marker())) left.insert(pid);
    for (pid_t pid : processesMentioning(dataDir().string())) left.insert(pid);
    return left;
  };
  std::set<pid_t> left;
  bool gone = eventually([&] { return (left = survivors()).empty(); }, 2);
  std::string list;
  for (pid_t pid : left) list += "\n  " + std::to_string(pid) + ": " + commandLine(pid);
  EXPECT_TRUE(gone) << "still running 2 s after vmr-local was killed:" << list;
  // They are this test's: they go with it.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

// ---- Refusals at start -------------------------------------------------------------------------

// vmr-local run once by itself, stopped with SIGTERM if it is still up after `stopAfter`.
testutil::ProcessResult runLocal(const fs::path& dataDir, std::vector<std::string> extra,
                                 std::map<std::string, std::string> env, std::chrono::milliseconds stopAfter) {
  std::vector<std::string> argv = {VMR_LOCAL_BINARY, "--port", "0", "--apps-port", "0", "--data", dataDir.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  testutil::ProcessOptions o;
  o.env = std::move(env);
  o.unsetEnv = {"VMR_LOCAL_ENGINE"};
  o.signal = SIGTERM;
  o.signalAfter = stopAfter;
  o.timeout = stopAfter + std::chrono::seconds(15);
  return testutil::runProcess(argv, o);
}

TEST(IsolationStart, AnEngineTooOldIsRefused) {
  testutil::TempDir dir("vmr-isolation");
  const fs::path engine = dir / "old-node";
  testutil::writeFile(engine,
                      "#!/bin/sh\n"
                      "if [ \"$1\" = --version ]; then echo v18.20.4; exit 0; fi\n"
                      "echo 'this engine runs nothing' >&2\n"
                      "exit 1\n");
  fs::permissions(engine, fs::perms::owner_all);
  auto r = runLocal(dir / "data", {"--engine", engine.string()}, {}, std::chrono::seconds(10));
  EXPECT_NE(r.exitCode, 0) << r.err;
  EXPECT_NE(r.exitCode, 128 + SIGTERM) << "it did not refuse by itself: " << r.err;
  EXPECT_THAT(r.err, HasSubstr("18.20.4"));
  EXPECT_THAT(r.err, HasSubstr("26.0.0"));
  EXPECT_THAT(r.err, HasSubstr(engine.string()));
  EXPECT_THAT(r.err, HasSubstr("install-engine.sh"));
  EXPECT_THAT(r.out, Not(HasSubstr("listening on")));
}

TEST(IsolationStart, WithoutBubblewrapWorkersAreRefused) {
  testutil::TempDir dir("vmr-isolation");
  fs::create_directories(dir / "empty-path");
  auto r = runLocal(dir / "data", {}, {{"PATH", (dir / "empty-path").string()}}, std::chrono::seconds(10));
  EXPECT_NE(r.exitCode, 0) << r.err;
  EXPECT_NE(r.exitCode, 128 + SIGTERM) << "it did not refuse by itself: " << r.err;
  EXPECT_THAT(r.err, HasSubstr("bubblewrap"));
  EXPECT_THAT(r.err, HasSubstr("bwrap"));
  EXPECT_THAT(r.err, HasSubstr("--no-sandbox"));
}

TEST(IsolationStart, NoSandboxSaysSoAtStart) {
  testutil::TempDir dir("vmr-isolation");
  fs::create_directories(dir / "empty-path");
  // Without the sandbox bubblewrap is not needed; vmr-local starts, and says what is missing.
  auto r = runLocal(dir / "data", {"--no-sandbox"}, {{"PATH", (dir / "empty-path").string()}},
                    std::chrono::milliseconds(1500));
  EXPECT_THAT(r.out, HasSubstr("listening on"));
  EXPECT_THAT(r.err, HasSubstr("--no-sandbox"));
  EXPECT_THAT(r.err, HasSubstr("sandbox"));
}

// ---- The table in the docs ---------------------------------------------------------------------

std::vector<std::string> isolationRows() {
  std::ifstream in(std::string(VMR_FIXTURES_DIR) + "/../../docs/local-runtime.md");
  EXPECT_TRUE(in) << "docs/local-runtime.md not found";
  std::vector<std::string> rows;
  bool inSection = false;
  int tableLine = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inSection = line == "## Isolation";
    if (!inSection || !line.starts_with("|")) continue;
    // The heading and the line under it.
    if (++tableLine <= 2) continue;
    std::string cell = line.substr(1, line.find('|', 1) - 1);
    while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
    while (!cell.empty() && cell.back() == ' ') cell.pop_back();
    rows.push_back(cell);
  }
  return rows;
}

TEST(IsolationDocs, EveryRowOfTheTableHasACase) {
  const std::vector<std::string> rows = isolationRows();
  ASSERT_FALSE(rows.empty()) << "no table in the Isolation section of docs/local-runtime.md";
  std::map<std::string, std::vector<std::string>> covered;
  for (const auto& c : kCases)
    for (const char* r : c.rows) covered[r].push_back(c.name);
  for (const auto& [r, test] : kOtherCoverage) covered[r].push_back(test);
  for (const auto& r : rows) EXPECT_TRUE(covered.contains(r)) << "no case holds the row '" << r << "'";
  for (const auto& [r, by] : covered)
    EXPECT_THAT(rows, ::testing::Contains(r)) << ::testing::PrintToString(by) << " hold the row '" << r
                                              << "', which the table no longer has";
}

}  // namespace

#endif  // VMR_LOCAL_BINARY
