// End-to-end harness: serves the end-to-end build (dist-e2e) from a loopback port and drives the
// system's Chromium through playwright-core. The pages answer from the fake core.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { after, afterEach, before } from 'node:test';
import { setTimeout as pause } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { inspect } from 'node:util';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
// KESTRO_UI_DIST serves another build (a bench compares two builds side by side in one run).
const dist = resolve(process.env.KESTRO_UI_DIST ?? resolve(here, '..', 'dist-e2e'));
export const artifactsDir = process.env.KESTRO_ARTIFACTS_DIR ?? resolve(here, '..', '..', 'build', 'artifacts');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

// A file of the build, or the entry document for any other path (the shell answers so too).
function fileFor(urlPath) {
  const path = normalize(decodeURIComponent(urlPath.split('?')[0]));
  const candidate = join(dist, path);
  if (candidate.startsWith(dist + sep)) {
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // not there: the entry document
    }
  }
  return join(dist, 'index.html');
}

export async function startServer() {
  const server = createServer((req, res) => {
    const file = fileFor(req.url ?? '/');
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((ok) => server.close(ok)) };
}

function chromiumPath() {
  if (process.env.KESTRO_CHROMIUM) return process.env.KESTRO_CHROMIUM;
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

const VIEWPORT = { width: 1920, height: 1080 };

// How long one step of a test (a click, a drag, a wait for an element or a condition) may take
// before it fails with Playwright's account of what it waited for: a safety net far above what a
// step takes on a loaded machine, where a page's render may take seconds. A step waits for what
// it needs (an element there and still, a condition the page brings about), never for a time.
export const STEP_LIMIT_MS = 60_000;

// How far each page's CPU is slowed (KESTRO_E2E_CPU_THROTTLE, a factor: 6 runs its scripts, styles
// and layout six times slower), to bring out on purpose the checks that count on the page's pace.
// Unset, the page runs at the machine's own pace.
const CPU_THROTTLE = (() => {
  const text = process.env.KESTRO_E2E_CPU_THROTTLE;
  if (text === undefined || text === '') return 1;
  const rate = Number(text);
  if (!Number.isFinite(rate) || rate < 1) {
    throw new Error(`KESTRO_E2E_CPU_THROTTLE must be a factor of at least 1, not ${JSON.stringify(text)}`);
  }
  return rate;
})();

// A new page of `context`, slowed by CPU_THROTTLE before it loads anything. Every page of the
// tests comes from here.
export async function newPage(context) {
  const page = await context.newPage();
  if (CPU_THROTTLE > 1) {
    const session = await context.newCDPSession(page);
    await session.send('Emulation.setCPUThrottlingRate', { rate: CPU_THROTTLE });
  }
  return page;
}

// The pauses between two reads of a check that does not hold yet: soon at first, then every
// 200 ms. Only the polling waits for a time; what the check waits for is its condition.
const POLL_PAUSES_MS = [0, 10, 25, 50, 100, 200];

// Why `value` does not meet `expected`, or null when it does. `expected` is a function of the
// value (it holds when it returns true, or nothing without throwing: a few `assert`s), a regular
// expression the value (a string) matches, or a value it deeply and strictly equals.
function unmet(value, expected) {
  if (typeof expected === 'function') {
    let holds;
    try {
      holds = expected(value);
    } catch (error) {
      return error.message;
    }
    if (holds === true || holds === undefined) return null;
    if (holds === false) return 'the check returned false';
    throw new TypeError(`a check returns true, false or nothing, not ${inspect(holds)}`);
  }
  try {
    if (expected instanceof RegExp) assert.match(value, expected);
    else assert.deepStrictEqual(value, expected);
    return null;
  } catch (error) {
    return error.message;
  }
}

// What a read last gave or threw, for a failure.
function lastSeen(last) {
  if (last === undefined) return 'nothing: no read answered';
  if ('error' in last) return `an error: ${String(last.error?.message ?? last.error).split('\n')[0]}`;
  return inspect(last.value, { depth: 8, breakLength: 120, maxArrayLength: 50, maxStringLength: 2000 });
}

// `read()`, or a failure once the step limit is reached at `deadline`.
async function readBy(read, deadline) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error('the read did not answer within the step limit')), Math.max(0, deadline - Date.now()));
  });
  try {
    return await Promise.race([read(), late]);
  } finally {
    clearTimeout(timer);
  }
}

