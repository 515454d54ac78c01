#!/usr/bin/env python3
"""A huge release manifest, read and planned end to end against a Python script doing the same.

The game's release has ENTRIES files, laid out in each of LAYOUTS in turn (a row of the table
each): in 100 fragments or in one, with paths of about 20, 27 or 120 bytes or of 20 to 120 mixed,
each fragment with one pack. It is installed already: its install folder holds the hash file of that very release, so the plan is empty (the run
ends with one download-progress of 100 and no download-complete). A
loopback server serves the repository index and the manifest. Ours: `kestro-invoke` refreshes
the games and downloads the game (fetch, read, read the hash file, plan, nothing to fetch).
Peer: Python fetches the same manifest from the same server, `json.load`s it and the hash file
and takes the set difference of their (path, hash) pairs. Each round runs both, the side that
goes first alternating; printed are each side's median wall time and peak resident memory
(/usr/bin/time -v) and the median, lowest and highest of the per-round ratios ours/peer.

  bench/e2e/huge_manifest.py [--build DIR] [--rounds N] [--entries N] [--layouts A,B] [--keep DIR]
"""
import argparse
import functools
import hashlib
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading

GAME = "hugegame"
PLATFORM = "windows"
VERSION = "1.0"

# Layouts by name: fragments, and the path of file n. Paths are shaped as a game's are (folders
# shared by many files, names that differ at the end).
def padded_path(n, length):
    folder = f"content/packages/region_{n % 31:02d}/assets/models/lod{n % 3}/"
    name = f"model_{n:07d}"
    return folder + name + "_" * max(0, length - len(folder) - len(name) - 4) + ".bin"


def mixed_path(n):
    length = 20 + n * 37 % 101
    if length >= 64:
        return padded_path(n, length)
    return f"d{n % 97:02}/file_{n:07}" + "_" * (length - 20) + ".bin"


LAYOUTS = {
    "100x27": (100, lambda n: f"data/dir{n % 97}/file_{n:07}.bin"),
    "1x27": (1, lambda n: f"data/dir{n % 97}/file_{n:07}.bin"),
    "1x20": (1, lambda n: f"d{n % 97:02}/file_{n:07}.bin"),
    "100x120": (100, lambda n: padded_path(n, 120)),
    "1x120": (1, lambda n: padded_path(n, 120)),
    "1x20-120": (1, mixed_path),
}

PEER = r"""
import json, sys, urllib.request
with urllib.request.urlopen(sys.argv[1]) as answer:
    remote = json.load(answer)
with open(sys.argv[2], "rb") as f:
    local = json.load(f)
def pairs(manifest):
    return {(path, entry["hash"]) for fragment in manifest.values() for path, entry in fragment["files"].items()}
missing = pairs(remote) - pairs(local)
print(len(missing))
"""


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"), help="the build folder (build/)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--entries", type=int, default=1_000_000, help="files in the release")
    parser.add_argument("--layouts", default=",".join(LAYOUTS),
                        help=f"rows of the table, comma-separated: fragments x path bytes ({', '.join(LAYOUTS)})")
    parser.add_argument("--keep", default=None, help="make the fixtures in this folder and keep them")
    return parser.parse_args()


def content_hash(n):
    return hashlib.sha1(n.to_bytes(8, "little")).hexdigest()


