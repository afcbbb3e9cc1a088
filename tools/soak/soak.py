#!/usr/bin/python3
"""Soak: many bought files under a faulty store, the program killed again and
again, and at the end every file complete and nothing left over.

The demo store serves a basket of FILES generated files (".ape": the client
writes no tag into them, so each finished file must equal the store's plain
content byte for byte) with its seeded fault switches on: refused blocks,
connections dropped mid-body, short bodies, wrong MD5 trailers, a latency per
block. The program (the desktop `sorvelinx`, signed in from a pre-filled
login dialog under a private Xvfb; or the headless `sorvelinx-sync`) is
started, killed with SIGKILL at a random moment, and started again, KILLS
times; then it runs until the basket is done (the desktop: its window closed
as its close button does; sorvelinx-sync: until it exits 0).

Checks: every file at the path its name mask gives, byte-identical to the
store's plain content; no other file, no ".downloading" or ".finalizing"
file left in the download folder.

Prints the figures: files, kills, faults injected (block answers the fault
switches spoiled), blocks served, time. Exit code 0 when every check held.

Usage:
  tools/soak/soak.py [--program desktop|sync] [--files 200] [--kills 10]
                     [--seed 1] [--build build] [--keep]
Every random draw (file sizes, kill moments, the store's faults) follows
--seed. Not part of the test suite: it runs for minutes.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "demo-songs"))
import sxdesk  # noqa: E402
from check_downloads import DEFAULT_MASK, file_name_by_mask  # noqa: E402

WORKING_SUFFIXES = (".downloading", ".finalizing")
FAULTS = {"forbidden": 0.02, "drop": 0.02, "short_body": 0.02, "bad_trailer": 0.02, "latency_ms": 10}
# Block answers the fault switches spoil, as the store's block log names them.
INJECTED = ("forbidden", "drop", "short_body", "bad_md5")
# The longest a final run may take before the soak gives up on it.
FINAL_RUN_TIMEOUT = 1800


def make_basket(rng, count):
    files = []
    for i in range(count):
        file_id = 50001 + i
        files.append({
            "id": file_id, "filetype": 1,
            "groupname": "Soak Group %d" % (i % 7), "albumname": "Long Night %d" % (i % 13),
            "songname": "Take %d" % file_id, "tracknum": i % 40 + 1, "albumyear": 2000 + i % 25,
            "format": "APE 900kbps", "fileext": "ape",
            # Up to several blocks each, never a round figure.
            "filesize": rng.randint(20000, 700000),
            "filecost": "0.5", "duration": 60,
        })
    return files


def target_path(folder, entry):
    name = file_name_by_mask(DEFAULT_MASK, entry["groupname"], entry["albumname"], entry["songname"],
                             "." + entry["fileext"], entry["tracknum"], entry["albumyear"])
    return os.path.join(folder, name)


def finished_count(folder, basket):
    return sum(1 for entry in basket if os.path.exists(target_path(folder, entry)))


def leftovers(folder):
    out = []
    for base, _, names in os.walk(folder):
        out += [os.path.join(base, n) for n in names if n.endswith(WORKING_SUFFIXES)]
    return out


class SyncRunner:
    """sorvelinx-sync runs in a temporary home."""

    name = "sorvelinx-sync"

    def __init__(self, build, store, root):
        self.binary = os.path.join(build, "src", "app", "sync", "sorvelinx-sync")
        self.store = store
        self.home = os.path.join(root, "home")
        self.downloads = os.path.join(root, "downloads") + os.sep
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(os.environ, HOME=self.home, XDG_DATA_HOME=os.path.join(self.home, ".local", "share"))
        self.log = open(os.path.join(root, "sync.out"), "ab")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [self.binary, "--login", "demo", "--password", "demo", "--host", "127.0.0.1", "--port",
             str(self.store.port), "--download-folder", self.downloads, "--no-progress"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, start_new_session=True)

    def running(self):
        return self.process.poll() is None

    def kill(self):
        if self.running():
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def finish(self, basket):
        """Runs until everything is done: True when sorvelinx-sync said so."""
        try:
            code = self.process.wait(FINAL_RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            return False
        return code == 0

    def close(self):
        self.log.close()


class DesktopRunner:
    """The desktop program under its own Xvfb and session bus, signed in
    through the pre-filled login dialog."""

    name = "sorvelinx"

    def __init__(self, build, store_data, root, keep):
        self.desktop = sxdesk.Desktop(os.path.join(build, "src", "app", "sorvelinx"), store_data=store_data,
                                      keep=keep, artifacts=os.path.join(root, "desktop"))
        self.store = self.desktop.store
        self.downloads = self.desktop.downloads
        self.desktop.write_settings("demo", "demo")
        self.program = None

    def start(self):
        self.program = self.desktop.start(extra_env={"SORVELINX_AUTO_LOGIN": "1"})

    def running(self):
        return self.program.running()

    def kill(self):
        self.program.kill(signal.SIGKILL)

    def finish(self, basket):
        deadline = time.monotonic() + FINAL_RUN_TIMEOUT
        while time.monotonic() < deadline and self.running():
            if finished_count(self.downloads, basket) == len(basket) and not leftovers(self.downloads):
                break
            time.sleep(1)
        if not self.running():
            print("sorvelinx ended by itself:\n" + self.program.output(), file=sys.stderr)
            return False
        # The window's close button: state saved, workers stopped.
        sxdesk.wait_until(lambda: self.program.window_ids(), 60, "the main window")
        self.program.close_window()
        code = self.program.wait_exit(300)
        if code != 0:
            print("sorvelinx exit code %s:\n%s" % (code, self.program.output()), file=sys.stderr)
        return code == 0 and finished_count(self.downloads, basket) == len(basket)

    def close(self):
        self.desktop.close()


def ok_blocks(store):
    return [e for e in store.block_log() if e.get("outcome") == "ok"]


def wait_while_running(runner, predicate, timeout):
    deadline = time.monotonic() + timeout
    while runner.running() and time.monotonic() < deadline and not predicate():
        time.sleep(0.1)


def fetch(store, path):
    with urllib.request.urlopen(store.url(path), timeout=120) as answer:
        return answer.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", choices=("desktop", "sync"), default="desktop")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--kills", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    basket = make_basket(rng, args.files)
    root = tempfile.mkdtemp(prefix="sx-soak-")
    data_file = os.path.join(root, "soak-data.json")
    with open(data_file, "w", encoding="utf-8") as f:
        json.dump({"basket": {"files": basket}}, f)

    began = time.monotonic()
    runner = None
    store = None
    ok = False
    try:
        if args.program == "desktop":
            runner = DesktopRunner(args.build, data_file, root, args.keep)
            store = runner.store
        else:
            store = sxdesk.DemoStore(data_file, os.path.join(root, "store.log"))
            runner = SyncRunner(args.build, store, root)
        store.control({"fileserver": {"faults": FAULTS, "fault_seed": args.seed}})
        total_bytes = sum(f["filesize"] for f in basket)
        print("soak: %d files (%.1f MB), %s, %d kills, seed %d, folder %s"
              % (len(basket), total_bytes / 1e6, runner.name, args.kills, args.seed, root), flush=True)

        # Blocks the basket needs at least (the block size as the store sees it).
        block_size = 65536
        kills = 0
        while kills < args.kills:
            runner.start()
            if rng.random() < 0.25:
                # Early: sign-in, the list loaded, the first requests.
                moment = rng.uniform(0.2, 3.0)
                wait_while_running(runner, lambda: False, moment)
                when = "%.1f s after start" % moment
            else:
                # In the transfers: a random share of the blocks still to
                # come, so the kills spread over the whole basket.
                served = ok_blocks(store)
                block_size = max([block_size] + [e["end"] - e["start"] + 1 for e in served[-50:]])
                total = sum(-(-f["filesize"] // block_size) for f in basket)
                share = max(1, total - len(served)) / (args.kills - kills + 0.5)
                more = max(1, int(rng.uniform(0.5, 1.5) * share))
                wait_while_running(runner, lambda: len(ok_blocks(store)) >= len(served) + more, FINAL_RUN_TIMEOUT)
                when = "%d blocks into the run" % more
            if not runner.running():
                done = finished_count(runner.downloads, basket)
                print("  run ended by itself before its kill (%d of %d files done)" % (done, len(basket)), flush=True)
                if done == len(basket):
                    break
                continue
            runner.kill()
            kills += 1
            print("  kill %2d %s: %d of %d files done, %d working files"
                  % (kills, when, finished_count(runner.downloads, basket), len(basket),
                     len(leftovers(runner.downloads))), flush=True)

        runner.start()
        finished = runner.finish(basket)
        elapsed = time.monotonic() - began

        # The checks.
        problems = []
        if not finished:
            problems.append("the final run did not finish the basket")
        expected = set()
        identical = 0
        for entry in basket:
            path = target_path(runner.downloads, entry)
            expected.add(os.path.normpath(path))
            if not os.path.exists(path):
                problems.append("missing: %s" % path)
                continue
            with open(path, "rb") as f:
                if f.read() != fetch(store, "/fileserver/plain/%d" % entry["id"]):
                    problems.append("differs from the store's file: %s" % path)
                else:
                    identical += 1
        for base, _, names in os.walk(runner.downloads):
            for name in names:
                path = os.path.normpath(os.path.join(base, name))
                if path not in expected:
                    problems.append("left over: %s" % path)

        log = store.block_log()
        outcomes = {}
        for entry in log:
            outcomes[entry.get("outcome")] = outcomes.get(entry.get("outcome"), 0) + 1
        faults = sum(n for outcome, n in outcomes.items() if outcome in INJECTED)
        print()
        print("files:           %d (%.1f MB)" % (len(basket), total_bytes / 1e6))
        print("kills:           %d (SIGKILL)" % kills)
        print("faults injected: %d of %d block answers (%s)"
              % (faults, len(log), ", ".join("%s %d" % kv for kv in sorted(outcomes.items(), key=str))))
        print("time:            %.0f s" % elapsed)
        print("byte-identical:  %d of %d" % (identical, len(basket)))
        for problem in problems[:50]:
            print("PROBLEM " + problem)
        ok = not problems
        print("soak " + ("passed" if ok else "FAILED"))
    finally:
        if runner:
            runner.close()
        if store and args.program == "sync":
            store.stop()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