// The one way a test checks what the page shows or the fake core holds: reads it with `read()`
// (an async function: a locator's text, an evaluation, the core's calls) until it meets `expected`
// (see unmet), and gives the value that met it. A page renders, loads and lays things out at its
// own pace, which a loaded machine stretches to seconds: a value read once, right after the step
// that changed it or after waiting for something else, may be one the page has not settled on
// yet. So every check waits for its own condition, up to STEP_LIMIT_MS, and its failure names
// `what` was checked (by default the read's own source) with the value last read and why it fell
// short. A read that throws (an element not there yet) is read again.
export async function expectEventually(read, expected, what = read.toString().replace(/\s+/g, ' ')) {
  const deadline = Date.now() + STEP_LIMIT_MS;
  let last;
  let why;
  for (let round = 0; ; round++) {
    try {
      last = { value: await readBy(read, deadline) };
    } catch (error) {
      last = { error };
    }
    why = 'value' in last ? unmet(last.value, expected) : 'the read failed';
    if (why === null) return last.value;
    if (Date.now() >= deadline) {
      throw new assert.AssertionError({
        message: `${what}: not so within ${STEP_LIMIT_MS} ms. Last seen: ${lastSeen(last)}\n${why}`,
        actual: last && 'value' in last ? last.value : undefined,
        expected: typeof expected === 'function' ? expected.toString() : expected,
        operator: 'expectEventually',
      });
    }
    await pause(POLL_PAUSES_MS[Math.min(round, POLL_PAUSES_MS.length - 1)]);
  }
}

// Types `text` into `field` (a locator of an input) as one step that leaves the field holding
// exactly the text, the page agreeing. Keys sent one by one after a separate clear may meet a
// render between them that writes the page's model, still the old text, back into the field, and
// land after it; `fill` replaces the field's whole text in one input event instead. The field is
// then read back, once the page has handled that input and rendered: a page that filled the field
// itself meanwhile (its current value, arriving late) wrote over the text, which is typed again
// until the field holds it. Before typing, wait for what the page fills in to be there.
export async function typeInto(field, text) {
  await expectEventually(
    async () => {
      await field.fill(text);
      return field.inputValue();
    },
    text,
    `the field ${field} holds the text typed`,
  );
}

// One browser with a fresh profile, and a context of pages of 1920 by 1080 (`context`).
export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  const context = await browser.newContext({ viewport: VIEWPORT });
  context.setDefaultTimeout(STEP_LIMIT_MS);
  const close = async () => {
    await Promise.allSettled(contextsClosing);
    await browser.close();
  };
  return { browser, context, close };
}

// The contexts of clock pages being closed, which the browser waits for.
const contextsClosing = new Set();

// The pages on Playwright's clock.
const clockPages = new WeakSet();

// Where a clock page's time stands when it opens, unless the test names a time.
const CLOCK_START = 1000;

