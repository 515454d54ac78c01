// Benchmark: the accounts panel with 20,000 accounts in Chromium on the fake core. Measures the
// first paint (from the sync's answer leaving the core to the first frame showing the grid; also
// less the cost of the answer's copy through the bridge) and the frames of a
// steady scroll through the list (the interval between frames, and the page's own work per
// scroll step: the scroll handler, the re-render of the visible rows and the layout). Goals:
// first paint under 200 ms, frames p95 at most 17 ms. Run with `npm run bench:accounts` in ui/.
import { pathToFileURL } from 'node:url';
import { openPage, startBrowser, startServer } from '../e2e/harness.mjs';

const COUNT = Number(process.env.KESTRO_BENCH_ACCOUNTS ?? 20000);
const ROUNDS = Number(process.env.KESTRO_BENCH_ROUNDS ?? 3);
const SCROLL_STEPS = 300;

// The fake core's script: COUNT accounts known to the backend and stored, some pinned, used at
// spread times, with tags when `tagged`.
export const accountsScript = (tagged) => `(core) => {
  core.settings.language = 'en';
  core.accounts.signedIn = true;
  const now = Math.floor(Date.now() / 1000);
  const tags = ['pvp', 'farm', 'bank', 'alt', 'raid', 'trade', 'pve', 'main'];
  const backend = [];
  const stored = [];
  for (let i = 0; i < ${COUNT}; i++) {
    const username = 'player' + String((i * 7919) % ${COUNT}).padStart(5, '0');
    backend.push({ gameAccountId: 'b' + i, username, lastCharacterName: 'Hero' + i, lastCharacterLevel: i % 100 });
    const a = { id: 'id' + i, username, token: '', gameUid: 'river', gameAccountId: 'b' + i, isInUse: false, isSelected: i % 50 === 0,
      isPinned: i % 997 === 0, groupOrder: 0, isShared: false };
    if (i % 3 !== 0) a.lastUsedAt = now - (i % 5000) * 60;
    if (${tagged}) a.tags = i % 4 === 0 ? [] : [tags[i % 8], tags[(i * 3) % 8]].filter((t, n, l) => l.indexOf(t) === n);
    stored.push(a);
  }
  core.accounts.backend.river = backend;
  core.accounts.stored = stored;
  // The backend's merge is the core's work, not the page's: the sync answers the list as it stands
  // (the page still pays for receiving it through the bridge).
  core.answer('sync_game_accounts', stored);
  core.hold('sync_game_accounts');
}`;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

export async function round(browser, server, tagged) {
  const { page } = await openPage(browser.context, server.url, '/gallery.html?panel=accounts&game=river', accountsScript(tagged));
  await page.waitForFunction(() => window.__KESTRO_FAKE__?.callsOf('sync_game_accounts').length === 1);
  // What the answer's copy through the fake bridge costs (a JSON round trip, as the shell's bridge
  // parses the core's answer): the panel's own share is the first paint less this.
  const bridgeCopy = await page.evaluate(() => {
    const start = performance.now();
    JSON.parse(JSON.stringify(window.__KESTRO_FAKE__.accounts.stored));
    return performance.now() - start;
  });
  const firstPaint = await page.evaluate(
    () =>
      new Promise((done) => {
        const start = performance.now();
        const seen = () => document.querySelector('[data-testid="accounts-tile"], [data-testid="account-tile"]');
        const wait = () => (seen() ? requestAnimationFrame(() => done(performance.now() - start)) : requestAnimationFrame(wait));
        window.__KESTRO_FAKE__.release('sync_game_accounts');
        requestAnimationFrame(wait);
      }),
  );
  const scroll = await page.evaluate(async (steps) => {
    const el = document.querySelector('[data-testid="accounts-virtual"]');
    const frame = () => new Promise((go) => requestAnimationFrame(go));
    const frames = [];
    const work = [];
    let last = await frame();
    for (let i = 0; i < steps; i++) {
      const t0 = performance.now();
      el.scrollTop += 240;
      el.dispatchEvent(new Event('scroll'));
      await Promise.resolve();
      void el.offsetHeight;
      work.push(performance.now() - t0);
      const now = await frame();
      frames.push(now - last);
      last = now;
    }
    return { frames, work, rendered: document.querySelectorAll('[data-testid="account-tile"]').length };
  }, SCROLL_STEPS);
  await page.close();
  return { firstPaint, bridgeCopy, ...scroll };
}

async function main() {
  const server = await startServer();
  const browser = await startBrowser();
  try {
    for (const tagged of [false, true]) {
      const results = [];
      for (let i = 0; i < ROUNDS; i++) results.push(await round(browser, server, tagged));
      const paints = results.map((r) => r.firstPaint);
      const own = results.map((r) => r.firstPaint - r.bridgeCopy);
      const frames = results.flatMap((r) => r.frames);
      const work = results.flatMap((r) => r.work);
      console.log(
        `${COUNT} accounts, ${tagged ? 'tag groups' : 'flat tiles'}: first paint median ${percentile(paints, 50).toFixed(1)} ms ` +
          `(max ${Math.max(...paints).toFixed(1)}; less the bridge's copy ${percentile(own, 50).toFixed(1)}), frame interval p95 ${percentile(frames, 95).toFixed(1)} ms ` +
          `(max ${Math.max(...frames).toFixed(1)}), scroll-step work p95 ${percentile(work, 95).toFixed(2)} ms, ` +
          `tiles in the page ${results[0].rendered}`,
      );
    }
  } finally {
    await browser.close();
    await server.close();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) await main();