def write_release(entries, layout, manifest_path, hash_file_path):
    """The manifest as the content host serves it (compact) and as the launcher stores it (pretty)."""
    fragments, path_of = LAYOUTS[layout]
    per_fragment = (entries + fragments - 1) // fragments
    release = {}
    for f in range(fragments):
        first = f * per_fragment
        files = {}
        for n in range(first, min(entries, first + per_fragment)):
            files[path_of(n)] = {"hash": content_hash(n), "size": 1000 + n * 37, "executable": n % 500 == 0}
        pack = {content_hash(10**9 + f): {"hashes": [content_hash(first)], "size": 1048576}}
        release[f"fragment-{f}"] = {"files": files, "packs": pack}
    with open(manifest_path, "w") as out:
        json.dump(release, out, separators=(",", ":"))
    with open(hash_file_path, "w") as out:
        json.dump(release, out, indent=2)


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(root):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def timed(command, env=None):
    """Wall seconds and peak resident KiB of one run, from /usr/bin/time -v."""
    out = subprocess.run(["/usr/bin/time", "-v", *command], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"{command[0]} failed ({out.returncode}):\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", out.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    return seconds, int(rss.group(1)), out.stdout


def measure(args, invoke, layout, work):
    """One row: the layout's fixture (made once in `work`), then the paired rounds."""
    content = os.path.join(work, "content")
    games = os.path.join(work, "games")  # the install root: neither holds nor lies in the home folder
    install = os.path.join(games, "huge")
    manifest = os.path.join(content, GAME, "releases", "main", PLATFORM, f"{VERSION}.json")
    hash_file = os.path.join(install, ".hashes.json")
    marker = os.path.join(work, f"fixture-{args.entries}")
    if not os.path.exists(marker):
        os.makedirs(os.path.dirname(manifest), exist_ok=True)
        os.makedirs(install, exist_ok=True)
        write_release(args.entries, layout, manifest, hash_file)
        index = {"version": 1, "name": "main",
                 "games": {GAME: {"name": "Huge Game", "platforms": {PLATFORM: {"main": VERSION}}}}}
        with open(os.path.join(content, "vaziza.json"), "w") as out:
            json.dump(index, out)
        open(marker, "w").close()

    server, url = serve(content)
    home = os.path.join(work, "home")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "roaming"),
               XDG_DATA_HOME=os.path.join(home, "local"), XDG_RUNTIME_DIR=os.path.join(home, "run"),
               KESTRO_LAUNCHER_CONFIG_DIR=os.path.join(home, "config"),
               KESTRO_LAUNCHER_DATA_DIR=os.path.join(home, "data"), KESTRO_LOG_DIR=os.path.join(home, "logs"),
               KESTRO_LAUNCHER_UPDATE_URL="http://127.0.0.1:9/launcher/update.json",
               KESTRO_LAUNCHER_VAZIZA_URL=f"{url}/vaziza.json", KESTRO_LAUNCHER_CONTENT_URL=url,
               KESTRO_LAUNCHER_PRERELEASE_URL="http://127.0.0.1:9/api/auth/pre-release",
               KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE="1", KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS="127.0.0.1",
               KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS="3600000")
    env.pop("SPDLOG_LEVEL", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    os.makedirs(env["KESTRO_LAUNCHER_CONFIG_DIR"], exist_ok=True)
    with open(os.path.join(env["KESTRO_LAUNCHER_CONFIG_DIR"], "settings.json"), "w") as out:
        json.dump({"installPath": games, "checkUpdatesOnStart": False}, out)
    download = json.dumps({"gameUid": GAME, "installPath": install})
    ours_command = [invoke, "--events", "--timeout", "120", "--wait", "download-progress", "refresh_games", "{}",
                    "download_game", download]
    peer_command = [sys.executable, "-c", PEER, f"{url}/{GAME}/releases/main/{PLATFORM}/{VERSION}.json", hash_file]

    def ours():
        seconds, kib, out = timed(ours_command, env)
        # Nothing to fetch: the one progress event says all is there, and no download-complete.
        if '"progress":100' not in out or "download-complete" in out:
            sys.exit(f"the download did not find everything in place:\n{out[-2000:]}")
        return seconds, kib

    def peer():
        seconds, kib, out = timed(peer_command)
        if out.strip() != "0":
            sys.exit(f"the reference found {out.strip()} files to fetch, not 0")
        return seconds, kib

    ours(), peer()  # warm-up (page cache, the launcher's first-start files), not counted
    rows = []
    for r in range(args.rounds):
        if r % 2 == 0:
            a = ours()
            b = peer()
        else:
            b = peer()
            a = ours()
        rows.append((a, b))
    server.shutdown()
    return os.path.getsize(manifest), rows


def main():
    args = parse()
    invoke = os.path.join(args.build, "src", "kestro-invoke")
    if not os.access(invoke, os.X_OK):
        sys.exit(f"{invoke} is missing: cmake --build {args.build} --target kestro-invoke")
    layouts = args.layouts.split(",")
    unknown = [name for name in layouts if name not in LAYOUTS]
    if unknown:
        sys.exit(f"unknown layouts: {', '.join(unknown)}")
    # Not under the temporary folder, which the launcher refuses as an install location.
    work = os.path.abspath(args.keep or tempfile.mkdtemp(prefix="e2e-manifest-", dir=args.build))
    load_before = os.getloadavg()
    table = []
    for layout in layouts:
        size, rows = measure(args, invoke, layout, os.path.join(work, layout))
        table.append((layout, size, rows))
        if not args.keep:
            shutil.rmtree(os.path.join(work, layout), ignore_errors=True)
    load_after = os.getloadavg()
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)

    mib = lambda kib: kib / 1024
    print(f"cores {os.cpu_count()}, load average {load_before[0]:.1f} before, {load_after[0]:.1f} after; "
          f"{args.rounds} rounds, alternating order")
    print(f"manifest of {args.entries} entries, installed = release; goal ratio <= 0.5 and ours peak < 300 MiB")
    print(f"{'layout':>10} {'text MiB':>8} | {'ours s':>6} {'peak MiB':>8} (spread) | {'peer s':>6} {'peak MiB':>8} | "
          f"ratio (spread)")
    for layout, size, rows in table:
        ratios = [a[0] / b[0] for a, b in rows]
        ours_peaks = [mib(a[1]) for a, _ in rows]
        print(f"{layout:>10} {size / 2**20:8.0f} | {statistics.median(a[0] for a, _ in rows):6.2f} "
              f"{max(ours_peaks):8.0f} ({min(ours_peaks):.0f}-{max(ours_peaks):.0f}) | "
              f"{statistics.median(b[0] for _, b in rows):6.2f} {max(mib(b[1]) for _, b in rows):8.0f} | "
              f"{statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})")


if __name__ == "__main__":
    main()