// What the page shows for a while and then takes away by itself (toasts, tip cards), recorded
// in the page as its own clock saw it: each one's texts, when it appeared (`shownAt`) and when it
// began to go (`goneAt`: its leave transition starts, which Vue marks with a "-leave-" class, or
// it is removed). A test asks what came and for how long without racing its few seconds on
// screen, and measures the time from the page's own moments, never from its steps.
function recordPassing() {
  const records = [];
  const live = new Map();
  const seen = new WeakSet();
  window.__PASSING__ = records;
  const text = (el, ids) => el.querySelector(ids.map((id) => `[data-testid="${id}"]`).join(','))?.textContent?.trim() ?? '';
  const look = () => {
    const now = Date.now();
    for (const el of document.querySelectorAll('[data-testid="k-toast"], [data-testid="contextual-tip"]')) {
      if (seen.has(el)) continue;
      seen.add(el);
      const record = {
        testId: el.dataset.testid,
        variant: el.dataset.variant ?? null,
        title: text(el, ['k-toast-title', 'tip-title']),
        message: text(el, ['k-toast-message', 'tip-content']),
        shownAt: now,
        goneAt: null,
      };
      records.push(record);
      live.set(el, record);
    }
    for (const [el, record] of live) {
      if (el.isConnected && !/-leave-/.test(el.className)) continue;
      record.goneAt = now;
      live.delete(el);
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
}

// A page of the build on the fake core. `script(core)` runs on the fake before the page's first
// call (it is sent to the page as source text, so it may use only its argument). With `clock`
// the page runs on Playwright's clock, which stands still from the page's first moment (at
// `clock.time`, or CLOCK_START for `true`) and moves only as the test moves it (page.clock.runFor
// and fastForward): the page's timers, its animation frames and its dates follow the test's steps
// alone, however slow the machine. Playwright's clock belongs to a whole browser context, so such
// a page gets a context of its own, closed with the page. With `record` the page records its
// toasts and tips as they come and go (recordPassing). `pageErrors` holds the uncaught errors and
// rejections alone.
export async function openPage(context, baseUrl, path, script, { clock = false, record = false } = {}) {
  let page;
  if (clock) {
    const own = await context.browser().newContext({ viewport: VIEWPORT });
    own.setDefaultTimeout(STEP_LIMIT_MS);
    page = await newPage(own);
    // The context goes with its page; the browser closes only once it has gone.
    page.once('close', () => {
      const closing = own.close();
      contextsClosing.add(closing);
      void closing.finally(() => contextsClosing.delete(closing));
    });
    clockPages.add(page);
    const start = clock === true ? CLOCK_START : clock.time;
    // Installed a minute early, so that the pause never lies in the clock's past however long
    // the two calls take.
    await page.clock.install({ time: start - 60_000 });
    await page.clock.pauseAt(start);
  } else {
    page = await newPage(context);
  }
  const errors = [];
  const pageErrors = [];
  page.on('pageerror', (error) => {
    errors.push(String(error));
    pageErrors.push(String(error));
  });
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  if (record) await page.addInitScript(`(${recordPassing.toString()})();`);
  if (script) {
    await page.addInitScript(`window.__KESTRO_FAKE_SCRIPT__ = ${script.toString()};`);
  }
  await page.goto(`${baseUrl}${path}`);
  return { page, errors, pageErrors };
}

// What the page has shown of `testId` ('k-toast', 'contextual-tip') so far, in order.
export const shownOf = (page, testId) => page.evaluate((id) => window.__PASSING__.filter((r) => r.testId === id), testId);

// The toasts the page has shown so far, in order.
export const toastsShown = (page) => shownOf(page, 'k-toast');

// Waits until the page has shown a toast whose title or message holds `text` (it may have gone
// since), and gives the first such toast.
export async function toastShown(page, text) {
  const holds = (r) => `${r.title}\n${r.message}`.includes(text);
  const shown = await expectEventually(() => toastsShown(page), (toasts) => toasts.some(holds), `a toast holding "${text}" shown`);
  return shown.find(holds);
}

// The page's time (on a clock page, where its clock stands).
export const pageTime = (page) => page.evaluate(() => Date.now());

// Moves a clock page's time on to `time` (a time of the page's clock, not before where it stands).
export async function runTo(page, time) {
  const now = await pageTime(page);
  assert.ok(time >= now, `the page's clock stands at ${now}, past ${time}`);
  await page.clock.runFor(time - now);
}

// A clock page past its splash. Once the game list is known (the splash's loading tip goes then,
// after the page's scripts have loaded, which takes real time), the splash holds until 1200 ms
// from the page's first moment, then fades for 300 ms, on the page's clock.
export async function pastSplash(page) {
  await page.locator('[data-testid="splash-screen"]:not(:has([data-testid="splash-tip"]))').waitFor();
  await page.clock.runFor(1500);
  await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
}

// How far a clock page's time moves on before a screenshot: a few frames, which a transition the
// page began (a view fading in, a toast sliding in, a menu closing) needs to get under way.
const TRANSITION_FRAMES_MS = 100;

// The transitions the page began end before its screenshot. A transition starts on an animation
// frame after the element came, and a clock page has its frames only as its clock moves: a view
// that came after the test last moved the clock (it loads in real time) would stay invisible, at
// the start of its fade, in every screenshot. So a clock page's time moves on by a few frames
// first; then the shot waits for the transitions under way to end.
async function transitionsEnded(page) {
  if (clockPages.has(page)) {
    await page.clock.runFor(TRANSITION_FRAMES_MS);
  } else {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  }
  await animationsSettled(page);
}

// What a screenshot is for: the page's main content (the view in the launcher's page, else the
// page's own root) is laid out and wholly opaque, not blank or half faded in.
async function assertContentShown(page, name) {
  const shown = () =>
    page.evaluate(() => {
      const content = document.querySelector('#main-content > *') ?? document.querySelector('#app > *');
      if (!content) return { what: 'nothing in #app' };
      const box = content.getBoundingClientRect();
      let opacity = 1;
      for (let el = content; el; el = el.parentElement) opacity *= Number(getComputedStyle(el).opacity);
      const what = `${content.tagName.toLowerCase()}[data-testid=${content.dataset.testid ?? ''}]`;
      return { what, width: box.width, height: box.height, opacity };
    });
  await expectEventually(shown, (s) => s.width > 0 && s.height > 0 && s.opacity > 0.99, `${name}: the page's content shown whole`);
}

// The page's views scroll inside the window, so a whole page needs a window as tall as its
// content (`tall`). The page's transitions end first, and the shot waits for its content to be
// shown, refused when it never is (assertContentShown).
export async function screenshot(page, name, { tall = false } = {}) {
  mkdirSync(artifactsDir, { recursive: true });
  await transitionsEnded(page);
  await assertContentShown(page, name);
  const viewport = page.viewportSize();
  if (tall) {
    const height = await page.evaluate(() => document.querySelector('#app > *')?.scrollHeight ?? 0);
    await page.setViewportSize({ width: viewport.width, height: Math.max(viewport.height, height) });
  }
  await page.screenshot({ path: join(artifactsDir, name) });
  if (tall) await page.setViewportSize(viewport);
}

// Waits until no finite animation or transition runs (a view still fading in moves under a drag);
// endless ones, such as a loading pulse, are ignored.
export async function animationsSettled(page) {
  const running = () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity && a.playState === 'running')
        .map((a) => `${a.animationName ?? a.transitionProperty ?? 'animation'} of ${a.effect?.target?.dataset?.testid ?? a.effect?.target?.tagName?.toLowerCase()}`),
    );
  await expectEventually(running, [], 'the animations and transitions still running');
}

