// Benchmark of the games library with 1,000 games on the fake core in Chromium (not a test):
// the time from the library view's start, with the list known, to the first painted frame with
// its cards (and, for the user's view of it, from the press on the library's button); frame
// times while the grid scrolls, apart for the frames while the view still slides in; and how many
// cards are in the page.
// Goals: painted in < 150 ms, scroll frames p95 <= 17 ms, at most one screen of cards plus
// the overscan rows. Run `npm run build:e2e` first.
import { pathToFileURL } from 'node:url';
import { openPage, startBrowser, startServer } from '../e2e/harness.mjs';

const COUNT = Number(process.env.KESTRO_BENCH_GAMES ?? 1000);
const ROUNDS = Number(process.env.KESTRO_BENCH_ROUNDS ?? 5);
// Scroll steps measured per round once the view stands.
const STEPS = 240;
// The window size (KESTRO_BENCH_VIEWPORT=WIDTHxHEIGHT); Chromium here draws without a GPU, so
// the frame time of a large window is mostly software rasterisation.
const [WIDTH, HEIGHT] = (process.env.KESTRO_BENCH_VIEWPORT ?? '1920x1080').split('x').map(Number);
const VIEWPORT = { width: WIDTH, height: HEIGHT };

// How many games are downloading (KESTRO_BENCH_DOWNLOADING): one transfer runs at a time and the
// others wait paused, so one by default. Each downloading game's dot pulses in the sidebar, and
// every pulse redraws on every frame.
const DOWNLOADING = Number(process.env.KESTRO_BENCH_DOWNLOADING ?? 1);

function catalogue(count, downloading) {
  const statuses = ['installed', 'not-installed', 'update-available', 'paused', 'downloading'];
  const statusOf = (i) => (i % 5 === 4 && Math.floor(i / 5) >= downloading ? 'paused' : statuses[i % statuses.length]);
  return Array.from({ length: count }, (_, i) => ({
    uid: `game-${i}`,
    gameId: (i % 2) + 1,
    name: `Game ${String(i).padStart(4, '0')}`,
    order: i,
    version: '1.0',
    isNew: i % 7 === 0,
    status: statusOf(i),
    downloadInfo: i % 5 === 4 ? { progress: 40, speed: 0, downloaded: 0, total: 0, eta: 0 } : null,
    news: [],
    serverStatus: { online: true, players: i * 3, maintenance: false },
    settings: { installPath: `/games/game-${i}` },
    releaseInfo: null,
    preRelease: false,
    assetsReady: true,
    servers: {},
    lastUpdated: i * 1000,
  }));
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))] ?? Number.NaN;
};

// The fake core's script: the catalogue, and answers in tasks of their own.
export function catalogueScript(downloading = DOWNLOADING) {
  const games = JSON.stringify(catalogue(COUNT, downloading));
  // The shell answers each command in a task of its own; the fake answers in the same task unless
  // told to hop, which would run a thousand sequential calls as one long task.
  return {
    toString: () => `(core) => {
      core.settings.language = 'en';
      core.games = ${games};
      const answer = core.invoke.bind(core);
      core.invoke = async (cmd, args) => {
        await new Promise((go) => setTimeout(go, 0));
        return answer(cmd, args);
      };
    }`,
  };
}

