#!/usr/bin/env python3
"""The player's first start against a big catalogue, measured from outside.

A content host on 127.0.0.1 (HTTP/1.1 with kept connections, a fixed wait added to every answer
as a real network adds its round trip) serves an index of GAMES games and one assets bundle per
game. Each round starts `kestro-invoke --events` in empty folders, as a first start, and reads its
events as they come: "listed" is the time from the process start to the first list of every game
(games-loaded), "bundles" the time to the first list in which every game's assets are ready; the
list data is what the game events (the lists and the changed records) carried until then. The
peer does the same work with the tools a user would pick: curl fetches the index (and Python
parses it), then every bundle over one kept connection, one after the other, as a client that
fetches what the list names in turn. With --baseline (another kestro-invoke, such as one built
from an earlier commit) that program is measured in the same rounds, in alternating order.

Printed: each side's median, the median, lowest and highest ratio per round, the connections the
launcher opened, the list data it sent and the machine's load.

  bench/e2e/first_start.py [--build DIR] [--rounds N] [--games N] [--delay-ms MS] [--baseline PATH]
"""
import argparse
import hashlib
import http.server
import io
import json
import os
import shutil
import socketserver
import statistics
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import zlib


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"), help="the build folder (build/)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--games", type=int, default=1000)
    parser.add_argument("--delay-ms", type=float, default=50.0, help="wait added to every answer")
    parser.add_argument("--baseline", default=None, help="another kestro-invoke measured in the same rounds")
    parser.add_argument("--timeout", type=float, default=600.0, help="longest a side may take, in seconds")
    return parser.parse_args()


