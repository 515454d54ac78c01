#!/usr/bin/env python3
"""The launcher's real window under a virtual display, driven by WebKit's WebDriver, at the sizes
its players reach (build first with scripts/build; runs itself under xvfb-run and a session bus).

accounts: the demo network with ACCOUNTS more accounts for its first game; the player signs in
  from the game's accounts tab. Each round opens the tab and measures, in the page: the first paint
  (from the tab's click to the first frame that shows an account tile), the frames of a steady
  scroll through the list (300 steps of 240 px, one a frame), and the frames of POLL_SECONDS with
  the panel open while the running instances are polled every 5 s, beside the same seconds with
  the news tab open (the machine's share). Beside it, in alternating
  order, the same answer of `get_accounts_for_game` is timed through the window's bridge (a call
  from the page to its promise's result) and from the core alone (`kestro-invoke` reading the
  same stores, from its call written to its answer read): the bridge's share is their ratio.

refresh: the launcher left running with a catalogue of GAMES games (bench/e2e/first_start.py's
  content host, nothing added to its answers) while the background refresh runs every INTERVAL_MS
  (--interval-ms; the launcher's own 30 s when 0): after the first start, at every EVERY-th
  background refresh of REFRESHES (each one sends the page the list, games-updated), the resident
  and the proportional memory (RSS, PSS) of the launcher's process and of its web process. The
  growth from the EVERY-th refresh to the last is the figure: a window that keeps nothing per
  refresh stays within a few per cent.

first-start: a catalogue of GAMES games (bench/e2e/first_start.py's content host, DELAY_MS added
  to every answer) and a first start of the launcher as shipped, in empty folders: from the process
  start, the page's first paint (the launcher's own figure), the sidebar listing games and every
  game it shows having its icon; with --baseline another launcher in the same rounds, in
  alternating order. Screenshots of the window once listed and once the icons are in
  (build/artifacts/window-bench-first-start-*.png).

Figures: median, lowest and highest over the rounds, and the machine's load.

  bench/window_bench.py [--build DIR] [--case accounts|first-start|refresh] [--rounds N] [--accounts N]
                        [--games N] [--delay-ms MS] [--launcher PATH] [--baseline PATH] [--keep DIR]
                        [--interval-ms MS] [--refreshes N] [--every N]
"""
import argparse
import base64
import importlib.machinery
import importlib.util
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BROWSER_STAND_IN = ("#!/bin/sh\nexec curl --silent --show-error --fail --location --noproxy '*' --max-time 20 "
                    "-o /dev/null \"$1\"\n")


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder (build/)")
    parser.add_argument("--case", default="accounts", choices=["accounts", "first-start", "refresh"])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--accounts", type=int, default=20000)
    parser.add_argument("--poll-seconds", type=float, default=12.0)
    parser.add_argument("--games", type=int, default=1000)
    parser.add_argument("--delay-ms", type=float, default=50.0)
    parser.add_argument("--launcher", default=None, help="the launcher program (default: the build's)")
    parser.add_argument("--baseline", default=None,
                        help="first-start: another launcher program (such as one built from an earlier commit) "
                             "measured in the same rounds, in alternating order")
    parser.add_argument("--interval-ms", type=int, default=2000,
                        help="refresh: the background refresh's period (0: the launcher's own)")
    parser.add_argument("--refreshes", type=int, default=100, help="refresh: background refreshes to watch")
    parser.add_argument("--every", type=int, default=10, help="refresh: memory read at every N-th refresh")
    parser.add_argument("--keep", default=None, help="keep the launcher's folders and log in this folder")
    return parser.parse_args()


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class WebDriver:
    """WebKitWebDriver attached to the launcher's page (the launcher's automation switch)."""

    def __init__(self, inspector):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=local", f"--target={inspector}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.session = None
        for _ in range(600):
            try:
                answer = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {}}})
                self.session = answer["sessionId"]
                break
            except (OSError, RuntimeError):
                time.sleep(0.05)
        if not self.session:
            sys.exit("WebDriver did not attach to the launcher's page")
        self.call("POST", f"/session/{self.session}/timeouts", {"script": 120000, "implicit": 0})

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json; charset=utf-8"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=300) as answer:
                value = json.loads(answer.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read()[:500]!r}") from None
        if isinstance(value, dict) and "error" in value:
            raise RuntimeError(f"{method} {path}: {value}")
        return value

    def execute(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def wait(self, script, limit, *args):
        """Until the script answers something true; its answer."""
        until = time.monotonic() + limit
        while True:
            value = self.execute(script, *args)
            if value:
                return value
            if time.monotonic() > until:
                raise RuntimeError(f"gave up after {limit} s waiting for: {script}")
            time.sleep(0.05)

    def screenshot(self, path):
        # WebKit takes the picture from the next frame the view presents; drawn without compositing
        # (no graphics device) the view presents one only when something is painted, so an unseen
        # point of the page is repainted meanwhile.
        self.execute("const dot = document.createElement('div');"
                     "dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;"
                     "background:#000;opacity:0;z-index:2147483647';"
                     "document.documentElement.appendChild(dot); let on = false;"
                     "window.__benchDot = { dot, timer: setInterval(() => { on = !on; "
                     "dot.style.opacity = on ? '0.002' : '0'; }, 16) };")
        try:
            png = base64.b64decode(self.call("GET", f"/session/{self.session}/screenshot"))
        finally:
            self.execute("const d = window.__benchDot; clearInterval(d.timer); d.dot.remove();")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(png)

    def close(self):
        if self.session:
            try:
                self.call("DELETE", f"/session/{self.session}")
            except (OSError, RuntimeError):
                pass
        self.proc.terminate()
        self.proc.wait()


def sandbox_env(home, extra):
    os.makedirs(os.path.join(home, "run"), mode=0o700, exist_ok=True)
    os.makedirs(os.path.join(home, "bin"), exist_ok=True)
    stand_in = os.path.join(home, "bin", "xdg-open")
    with open(stand_in, "w") as f:
        f.write(BROWSER_STAND_IN)
    os.chmod(stand_in, 0o700)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/roaming", XDG_DATA_HOME=f"{home}/local",
               XDG_RUNTIME_DIR=f"{home}/run", KESTRO_LAUNCHER_CONFIG_DIR=f"{home}/config",
               KESTRO_LAUNCHER_DATA_DIR=f"{home}/data", KESTRO_LOG_DIR=f"{home}/logs", NO_COLOR="1",
               PATH=f"{home}/bin:" + os.environ.get("PATH", "/usr/bin:/bin"),
               KESTRO_LAUNCHER_STARTUP_REGISTRY_KEY=f"{home}/autostart")
    env.pop("SPDLOG_LEVEL", None)
    env.update(extra)
    return env


