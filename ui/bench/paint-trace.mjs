// Where the frames of a scroll go (not a test): records a DevTools performance trace through the
// browser's debugging protocol while the library's grid (1,000 games) or the accounts panel (20,000
// accounts) scrolls, and sums the main thread's style, layout, pre-paint and paint records and the
// raster tasks per frame, in thread (CPU) time. Run `npm run build:e2e` first, then
// `node bench/paint-trace.mjs library|accounts`.
// KESTRO_TRACE_SHOT=path.png keeps a screenshot of the view before the scroll.
// KESTRO_TRACE_ENTRY=1 (library only) traces from the press on the library's button and scrolls
// from the first card laid out, while the view still slides in, as the library's benchmark does
// (with KESTRO_TRACE_STEPS=12 the steps are those of the 0.2 s slide-in).
import { pathToFileURL } from 'node:url';
import { openPage, startBrowser, startServer } from '../e2e/harness.mjs';

const STEPS = Number(process.env.KESTRO_TRACE_STEPS ?? 120);
const ENTRY = process.env.KESTRO_TRACE_ENTRY === '1';

const EVENTS = {
  UpdateLayoutTree: 'style',
  Layout: 'layout',
  PrePaint: 'pre-paint',
  Paint: 'paint',
  Layerize: 'layerize',
  RasterTask: 'raster',
  // The display compositor drawing the frame: in software drawing, what a fading layer costs.
  'DirectRenderer::DrawFrame': 'composite',
  FunctionCall: 'script',
};

async function openLibrary(context, url) {
  const { catalogueScript } = await import('./library.mjs');
  const { page } = await openPage(context, url, '/?fake=1', catalogueScript());
  await page.getByTestId('splash-screen').waitFor({ state: 'detached', timeout: 60_000 });
  await page.getByTestId('library-nav-button').click();
  await page.getByTestId('library-card').first().waitFor();
  if (ENTRY) {
    // Back to the dashboard: the view's chunk is loaded, and the next press makes the view anew.
    await page.getByTestId('dashboard-nav-button').click();
    await page.getByTestId('view-library').waitFor({ state: 'detached' });
  }
  return { page, scroller: '[data-testid="virtual-grid-container"]', step: 120 };
}

async function openAccounts(context, url) {
  const { accountsScript } = await import('./accounts-panel.bench.mjs');
  const { page } = await openPage(context, url, '/gallery.html?panel=accounts&game=river', accountsScript(true));
  await page.waitForFunction(() => window.__KESTRO_FAKE__?.callsOf('sync_game_accounts').length === 1);
  await page.evaluate(() => window.__KESTRO_FAKE__.release('sync_game_accounts'));
  await page.getByTestId('account-tile').first().waitFor();
  return { page, scroller: '[data-testid="accounts-virtual"]', step: 240 };
}

export async function trace(context, url, which) {
  const { page, scroller, step } = await (which === 'accounts' ? openAccounts : openLibrary)(context, url);
  // KESTRO_TRACE_CSS: a style sheet added to the page, to try what a rule costs or saves.
  if (process.env.KESTRO_TRACE_CSS) await page.addStyleTag({ content: process.env.KESTRO_TRACE_CSS });
  if (!ENTRY) await page.waitForTimeout(500);
  if (process.env.KESTRO_TRACE_SHOT) await page.screenshot({ path: process.env.KESTRO_TRACE_SHOT });
  const cdp = await context.newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const done = new Promise((ok) => cdp.once('Tracing.tracingComplete', ok));
  await cdp.send('Tracing.start', {
    categories: 'devtools.timeline,disabled-by-default-devtools.timeline,disabled-by-default-devtools.timeline.frame,viz',
    transferMode: 'ReportEvents',
  });
  await page.evaluate(
    ({ selector, steps, by, entry }) =>
      new Promise((resolve) => {
        let n = 0;
        // The records counted are those between these two marks.
        const scroll = () => {
          const el = document.querySelector(selector);
          console.timeStamp('scroll-start');
          const tick = () => {
            el.scrollTop += by;
            if (++n < steps) requestAnimationFrame(tick);
            else
              requestAnimationFrame(() => {
                console.timeStamp('scroll-end');
                resolve();
              });
          };
          requestAnimationFrame(tick);
        };
        if (!entry) return scroll();
        new MutationObserver((_, observer) => {
          if (!document.querySelector('[data-testid="library-card"]')) return;
          observer.disconnect();
          scroll();
        }).observe(document.body, { childList: true, subtree: true });
        document.querySelector('[data-testid="library-nav-button"]').click();
      }),
    { selector: scroller, steps: STEPS, by: step, entry: ENTRY && which !== 'accounts' },
  );
  await cdp.send('Tracing.end');
  await done;
  await page.close();
  const totals = Object.fromEntries(Object.values(EVENTS).map((k) => [k, 0]));
  // Thread time (CPU) where the trace has it: on a loaded machine a task's wall time counts the
  // time its thread waited for a core.
  const mark = (name) => events.find((e) => e.name === 'TimeStamp' && e.args?.data?.message === name)?.ts;
  const [from, to] = [mark('scroll-start') ?? 0, mark('scroll-end') ?? Infinity];
  for (const e of events) {
    const kind = EVENTS[e.name];
    const spent = e.tdur ?? e.dur;
    if (kind && e.ph === 'X' && typeof spent === 'number' && e.ts >= from && e.ts < to) totals[kind] += spent / 1000;
  }
  return Object.fromEntries(Object.entries(totals).map(([k, v]) => [k, v / STEPS]));
}

async function main() {
  const which = process.argv[2] ?? 'library';
  const server = await startServer();
  const browser = await startBrowser();
  try {
    const perFrame = await trace(browser.context, server.url, which);
    console.log(`${which}: ms per scroll step, ${Object.entries(perFrame).map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ')}`);
  } finally {
    await browser.close();
    await server.close();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) await main();
