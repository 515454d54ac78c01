#!/usr/bin/env node
// The sidebar with 1,000 games: the time from the list's arrival to its first complete paint, with
// an icon per game against without icons, in the system's Chromium on the fake core. Build the
// end-to-end page first (in ui/: npm run build:e2e). Rounds alternate between the two sides; the
// median of each and their ratio are printed (goal: with icons at most 1.5 times without).
//   node bench/ui_sidebar_icons.mjs [rounds]
import { openPage, startBrowser, startServer } from '../ui/e2e/harness.mjs';

const GAMES = 1000;
const rounds = Number(process.argv[2] ?? 5);

function catalogue(baseUrl, withIcons) {
  return Array.from({ length: GAMES }, (_, i) => ({
    uid: `g${i}`,
    gameId: 2,
    name: `Game ${i}`,
    order: i,
    status: 'installed',
    assetsReady: true,
    releaseInfo: {},
    // A distinct address per game, so each icon is a load of its own.
    ...(withIcons ? { icon: `${baseUrl}/kestro-launcher-logo.png?i=${i}` } : {}),
  }));
}

// Milliseconds from the list's event to the frame after the whole list is in place and every icon
// in view has loaded (or failed).
async function paintTime(context, baseUrl, withIcons) {
  const { page } = await openPage(context, baseUrl, '/?fake=1', (core) => core.hold('get_games'));
  await page.waitForFunction(() => window.__KESTRO_FAKE__?.listenerCount('games-loaded') === 1);
  await page.getByTestId('splash-screen').waitFor({ state: 'attached' });
  const ms = await page.evaluate(
    ({ games, count }) =>
      new Promise((done) => {
        const start = performance.now();
        window.__KESTRO_FAKE__.emit('games-loaded', games);
        const settled = () => {
          // Only the games near the view have a button; each says how many the list holds.
          const first = document.querySelector('[data-testid="game-item"]');
          if (first?.getAttribute('aria-setsize') !== String(count)) return false;
          const view = document.querySelector('nav[role="listbox"]').getBoundingClientRect();
          for (const img of document.querySelectorAll('[data-testid="game-icon"]')) {
            const box = img.getBoundingClientRect();
            if (box.bottom < view.top || box.top > view.bottom) continue;
            if (!img.complete) return false;
          }
          return document.querySelectorAll('[data-testid="game-icon-skeleton"]').length === 0 ||
            [...document.querySelectorAll('[data-testid="game-icon-skeleton"]')].every((s) => {
              const box = s.getBoundingClientRect();
              return box.bottom < view.top || box.top > view.bottom;
            });
        };
        const check = () => (settled() ? requestAnimationFrame(() => done(performance.now() - start)) : requestAnimationFrame(check));
        requestAnimationFrame(check);
      }),
    { games: catalogue(baseUrl, withIcons), count: GAMES },
  );
  await page.close();
  return ms;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer();
const browser = await startBrowser();
try {
  const times = { without: [], with: [] };
  for (let r = 0; r < rounds; r++) {
    for (const side of r % 2 ? ['with', 'without'] : ['without', 'with']) {
      times[side].push(await paintTime(browser.context, server.url, side === 'with'));
    }
  }
  const without = median(times.without);
  const withIcons = median(times.with);
  console.log(`sidebar/1000 games without icons: median ${without.toFixed(0)} ms (${times.without.map((t) => t.toFixed(0)).join(', ')})`);
  console.log(`sidebar/1000 games with icons:    median ${withIcons.toFixed(0)} ms (${times.with.map((t) => t.toFixed(0)).join(', ')})`);
  console.log(`sidebar/1000 games ratio with/without: ${(withIcons / without).toFixed(2)}`);
} finally {
  await browser.close();
  await server.close();
}