class Launcher:
    """The launcher as shipped in its window, with the automation switch, and its driver."""

    def __init__(self, program, env):
        inspector = f"127.0.0.1:{free_port()}"
        env = dict(env, KESTRO_LAUNCHER_TEST_AUTOMATION="1", WEBKIT_INSPECTOR_SERVER=inspector)
        self.output = []
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        painted = threading.Event()

        def read():
            for line in self.proc.stdout:
                self.output.append(line)
                if "UI first paint after" in line:
                    painted.set()
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        if not painted.wait(120):
            self.stop()
            sys.exit("the launcher never painted its page:\n" + "".join(self.output[-30:]))
        self.driver = WebDriver(inspector)

    def stop(self):
        if getattr(self, "driver", None):
            self.driver.close()
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def skip_welcome(d):
    """A first start welcomes the player over everything; the player skips it."""
    d.wait("return document.querySelector('[data-testid=welcome-screen]') !== null"
           " || document.querySelector('[data-testid=game-item]') !== null;", 120)
    if d.execute("return document.querySelector('[data-testid=onboarding-skip-btn]') !== null;"):
        d.execute("document.querySelector('[data-testid=onboarding-skip-btn]').click();")
        d.wait("return document.querySelector('[data-testid=welcome-screen]') === null;", 60)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(-(-p * len(ordered) // 100)) - 1))]


def spread(values, unit="ms"):
    return f"{statistics.median(values):.1f} {unit} ({min(values):.1f}-{max(values):.1f})"


# ---- accounts

# Opens the tab: the first paint is the start of the frame after the one in which a tile is on
# the page; the frames of the following seconds, while the backend's list comes in, are kept too.
OPEN_TAB_AND_PAINT = """
const done = arguments[arguments.length - 1];
const tab = document.querySelector('[data-testid=game-tab-accounts]');
const start = performance.now();
let seen = false;
let painted = null;
let last = start;
const after = [];
const loop = (t) => {
  if (painted !== null) after.push(t - last);
  else if (seen) painted = t - start;
  else seen = document.querySelector('[data-testid=account-tile]') !== null;
  last = t;
  if (painted === null || t - start < 4000) requestAnimationFrame(loop);
  else done({ painted, longest: after.length ? Math.max(...after) : 0 });
};
tab.click();
requestAnimationFrame(loop);
"""

SCROLL = """
const done = arguments[arguments.length - 1];
const steps = arguments[0];
const el = document.querySelector('[data-testid=accounts-virtual]');
const frame = () => new Promise((go) => requestAnimationFrame(go));
(async () => {
  const frames = [];
  let last = await frame();
  for (let i = 0; i < steps; i++) {
    el.scrollTop += 240;
    const now = await frame();
    frames.push(now - last);
    last = now;
  }
  done({ frames, tiles: document.querySelectorAll('[data-testid=account-tile]').length, top: el.scrollTop });
})();
"""

IDLE_FRAMES = """
const done = arguments[arguments.length - 1];
const seconds = arguments[0];
const frames = [];
let last = null;
const end = performance.now() + seconds * 1000;
const loop = (t) => {
  if (last !== null) frames.push(t - last);
  last = t;
  if (t < end) requestAnimationFrame(loop); else done(frames);
};
requestAnimationFrame(loop);
"""

BRIDGE_CALL = """
const done = arguments[arguments.length - 1];
const start = performance.now();
window.__KESTRO_BRIDGE__.invoke('get_accounts_for_game', { gameUid: arguments[0] })
  .then((list) => done({ ms: performance.now() - start, count: list.length }))
  .catch((e) => done({ error: String(e) }));
"""


class Invoke:
    """kestro-invoke on a copy of the launcher's stores, one call a line."""

    def __init__(self, build, env, config_copy):
        env = dict(env, KESTRO_LAUNCHER_CONFIG_DIR=config_copy, KESTRO_LAUNCHER_OFFLINE_MODE="1")
        self.proc = subprocess.Popen([os.path.join(build, "src", "kestro-invoke")], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)

    def call(self, line):
        start = time.perf_counter()
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        took = (time.perf_counter() - start) * 1000
        if not answer.startswith("OK "):
            sys.exit(f"kestro-invoke answered {answer[:200]!r}")
        return took, answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def accounts_case(args, program, work):
    demo = subprocess.Popen([os.path.join(args.build, "tests", "kestro-demo-network"), "--stop-on-eof",
                             "--accounts", str(args.accounts)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    demo_env = {}
    for line in demo.stdout:
        if line.startswith("# ready"):
            break
        name, _, value = line.removeprefix("export ").strip().partition("=")
        demo_env[name] = value.strip("'")
    game = "ember"
    env = sandbox_env(os.path.join(work, "home"), demo_env)
    launcher = Launcher(program, env)
    d = launcher.driver
    invoke = None
    try:
        skip_welcome(d)
        d.wait("return document.querySelector('[data-testid=game-item][data-uid=ember]') !== null;", 120)
        d.execute("document.querySelector('[data-testid=game-item][data-uid=ember]').click();")
        d.wait("return document.querySelector('[data-testid=game-view-content]')?.dataset.game === 'ember';", 60)
        # When the demo network offers a release of the launcher, the player puts it off.
        try:
            d.wait("return document.querySelector('[data-testid=later-button]') !== null;", 5)
            d.execute("document.querySelector('[data-testid=later-button]').click();")
            d.wait("return document.querySelector('[data-testid=update-modal]') === null;", 60)
        except RuntimeError:
            pass
        d.execute("document.querySelector('[data-testid=game-tab-accounts]').click();")
        d.wait("return document.querySelector('[data-testid=accounts-sign-in]') !== null;", 60)
        d.execute("document.querySelector('[data-testid=accounts-sign-in]').click();")
        d.wait("return document.querySelector('[data-testid=auth-sign-in]') !== null;", 60)
        d.execute("document.querySelector('[data-testid=auth-sign-in]').click();")
        signed = time.perf_counter()
        d.wait("return document.querySelector('[data-testid=account-tile]') !== null;", 900)
        print(f"signed in and synced {args.accounts} accounts: {time.perf_counter() - signed:.1f} s", flush=True)
        d.screenshot(os.path.join(args.build, "artifacts", "window-bench-accounts.png"))
        # The core alone, on a copy of the stores the launcher wrote (offline).
        config_copy = os.path.join(work, "config-copy")
        # Without the stored sign-in: a session restored by a second core would renew the tokens the
        # launcher holds.
        shutil.copytree(env["KESTRO_LAUNCHER_CONFIG_DIR"], config_copy,
                        ignore=shutil.ignore_patterns("kestro-launcher.lock", "auth_session.json"))
        invoke = Invoke(args.build, env, config_copy)
        call = "get_accounts_for_game " + json.dumps({"gameUid": game})
        invoke.call(call)
        paints, syncing, scroll_frames, poll_frames, bridge, core, polls_max = [], [], [], [], [], [], []
        control_max = []
        for r in range(args.rounds):
            # Away from the tab and back: the panel is made anew.
            d.execute("document.querySelector('[data-testid=game-tab-news]').click();")
            d.wait("return document.querySelector('[data-testid=account-tile]') === null;", 60)
            # The control: the same seconds with the news tab open, polls and all, show what the
            # machine's load alone does to the frames.
            control = d.execute_async(IDLE_FRAMES, args.poll_seconds)
            control_max.append(max(control))
            opened = d.execute_async(OPEN_TAB_AND_PAINT)
            paints.append(opened["painted"])
            syncing.append(opened["longest"])
            result = d.execute_async(SCROLL, 300)
            scroll_frames.extend(result["frames"])
            idle = d.execute_async(IDLE_FRAMES, args.poll_seconds)
            poll_frames.extend(idle)
            polls_max.append(max(idle))
            sides = [lambda: bridge.append(d.execute_async(BRIDGE_CALL, game)["ms"]),
                     lambda: core.append(invoke.call(call)[0])]
            for side in (sides if r % 2 == 0 else reversed(sides)):
                side()
            print(f"round {r + 1}: first paint {paints[-1]:.0f} ms, longest frame of the next 4 s {syncing[-1]:.0f} ms, "
                  f"scroll p95 {percentile(result['frames'], 95):.1f} ms, "
                  f"longest frame with the panel open {polls_max[-1]:.0f} ms (news tab {control_max[-1]:.0f} ms), bridge {bridge[-1]:.0f} ms, "
                  f"core {core[-1]:.0f} ms", flush=True)
        d.screenshot(os.path.join(args.build, "artifacts", "window-bench-accounts-scrolled.png"))
        ratios = [b / c for b, c in zip(bridge, core)]
        return [f"{args.accounts} accounts in the real window:",
                f"  first paint after the tab opens: {spread(paints)} (goal <= 500 ms); longest frame of the 4 s after "
                f"it, while the backend's list comes in: {spread(syncing)}",
                f"  scroll frames: p95 {percentile(scroll_frames, 95):.1f} ms, max {max(scroll_frames):.1f} ms "
                f"over {len(scroll_frames)} frames (goal p95 <= 33 ms)",
                f"  frames with the panel open for {args.poll_seconds:.0f} s (polls every 5 s): longest per round "
                f"{spread(polls_max)}, p99 {percentile(poll_frames, 99):.1f} ms (goal: none > 100 ms); the same seconds with "
                f"the news tab open instead: longest per round {spread(control_max)}",
                f"  get_accounts_for_game: bridge {spread(bridge)}, core alone {spread(core)}, "
                f"ratio {statistics.median(ratios):.2f} ({min(ratios):.2f}-{max(ratios):.2f})"]
    finally:
        if invoke:
            invoke.close()
        launcher.stop()
        if args.keep:
            with open(os.path.join(work, "launcher-output.txt"), "w") as f:
                f.write("".join(launcher.output))
        demo.stdin.close()
        demo.wait()


# ---- first start

def first_start_round(args, program, work, origin, first_start, shots):
    """(first paint, listed, every icon) in ms from the process start, for one first start."""
    home = tempfile.mkdtemp(prefix="round-", dir=work)
    env = sandbox_env(home, {})
    env.update({k: v for k, v in first_start.environment(os.path.join(home, "unused"), origin).items()
                if k.startswith("KESTRO_LAUNCHER_") and not k.endswith("_DIR")})
    env.pop("KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS", None)
    launcher = Launcher(program, env)
    d = launcher.driver
    try:
        painted = next(int(line.split("UI first paint after ")[1].split()[0])
                       for line in launcher.output if "UI first paint after" in line)
        d.wait("return document.querySelectorAll('[data-testid=game-item]').length;", 600)
        listed = (time.perf_counter() - launcher.started) * 1000
        skip_welcome(d)
        if shots:
            # The splash fades once the list is known, after its shortest showing.
            d.wait("return document.querySelector('[data-testid=splash-loading]') === null;", 60)
            d.screenshot(os.path.join(args.build, "artifacts", "window-bench-first-start-listed.png"))
        # The sidebar's items that its list shows: the list is shorter than the window and draws a
        # few items past its ends, which load their pictures when scrolled to.
        d.wait("const items = [...document.querySelectorAll('[data-testid=game-item]')]"
               ".filter((b) => { const r = b.getBoundingClientRect();"
               " const v = b.closest('[role=listbox]').getBoundingClientRect();"
               " return r.bottom > v.top && r.top < v.bottom; });"
               "return items.length > 0 && items.every((b) => { const i = b.querySelector('img');"
               " return i && i.complete && i.naturalWidth > 0; });", 900)
        icons = (time.perf_counter() - launcher.started) * 1000
        if shots:
            d.screenshot(os.path.join(args.build, "artifacts", "window-bench-first-start-icons.png"))
        return painted, listed, icons
    finally:
        launcher.stop()
        shutil.rmtree(home, ignore_errors=True)


def load_first_start():
    """bench/e2e/first_start.py, whose catalogue and content host the window's cases share."""
    loader = importlib.machinery.SourceFileLoader("first_start", os.path.join(HERE, "e2e", "first_start.py"))
    module_plan = importlib.util.spec_from_loader("first_start", loader)
    first_start = importlib.util.module_from_spec(module_plan)
    loader.exec_module(first_start)
    return first_start


def first_start_case(args, program, work):
    first_start = load_first_start()
    files = first_start.make_catalogue(args.games)
    host, origin, _ = first_start.serve(files, args.delay_ms / 1000)
    sides = {"ours": program}
    if args.baseline:
        sides["baseline"] = args.baseline
    figures = {name: ([], [], []) for name in sides}
    try:
        for r in range(args.rounds):
            for name in (list(sides) if r % 2 == 0 else list(reversed(sides))):
                result = first_start_round(args, sides[name], work, origin, first_start, r == 0 and name == "ours")
                for series, value in zip(figures[name], result):
                    series.append(value)
                print(f"round {r + 1} {name}: first paint {result[0]:.0f} ms, games in the sidebar by {result[1]:.0f} ms, "
                      f"every shown icon by {result[2]:.0f} ms after the start", flush=True)
    finally:
        host.shutdown()
    lines = [f"first start in the real window, {args.games} games, {args.delay_ms:.0f} ms added per request "
             f"(times from the process start; the sidebar is read once WebDriver has attached, after the first paint):"]
    for name, (painted, listed, icons) in figures.items():
        lines.append(f"  {name}: page painted {spread(painted)}, games in the sidebar by {spread(listed)}, "
                     f"every shown icon by {spread(icons)}")
    if args.baseline:
        ratios = [a / b for a, b in zip(figures["ours"][2], figures["baseline"][2])]
        lines.append(f"  every shown icon, ours/baseline: {statistics.median(ratios):.3f} "
                     f"({min(ratios):.3f}-{max(ratios):.3f})")
    return lines


# ---- refresh

def memory_of(pid):
    """(RSS, PSS, private) of a process in KiB, or None when it is gone. The proportional share
    moves with the other processes that map the same libraries; the private pages are the
    process's own."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line and not line.startswith(" "))
        kib = {name: int(value.split()[0]) for name, value in fields.items() if value.strip().endswith("kB")}
        return kib["Rss"], kib["Pss"], kib["Private_Clean"] + kib["Private_Dirty"]
    except (OSError, KeyError, ValueError):
        return None


def web_process_of(pid):
    """The launcher's web process (the one that runs the page), or None."""
    try:
        children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True).stdout.split()
    except OSError:
        return None
    for child in children:
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return int(child)
        except OSError:
            pass
    return None


def mib(kib):
    return f"{kib / 1024:.0f}"


def figures(memory):
    rss, pss, private = memory
    return f"RSS {mib(rss)} MiB, PSS {mib(pss)} MiB, private {mib(private)} MiB"


def refresh_case(args, program, work):
    first_start = load_first_start()
    files = first_start.make_catalogue(args.games)
    host, origin, _ = first_start.serve(files, 0)
    home = os.path.join(work, "home")
    env = sandbox_env(home, {})
    env.update({k: v for k, v in first_start.environment(os.path.join(work, "unused"), origin).items()
                if k.startswith("KESTRO_LAUNCHER_") and not k.endswith("_DIR")})
    if args.interval_ms > 0:
        env["KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS"] = str(args.interval_ms)
    else:
        env.pop("KESTRO_LAUNCHER_GAMES_REFRESH_INTERVAL_MS", None)
    launcher = Launcher(program, env)
    d = launcher.driver
    samples = []
    try:
        skip_welcome(d)
        d.wait("return document.querySelectorAll('[data-testid=game-item]').length > 0;", 600)
        web = web_process_of(launcher.proc.pid)
        started = time.monotonic()
        seen = 0  # lines of the launcher's output read so far
        refreshes = -1  # the first start's own listing is not a background refresh
        until = time.monotonic() + 600 + args.refreshes * (args.interval_ms / 1000 if args.interval_ms else 30) * 3
        # Each background refresh logs its start: the memory is read as the next one starts, when
        # the page has had the period to take the last list in.
        while refreshes < args.refreshes:
            if launcher.proc.poll() is not None:
                sys.exit("the launcher ended:\n" + "".join(launcher.output[-30:]))
            if time.monotonic() > until:
                sys.exit(f"only {refreshes} background refreshes came")
            lines = launcher.output[seen:]
            seen += len(lines)
            for line in lines:
                if "Fetching games from vaziza repository" not in line:
                    continue
                refreshes += 1
                if refreshes == 0 or refreshes % args.every:
                    continue
                own = memory_of(launcher.proc.pid)
                page = memory_of(web) if web else None
                if own is None:
                    sys.exit("the launcher's memory cannot be read")
                samples.append((refreshes, time.monotonic() - started, own, page or (0, 0, 0)))
                print(f"after {refreshes} refreshes ({samples[-1][1]:.0f} s): launcher {figures(own)}; "
                      f"web process {figures(samples[-1][3])}; load {os.getloadavg()[0]:.1f}", flush=True)
            time.sleep(0.05)
    finally:
        launcher.stop()
        host.shutdown()
        if args.keep:
            with open(os.path.join(work, "launcher-output.txt"), "w") as f:
                f.write("".join(launcher.output))

    period = f"{args.interval_ms} ms" if args.interval_ms else "the launcher's own period"
    first, last = samples[0], samples[-1]

    def both(sample):
        return [own + page for own, page in zip(sample[2], sample[3])]

    # From the first reading to the last, and the lowest and highest of all readings: the page's
    # JavaScript heap is collected in steps, so the web process's figures rise and fall.
    def change(of):
        a, b = of(first), of(last)
        return ", ".join(f"{kind} {mib(a[k])} -> {mib(b[k])} MiB ({(b[k] - a[k]) / a[k] * 100 if a[k] else 0:+.1f} %, "
                         f"{mib(min(of(x)[k] for x in samples))}-{mib(max(of(x)[k] for x in samples))})"
                         for k, kind in enumerate(["RSS", "PSS", "private"]))
    return [f"background refresh in the real window, {args.games} games, every {period}, {args.refreshes} refreshes "
            f"({last[1] - first[1]:.0f} s from refresh {first[0]} to {last[0]}):",
            f"  launcher {change(lambda x: x[2])}",
            f"  web process {change(lambda x: x[3])}",
            f"  the two {change(both)}",
            "  goal: the launcher's RSS under +5 % from the first sample to the last (PSS moves with what other "
            "processes share)"]


def main():
    args = parse()
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "dbus-run-session", "--",
                               sys.executable, *sys.argv])
    program = args.launcher or os.path.join(args.build, "src", "kestro-launcher")
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: scripts/build")
    if not shutil.which("WebKitWebDriver"):
        sys.exit("WebKitWebDriver is missing: scripts/bootstrap installs it")
    work = args.keep or tempfile.mkdtemp(prefix="kestro-window-bench-")
    os.makedirs(work, exist_ok=True)
    load_before = os.getloadavg()
    try:
        cases = {"accounts": accounts_case, "first-start": first_start_case, "refresh": refresh_case}
        lines = cases[args.case](args, program, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    load_after = os.getloadavg()
    rounds = "" if args.case == "refresh" else f"; {args.rounds} rounds"
    print(f"cores {os.cpu_count()}, load average {load_before[0]:.1f} before, {load_after[0]:.1f} after{rounds}")
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
