#!/usr/bin/env python3
"""kestro-invoke left running: its resident memory through many calls.

Starts `kestro-invoke --events` in empty folders against bench/e2e/first_start.py's content host
with a catalogue of GAMES games (nothing added to its answers), waits for the first start to end
(the list with every assets bundle in), then sends `refresh_games` CALLS times on its input, one
after the other, and prints its resident memory (RSS) after every EVERY-th answer. Each answer is
a whole list (about 0.9 KB a game) and each call is printed with the events it brings: a tool that
keeps nothing of what it printed stays the size its first calls made it. With --baseline another
kestro-invoke (such as one built from an earlier commit) runs the same calls after it.

  bench/e2e/invoke_memory.py [--build DIR] [--games N] [--calls N] [--every N] [--baseline PATH]
"""
import argparse
import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "..", "build"), help="the build folder (build/)")
    parser.add_argument("--games", type=int, default=10000)
    parser.add_argument("--calls", type=int, default=40)
    parser.add_argument("--every", type=int, default=5)
    parser.add_argument("--baseline", default=None, help="another kestro-invoke, run the same way after it")
    return parser.parse_args()


def load_first_start():
    loader = importlib.machinery.SourceFileLoader("first_start", os.path.join(HERE, "first_start.py"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("first_start", loader))
    loader.exec_module(module)
    return module


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run(invoke, origin, first_start, args):
    """The RSS after the first start and after every EVERY-th call, in MiB."""
    home = tempfile.mkdtemp(prefix="kestro-invoke-memory-")
    try:
        proc = subprocess.Popen([invoke, "--events"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=first_start.environment(home, origin))
        try:
            for line in proc.stdout:
                if line.startswith(("EVENT games-loaded ", "EVENT games-updated ")):
                    games = json.loads(line.split(" ", 2)[2])
                    if len(games) == args.games and all(g.get("assetsReady") for g in games):
                        break
            else:
                sys.exit(f"{invoke} ended before its first start did")
            readings = [(0, rss_mib(proc.pid))]
            print(f"{invoke}: after the first start {readings[-1][1]:.0f} MiB", flush=True)
            for call in range(1, args.calls + 1):
                proc.stdin.write("refresh_games\n")
                proc.stdin.flush()
                for line in proc.stdout:
                    if line.startswith(("OK ", "ERR ")):
                        break
                if call % args.every == 0:
                    readings.append((call, rss_mib(proc.pid)))
                    print(f"  after {call} calls: {readings[-1][1]:.0f} MiB", flush=True)
            return readings
        finally:
            proc.stdin.close()
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    args = parse()
    invoke = os.path.join(args.build, "src", "kestro-invoke")
    for program in [invoke] + ([args.baseline] if args.baseline else []):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing")
    first_start = load_first_start()
    host, origin, _ = first_start.serve(first_start.make_catalogue(args.games), 0)
    load_before = os.getloadavg()
    try:
        sides = {"ours": run(invoke, origin, first_start, args)}
        if args.baseline:
            sides["baseline"] = run(args.baseline, origin, first_start, args)
    finally:
        host.shutdown()
    print(f"kestro-invoke --events, {args.games} games, {args.calls} refresh_games: cores {os.cpu_count()}, "
          f"load average {load_before[0]:.1f} before, {os.getloadavg()[0]:.1f} after")
    for name, readings in sides.items():
        (first_call, first), (last_call, last) = readings[1], readings[-1]
        print(f"  {name}: {readings[0][1]:.0f} MiB after the first start, {first:.0f} MiB after {first_call} calls, "
              f"{last:.0f} MiB after {last_call} ({(last - first) / (last_call - first_call):+.2f} MiB a call between)")


if __name__ == "__main__":
    main()