// Drags `source` onto `target` (locators of one page) as a player would, and waits for what the
// drag needs. Before it, the page at rest: no transition under way, so that nothing slides over
// the frames or moves them between the press and the release. After it, the drag ended (the
// source has its dragend) with the drop acknowledged: the page received it on `target`, so that
// the test goes on from what the page made of the drop (a write, or none) instead of racing it,
// and a drop that went elsewhere, or nowhere, fails here rather than passing for one that changed
// nothing.
export async function drag(source, target, options) {
  const page = source.page();
  await animationsSettled(page);
  const onto = await target.elementHandle();
  const seen = await page.evaluateHandle(() => {
    const events = { drop: null, ended: false };
    document.addEventListener('drop', (e) => (events.drop = e.target), { capture: true, once: true });
    document.addEventListener('dragend', () => (events.ended = true), { capture: true, once: true });
    return events;
  });
  await source.dragTo(target, options);
  await page.waitForFunction((events) => events.ended, seen);
  const landed = await seen.evaluate((events, el) => {
    if (!events.drop) return 'no drop';
    if (el.contains(events.drop)) return 'on the target';
    return `a drop on ${events.drop.tagName.toLowerCase()}[data-testid=${events.drop.dataset?.testid ?? ''}]`;
  }, onto);
  await Promise.all([seen.dispose(), onto.dispose()]);
  assert.equal(landed, 'on the target', 'where the drag ended');
}

// Waits until the boxes of every element `selector` matches keep still for five frames in a row
// (widgets that load their data grow and push the ones below them).
export async function layoutSettled(page, selector) {
  await page.evaluate(
    (sel) =>
      new Promise((done) => {
        let last = '';
        let still = 0;
        const check = () => {
          const now = JSON.stringify([...document.querySelectorAll(sel)].map((e) => e.getBoundingClientRect()));
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= 5) done();
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    selector,
  );
}

// Pages pushed on the returned list are closed after each test, a failed one too (with a page on
// Playwright's clock goes its context).
function pagesClosedAfterEach() {
  const pages = [];
  afterEach(async () => {
    await Promise.all(pages.splice(0).map((page) => page.close()));
  });
  return pages;
}

// One server of the build and one browser for all the tests of a file: started before the first
// test, closed after the last. `open(path, script, options)` is openPage on them, recording the
// page's toasts and tips, and the page it gives is closed after its test. `server` and `browser` are set once the tests run, for a page a
// test makes by hand.
export function sharedBrowser() {
  const pages = pagesClosedAfterEach();
  const shared = {
    server: undefined,
    browser: undefined,
    async open(path, script, options) {
      const opened = await openPage(shared.browser.context, shared.server.url, path, script, { ...options, record: true });
      pages.push(opened.page);
      return opened;
    },
  };
  before(async () => {
    shared.server = await startServer();
    shared.browser = await startBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}
