#!/usr/bin/env python3
"""Times the real vmr binary beside its floors and prints every performance target's ratio.

Each measurement runs the compared programs in turns, round after round in a shuffled order, so
that a burst of load on the machine hits all of them alike; the figures are medians.

  start-up   vmr --version, --help and a failing plan   vs  a C program that prints one line
             (and, with --release-root, the release binary and the same C program built
             against that root's C library, both run inside it)
  deploy     peak memory of a deploy of 10 x 1 MiB workers above the same deploy of tiny workers
             (and, for information, the whole deploy's wall time beside sha256sum)
  answers    vmr logs over a 16 MiB answer (for information; the target figure is the benchmark's)

With --bench-json, the Google Benchmark results of vmr_bench are read too and the summary holds
every target.
"""

import argparse
import http.server
import json
import os
import random
import statistics
import sys
import tempfile
import threading
import time

DEVNULL = os.open(os.devnull, os.O_RDWR)


def run(argv, env):
    """Runs argv to completion; returns (wall seconds, peak RSS in KiB, exit status)."""
    actions = [(os.POSIX_SPAWN_DUP2, DEVNULL, 0), (os.POSIX_SPAWN_DUP2, DEVNULL, 1),
               (os.POSIX_SPAWN_DUP2, DEVNULL, 2)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def interleaved(commands, rounds):
    """commands: name -> (argv, env, expected exit). Returns name -> list of (wall, rss)."""
    results = {name: [] for name in commands}
    names = list(commands)
    for _ in range(rounds):
        random.shuffle(names)
        for name in names:
            argv, env, want = commands[name]
            wall, rss, code = run(argv, env)
            if code != want:
                sys.exit(f"timing: {name} exited with {code}, expected {want}")
            results[name].append((wall, rss))
    return results


def interleaved_in_root(root, commands, rounds):
    """As interleaved, with every program run inside the root file system `root`: the commands'
    paths are paths inside it. A child process changes its root and runs them, and sends the
    results back; this process keeps its own root."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            os.chroot(root)
            os.chdir("/")
            with os.fdopen(write_end, "w") as out:
                json.dump(interleaved(commands, rounds), out)
            code = 0
        except BaseException as e:  # the child never returns into the caller's code
            print(f"timing: inside {root}: {e}", file=sys.stderr)
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"timing: the programs inside {root} could not be timed")
    return {name: [tuple(r) for r in runs] for name, runs in json.loads(text).items()}


def startup_commands(vmr, hello, env, invalid):
    """The start-up commands, each beside the C program: name -> (argv, env, expected exit)."""
    return {
        "hello": ([hello], env, 0),
        "--version": ([vmr, "--version"], env, 0),
        "--help": ([vmr, "--help"], env, 0),
        "plan (invalid manifest)": ([vmr, "plan", "--manifest", invalid], env, 2),
    }


# The start-up commands and their limits, as multiples of the C program's time.
STARTUP_LIMITS = {"--version": 1.6, "--help": 1.6, "plan (invalid manifest)": 1.8}

INVALID_MANIFEST = "version: 2\nstack: Shop\nenvironments: {}\nresources:\n  api: {kind: worker}\n"


def print_startup(title, startup, rounds, label):
    """Prints one start-up measurement; returns its target rows."""
    floor = median([w for w, _ in startup["hello"]])
    print(f"{title}, {rounds} interleaved rounds (median wall time):")
    print(f"  {'hello (C, one line)':28} {floor * 1e3:8.3f} ms")
    rows = []
    for name, limit in STARTUP_LIMITS.items():
        t = median([w for w, _ in startup[name]])
        print(f"  {'vmr ' + name:28} {t * 1e3:8.3f} ms   {t / floor:5.2f}x")
        rows.append((f"1 start-up{label}: vmr {name}", t / floor, limit))
    return rows


def median(values):
    return statistics.median(values)


class AnswerHandler(http.server.BaseHTTPRequestHandler):
    """A service stand-in that answers at once: deploys are accepted, events come from a file."""

    protocol_version = "HTTP/1.1"
    events = b"[]"

    def log_message(self, *args):
        pass

    def _answer(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        remaining = length
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                break
            remaining -= len(chunk)
        self._answer(b'{"deployment": {"id": 1, "status": "queued"}}')

    def do_GET(self):
        if "/events" in self.path:
            # The whole log in one page, then nothing after it.
            self._answer(b'{"events": []}' if "after_seq=" in self.path else AnswerHandler.events)
        else:
            self._answer(b'{"deployment": {"id": 1, "status": "succeeded"}}')


def start_server(events_path):
    with open(events_path, "rb") as f:
        AnswerHandler.events = f.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), AnswerHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def bench_medians(path):
    """Median real time in seconds of every benchmark in a Google Benchmark JSON file."""
    with open(path) as f:
        data = json.load(f)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            out[b["run_name"].split("/")[0]] = b["real_time"] * scale[b["time_unit"]]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vmr", required=True)
    ap.add_argument("--hello", required=True)
    ap.add_argument("--peak-rss", required=True, help="the bench_peak_rss program")
    ap.add_argument("--fixtures", required=True, help="folder written by vmr_bench")
    ap.add_argument("--rounds", type=int, default=200, help="start-up rounds")
    ap.add_argument("--heavy-rounds", type=int, default=15, help="deploy and logs rounds")
    ap.add_argument("--bench-json", help="vmr_bench results (JSON) to include in the summary")
    ap.add_argument("--release-root", help="root file system to time the release binary in")
    ap.add_argument("--release-dir", help="folder inside that root with vmr and hello")
    ap.add_argument("--release-skipped", help="why the release binary is not timed")
    args = ap.parse_args()

    vmr = os.path.abspath(args.vmr)
    fixtures = os.path.abspath(args.fixtures)
    home = tempfile.mkdtemp(prefix="vmr-bench-home-")
    base_env = {k: v for k, v in os.environ.items()
                if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")
                and not k.startswith(("VELMORA_", "GITHUB_", "GITEA_", "CI_"))}
    base_env["HOME"] = home
    # Keep git from finding a repository above the fixtures.
    base_env["GIT_CEILING_DIRECTORIES"] = os.path.dirname(fixtures)

    invalid = os.path.join(home, "invalid.yaml")
    with open(invalid, "w") as f:
        f.write(INVALID_MANIFEST)

    rows = []  # (target, measured, limit); measured is None when it was not measured

    # ---- start-up ----
    startup = interleaved(startup_commands(vmr, os.path.abspath(args.hello), base_env, invalid),
                          args.rounds)
    rows += print_startup("start-up", startup, args.rounds, "")

    # ---- start-up of the release binary, inside the root it was built against ----
    if args.release_root:
        inside = args.release_dir
        with open(os.path.join(args.release_root + inside, "invalid.yaml"), "w") as f:
            f.write(INVALID_MANIFEST)
        os.makedirs(args.release_root + inside + "/home", exist_ok=True)
        root_env = {"PATH": "/usr/bin:/bin", "HOME": inside + "/home", "LANG": "C.UTF-8"}
        startup = interleaved_in_root(
            args.release_root,
            startup_commands(inside + "/vmr", inside + "/hello", root_env, inside + "/invalid.yaml"),
            args.rounds)
        print()
        rows += print_startup(f"start-up of the release binary inside {args.release_root}",
                              startup, args.rounds, " (release)")
    else:
        print(f"\nrelease binary: not timed ({args.release_skipped or 'no root given'})")
        for name, limit in STARTUP_LIMITS.items():
            rows.append((f"1 start-up (release): vmr {name}", None, limit))

    # ---- deploy and logs against a local endpoint that answers at once ----
    server = start_server(os.path.join(fixtures, "events.json"))
    env = dict(base_env, VELMORA_BASE_URL=f"http://127.0.0.1:{server.server_address[1]}",
               VELMORA_TOKEN="bench-token")
    workers = [os.path.join(fixtures, "big", "src", f"worker-{i}.js") for i in range(10)]
    code_bytes = sum(os.path.getsize(w) for w in workers)
    heavy = interleaved({
        "deploy (10 x 1 MiB)": ([vmr, "deploy", "--manifest",
                                 os.path.join(fixtures, "big", "velmora.yaml")], env, 0),
        "deploy (tiny workers)": ([vmr, "deploy", "--manifest",
                                   os.path.join(fixtures, "small", "velmora.yaml")], env, 0),
        "sha256sum": (["/usr/bin/sha256sum"] + workers, base_env, 0),
        "vmr logs (16 MiB)": ([vmr, "logs", "1", "--stack", "shop"], env, 0),
        "jq -c .": (["/usr/bin/jq", "-c", ".", os.path.join(fixtures, "events.json")],
                    base_env, 0),
    }, args.heavy_rounds)

    def peak(argv):
        out = os.path.join(home, "peak")
        _, _, code = run([os.path.abspath(args.peak_rss), out] + argv, env)
        if code != 0:
            sys.exit(f"timing: {argv} exited with {code}")
        with open(out) as f:
            return int(f.read())

    rss = {"big": [], "small": []}
    for _ in range(max(3, args.heavy_rounds // 3)):
        for kind in rss:
            rss[kind].append(peak([vmr, "deploy", "--manifest",
                                   os.path.join(fixtures, kind, "velmora.yaml")]))
    server.shutdown()

    def med(name):
        return median([r[0] for r in heavy[name]])

    big_rss, small_rss = median(rss["big"]), median(rss["small"])
    above = (big_rss - small_rss) * 1024
    print(f"\nreal binary against a local endpoint, {args.heavy_rounds} interleaved rounds (medians):")
    print(f"  deploy, 10 x 1 MiB workers   {med('deploy (10 x 1 MiB)') * 1e3:8.1f} ms"
          f"   peak {big_rss / 1024:6.1f} MiB")
    print(f"  deploy, tiny workers         {med('deploy (tiny workers)') * 1e3:8.1f} ms"
          f"   peak {small_rss / 1024:6.1f} MiB")
    print(f"  sha256sum over the 10 files  {med('sha256sum') * 1e3:8.1f} ms"
          f"   (whole deploy incl. start-up and sending: "
          f"{med('deploy (10 x 1 MiB)') / med('sha256sum'):.2f}x)")
    print(f"  vmr logs, 16 MiB answer      {med('vmr logs (16 MiB)') * 1e3:8.1f} ms")
    print(f"  jq -c . over the same bytes  {med('jq -c .') * 1e3:8.1f} ms"
          f"   (whole logs command incl. transfer: {med('vmr logs (16 MiB)') / med('jq -c .'):.2f}x)")
    memory_row = ("3 deploy peak memory above idle / code size", above / code_bytes, 4.0)

    # ---- benchmark program ----
    if args.bench_json:
        b = bench_medians(args.bench_json)
        print("\nbenchmarks (vmr_bench, interleaved repetitions, median real time):")
        for name, t in sorted(b.items()):
            print(f"  {name:24} {t * 1e3:9.3f} ms")
        rows.append(("2 manifest load / libyaml events", b["BM_ManifestLoad"] / b["BM_ManifestLibyaml"], 2.5))
        if "BM_ManifestLibfyaml" in b:
            print(f"  manifest: libfyaml events / libyaml events {b['BM_ManifestLibfyaml'] / b['BM_ManifestLibyaml']:.2f}x,"
                  f" load / libfyaml events {b['BM_ManifestLoad'] / b['BM_ManifestLibfyaml']:.2f}x")
        rows.append(("3 deploy preparation / sha256sum", b["BM_DeployPrepare"] / b["BM_DeploySha256sum"], 2.0))
        rows.append(memory_row)
        rows.append(("4 decode + print 16 MiB / jq -c .", b["BM_LogsDecodePrint"] / b["BM_LogsJq"], 3.0))
    else:
        rows.append(memory_row)

    print("\ntargets:")
    ok = True
    for name, ratio, limit in rows:
        if ratio is None:
            print(f"  {name:52} {'-':>6}   (limit {limit:g}x)  not measured")
            continue
        holds = ratio <= limit
        ok = ok and holds
        print(f"  {name:52} {ratio:6.2f}x  (limit {limit:g}x)  {'holds' if holds else 'FAILS'}")
    print("  5 connections: one per logs --follow / deploy --wait  "
          "(CTest: unit_cli Connections.* and BinaryConnections.*)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