export async function round(context, url, { downloading = DOWNLOADING } = {}) {
  const init = catalogueScript(downloading);
  const { page } = await openPage(context, url, '/?fake=1', init);
  await page.setViewportSize(VIEWPORT);
  await page.getByTestId('splash-screen').waitFor({ state: 'detached', timeout: 60_000 });
  // The view's chunk is loaded once beforehand, as it is after a first visit.
  await page.getByTestId('library-nav-button').click();
  await page.getByTestId('library-card').first().waitFor();
  await page.getByTestId('dashboard-nav-button').click();
  await page.getByTestId('view-library').waitFor({ state: 'detached' });

  // Two spans end at the first frame drawn with the cards: from the press on the library's button,
  // and from the moment the library view is made, which is the goal's span (the list is known
  // then). Between the two the dashboard fades out: the main region swaps views out-in, over
  // 0.2 s, so the library is made only once the leaving view is removed.
  const paint = await page.evaluate(
    () =>
      new Promise((resolve) => {
        let viewStart = 0;
        const removeChild = Node.prototype.removeChild;
        Node.prototype.removeChild = function (child) {
          if (viewStart === 0 && child?.dataset?.view === 'dashboard') viewStart = performance.now();
          return removeChild.call(this, child);
        };
        const start = performance.now();
        // The frame that draws the cards is the one that lays the first card out: its resize
        // observation comes in that frame, whether the card was made in a task before the frame or
        // inside the frame's own observer step (as a grid that waits for its size does); a task
        // posted from there runs once that frame is painted.
        new MutationObserver((_, observer) => {
          const card = document.querySelector('[data-testid="library-card"]');
          if (!card) return;
          observer.disconnect();
          Node.prototype.removeChild = removeChild;
          const laidOut = new ResizeObserver(() => {
            laidOut.disconnect();
            setTimeout(() => {
              const end = performance.now();
              resolve({ fromPress: end - start, fromView: end - viewStart });
            });
          });
          laidOut.observe(card);
        }).observe(document.body, { childList: true, subtree: true });
        document.querySelector('[data-testid="library-nav-button"]').click();
      }),
  );

  // The grid scrolls from the first painted frame, while the view still slides in (0.2 s); the
  // frames that begin before the view stands are the entry's own figure, and the scroll figure is
  // the STEPS frames after it.
  const scroll = await page.evaluate(
    (steps) =>
      new Promise((resolve) => {
        const grid = document.querySelector('[data-testid="virtual-grid-container"]');
        const view = document.querySelector('#main-content > [data-view="library"]');
        // The view stands once Vue took its transition classes off (at the end of its
        // transitions) and no transition of the view still runs.
        let entering = true;
        const stands = () => !/page-fade-enter/.test(view.className);
        const settle = () => {
          const running = view.getAnimations();
          void Promise.all(running.map((a) => a.finished.catch(() => undefined))).then(() => (entering = false));
        };
        const classes = new MutationObserver(() => {
          if (!stands()) return;
          classes.disconnect();
          settle();
        });
        if (stands()) settle();
        else classes.observe(view, { attributes: true, attributeFilter: ['class'] });
        const entry = [];
        const frames = [];
        let last = performance.now();
        let frameBegunEntering = true;
        let maxCards = 0;
        let step = 0;
        let script = 0;
        const tick = (now) => {
          // The first interval began before the scroll did.
          if (step > 0) (frameBegunEntering ? entry : frames).push(now - last);
          last = now;
          frameBegunEntering = entering;
          maxCards = Math.max(maxCards, document.querySelectorAll('[data-testid="library-card"]').length);
          // The page's own work for one step: the scroll handler and the re-render it causes.
          const begin = performance.now();
          grid.scrollTop += 120;
          grid.dispatchEvent(new Event('scroll'));
          queueMicrotask(() => queueMicrotask(() => (script += performance.now() - begin)));
          step++;
          if (frames.length < steps) requestAnimationFrame(tick);
          else {
            const rowsInView = Math.ceil(grid.clientHeight / 216);
            const columns = new Set([...document.querySelectorAll('[data-testid="virtual-grid-spacer"] > div')].map((e) => e.style.left)).size;
            resolve({ entry, frames, maxCards, limit: (rowsInView + 1 + 2 * 2) * columns, script: script / step });
          }
        };
        requestAnimationFrame((now) => {
          last = now;
          requestAnimationFrame(tick);
        });
      }),
    STEPS,
  );
  await page.close();
  return { ...paint, ...scroll };
}

export async function main() {
  const server = await startServer();
  const browser = await startBrowser();
  try {
    const views = [];
    const presses = [];
    const frames = [];
    const roundP95 = [];
    const entry = [];
    let maxCards = 0;
    let limit = 0;
    const scripts = [];
    for (let i = 0; i < ROUNDS; i++) {
      const r = await round(browser.context, server.url);
      views.push(r.fromView);
      presses.push(r.fromPress);
      scripts.push(r.script);
      frames.push(...r.frames);
      roundP95.push(percentile(r.frames, 95));
      entry.push(...r.entry);
      maxCards = Math.max(maxCards, r.maxCards);
      limit = r.limit;
    }
    const rounds = (values) => values.map((p) => p.toFixed(0)).join(', ');
    console.log(`library/${COUNT} games: first paint from the view's start median ${percentile(views, 50).toFixed(1)} ms (rounds: ${rounds(views)}), goal < 150 ms`);
    console.log(`library/${COUNT} games: first paint from the press (with the previous view's 0.2 s fade-out) median ${percentile(presses, 50).toFixed(1)} ms (rounds: ${rounds(presses)})`);
    console.log(
      `library/${COUNT} games: scroll frames once the view stands p50 ${percentile(frames, 50).toFixed(1)} ms, p95 ${percentile(frames, 95).toFixed(1)} ms over ${frames.length} frames (p95 of each round: ${roundP95.map((v) => v.toFixed(1)).join(', ')}), goal <= 17 ms`,
    );
    console.log(
      `library/${COUNT} games: scroll frames while the view slides in (0.2 s) p50 ${percentile(entry, 50).toFixed(1)} ms, p95 ${percentile(entry, 95).toFixed(1)} ms over ${entry.length} frames`,
    );
    console.log(`library/${COUNT} games: script per scroll step ${percentile(scripts, 50).toFixed(2)} ms (window ${WIDTH}x${HEIGHT})`);
    console.log(`library/${COUNT} games: at most ${maxCards} cards in the page, limit ${limit} (one screen plus overscan)`);
  } finally {
    await browser.close();
    await server.close();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) await main();
