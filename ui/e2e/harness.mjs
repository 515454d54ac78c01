// End-to-end harness: serves the end-to-end build (dist-e2e) from a loopback port and drives the
// system's Chromium through playwright-core. The pages answer from the fake core.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { after, afterEach, before } from 'node:test';
import { fileURLToPath } from 'node:url';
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

// One browser with a fresh profile; pages of 1920 by 1080.
export async function startBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'kestro-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    viewport: { width: 1920, height: 1080 },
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
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page of the build on the fake core. `script(core)` runs on the fake before the page's first
// call (it is sent to the page as source text, so it may use only its argument). With `clock`
// the page runs on Playwright's clock: a test that measures a duration pauses it and advances it
// (page.clock), and never asserts on real elapsed time; with clock 'paused' time stands still from
// the page's first moment, and an object is the clock's install options (its start time). Playwright's
// clock belongs to a whole browser context, so such a page gets a browser of its own, closed with
// the page. `pageErrors` holds the uncaught errors and rejections alone.
export async function openPage(context, baseUrl, path, script, { clock = false } = {}) {
  let page;
  if (clock) {
    const own = await startBrowser();
    page = await own.context.newPage();
    page.once('close', () => void own.close());
    await page.clock.install(typeof clock === 'object' ? clock : { time: 0 });
  } else {
    page = await context.newPage();
  }
  if (clock === 'paused') await page.clock.pauseAt(1000);
  const errors = [];
  const pageErrors = [];
  page.on('pageerror', (error) => {
    errors.push(String(error));
    pageErrors.push(String(error));
  });
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  if (script) {
    await page.addInitScript(`window.__KESTRO_FAKE_SCRIPT__ = ${script.toString()};`);
  }
  await page.goto(`${baseUrl}${path}`);
  return { page, errors, pageErrors };
}

// The page's views scroll inside the window, so a whole page needs a window as tall as its
// content (`tall`).
export async function screenshot(page, name, { tall = false } = {}) {
  mkdirSync(artifactsDir, { recursive: true });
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
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || a.playState !== 'running'),
  );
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

// Pages pushed on the returned list are closed after each test, a failed one too: a page on
// Playwright's clock has a browser of its own, which would otherwise keep the run from ending.
function pagesClosedAfterEach() {
  const pages = [];
  afterEach(async () => {
    await Promise.all(pages.splice(0).map((page) => page.close()));
  });
  return pages;
}

// One server of the build and one browser for all the tests of a file: started before the first
// test, closed after the last. `open(path, script, options)` is openPage on them, and the page it
// gives is closed after its test. `server` and `browser` are set once the tests run, for a page a
// test makes by hand.
export function sharedBrowser() {
  const pages = pagesClosedAfterEach();
  const shared = {
    server: undefined,
    browser: undefined,
    async open(path, script, options) {
      const opened = await openPage(shared.browser.context, shared.server.url, path, script, options);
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