def tar_bytes(files):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def png(width, height, rgb):
    """A picture of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_catalogue(games):
    """The index and the bundles, by URL path."""
    files = {}
    entries = {}
    for i in range(games):
        uid = f"game-{i}"
        rgb = ((i * 97) % 256, (i * 57) % 256, (i * 31) % 256)
        release = json.dumps({"displayName": f"Game {i}", "news": uid, "style": {"primaryColor": f"#1{i:05x}"}})
        # The page decodes the background by its content, whatever its name says.
        bundle = tar_bytes([("logo.png", png(128, 128, rgb)), ("icon.png", png(64, 64, rgb)),
                            ("background.jpg", png(320, 180, rgb)), ("release.json", release.encode())])
        digest = hashlib.sha1(bundle).hexdigest()
        files[f"/{uid}/hashes/{digest[:2]}/{digest}"] = bundle
        entries[uid] = {"name": f"Game {i}", "order": i, "gameId": 2, "platforms": {"windows": {"main": f"1.{i}.0"}},
                        "assets": {"meta": {"main": digest}},
                        "servers": {"eu": {"host": f"eu{i}.example", "port": 5555}}}
    files["/vaziza.json"] = json.dumps({"version": 1, "name": "main", "games": entries}).encode()
    return files


class Host(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(files, delay):
    connections = [0]
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def setup(self):
            super().setup()
            with lock:
                connections[0] += 1

        def log_message(self, *args):
            pass

        def do_GET(self):
            time.sleep(delay)
            body = files.get(self.path.split("?")[0])
            if body is None:
                # The pre-release check and anything else the launcher asks: refused, as for a
                # player without access.
                self.send_response(403)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.write(body)

        do_HEAD = do_GET

    host = Host(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=host.serve_forever, daemon=True)
    thread.start()
    return host, f"http://127.0.0.1:{host.server_address[1]}", connections


def environment(home, origin):
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/roaming", XDG_DATA_HOME=f"{home}/local",
               XDG_RUNTIME_DIR=f"{home}/run", KESTRO_LAUNCHER_CONFIG_DIR=f"{home}/config",
               KESTRO_LAUNCHER_DATA_DIR=f"{home}/data", KESTRO_LOG_DIR=f"{home}/logs",
               KESTRO_LAUNCHER_UPDATE_URL="https://127.0.0.1:9/launcher/update.json",
               KESTRO_LAUNCHER_NEWS_URL=origin + "/news/get", KESTRO_LAUNCHER_STATUS_URL=origin + "/status/get",
               KESTRO_LAUNCHER_VAZIZA_URL=origin + "/vaziza.json", KESTRO_LAUNCHER_ASSETS_BASE_URL=origin,
               KESTRO_LAUNCHER_PRERELEASE_URL=origin + "/api/auth/pre-release", KESTRO_API_URL=origin,
               KESTRO_LAUNCHER_HTTP_ALLOW_INSECURE="1", KESTRO_LAUNCHER_HTTP_ALLOWED_HOSTS="127.0.0.1",
               KESTRO_LAUNCHER_HTTP_MAX_RETRIES="1", KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS="3600000")
    env.pop("SPDLOG_LEVEL", None)
    return env


LIST_EVENTS = ("EVENT games-loaded ", "EVENT games-updated ", "EVENT games-changed ")


def first_start(invoke, origin, games, timeout, sent=None):
    """(listed, bundles) in ms for one first start of `invoke` in empty folders; `sent`, a dict,
    gets the number of game events and the bytes of their payloads until every bundle was in."""
    home = tempfile.mkdtemp(prefix="kestro-first-start-")
    try:
        start = time.perf_counter()
        proc = subprocess.Popen([invoke, "--events"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=environment(home, origin))
        listed = bundles = None
        watchdog = threading.Timer(timeout, proc.kill)
        watchdog.start()
        try:
            for line in proc.stdout:
                if not line.startswith(LIST_EVENTS):
                    continue
                now = (time.perf_counter() - start) * 1000
                event, payload = line.split(" ", 2)[1:]
                if sent is not None:
                    sent["events"] = sent.get("events", 0) + 1
                    sent["bytes"] = sent.get("bytes", 0) + len(payload.encode()) - 1
                if event == "games-changed":
                    continue
                listed_games = json.loads(payload)
                if len(listed_games) != games:
                    continue
                if listed is None:
                    if event != "games-loaded":
                        sys.exit(f"{invoke}: {event} came before games-loaded")
                    listed = now
                if all(g.get("assetsReady") for g in listed_games):
                    bundles = now
                    break
        finally:
            watchdog.cancel()
            proc.stdin.close()
            proc.kill()
            proc.wait()
        if listed is None or bundles is None:
            sys.exit(f"{invoke}: no complete list within {timeout} s")
        return listed, bundles
    finally:
        shutil.rmtree(home, ignore_errors=True)


def peer(origin, files, timeout):
    """curl: the index fetched and parsed, then every bundle over one kept connection, in turn."""
    start = time.perf_counter()
    index = subprocess.run(["curl", "--silent", "--fail", "--noproxy", "*", origin + "/vaziza.json"],
                           capture_output=True, check=True, timeout=timeout).stdout
    games = json.loads(index)["games"]
    listed = (time.perf_counter() - start) * 1000
    urls = [p for p in files if p != "/vaziza.json"]
    config = "".join(f'url = "{origin}{p}"\noutput = "/dev/null"\n' for p in urls)
    subprocess.run(["curl", "--silent", "--fail", "--noproxy", "*", "--config", "-"], input=config.encode(),
                   check=True, timeout=timeout)
    bundles = (time.perf_counter() - start) * 1000
    if len(games) != len(urls):
        sys.exit("the index and the bundles differ")
    return listed, bundles


def summary(values):
    return f"{statistics.median(values):.0f} ms ({min(values):.0f}-{max(values):.0f})"


def ratios(name, ours, other):
    r = [a / b for a, b in zip(ours, other)]
    return f"{name} {statistics.median(r):.3f} ({min(r):.3f}-{max(r):.3f})"


def main():
    args = parse()
    invoke = os.path.join(args.build, "src", "kestro-invoke")
    for program in [invoke] + ([args.baseline] if args.baseline else []):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing")
    if not shutil.which("curl"):
        sys.exit("curl is missing: scripts/bootstrap installs it")
    files = make_catalogue(args.games)
    host, origin, connections = serve(files, args.delay_ms / 1000)
    sent = {"ours": {}, "baseline": {}}
    sides = {"ours": lambda: first_start(invoke, origin, args.games, args.timeout, sent["ours"]),
             "curl": lambda: peer(origin, files, args.timeout)}
    if args.baseline:
        sides["baseline"] = lambda: first_start(args.baseline, origin, args.games, args.timeout, sent["baseline"])
    load_before = os.getloadavg()
    figures = {name: ([], []) for name in sides}
    opened = {name: [] for name in sides if name != "curl"}
    try:
        for r in range(args.rounds):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for name in order:
                before = connections[0]
                listed, bundles = sides[name]()
                if name in opened:
                    opened[name].append(connections[0] - before)
                figures[name][0].append(listed)
                figures[name][1].append(bundles)
    finally:
        host.shutdown()
    load_after = os.getloadavg()
    print(f"first start, {args.games} games, {args.delay_ms:.0f} ms added per request: cores {os.cpu_count()}, "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after; {args.rounds} rounds, alternating order")
    for name, (listed, bundles) in figures.items():
        print(f"  {name}: listed {summary(listed)}, every bundle {summary(bundles)}")
    ours_listed, ours_bundles = figures["ours"]
    print(f"  ratios ours/curl: {ratios('listed', ours_listed, figures['curl'][0])}, "
          f"{ratios('every bundle', ours_bundles, figures['curl'][1])}")
    if args.baseline:
        print(f"  ratios ours/baseline: {ratios('listed', ours_listed, figures['baseline'][0])}, "
              f"{ratios('every bundle', ours_bundles, figures['baseline'][1])} (goal <= 0.2)")
    for name, counts in opened.items():
        print(f"  connections {name} opened per start: {statistics.median(counts):.0f} ({min(counts)}-{max(counts)})")
    for name in opened:
        total = sent[name]
        print(f"  list data {name} sent the page per start: {total.get('bytes', 0) / args.rounds / 1e6:.1f} MB in "
              f"{total.get('events', 0) / args.rounds:.0f} game events")
    print("  goal: ours listed <= 1000 ms")


if __name__ == "__main__":
    main()
