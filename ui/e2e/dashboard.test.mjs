// The dashboard in Chromium on the fake core: presets, adding, moving by drag, resizing, hiding,
// collapsing and removing widgets, each stored in the settings record at once; and the featured
// game of the banner with its facts, its buttons and its empty state.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { gameRecord } from './fixtures.mjs';
import { animationsSettled, drag, expectEventually, layoutSettled, screenshot, sharedBrowser } from './harness.mjs';

const e2e = sharedBrowser();

const picture = (colours, width, height) =>
  'data:image/svg+xml,' +
  encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
      `<stop offset="0" stop-color="${colours[0]}"/><stop offset="1" stop-color="${colours[1]}"/></linearGradient></defs>` +
      `<rect width="100%" height="100%" fill="url(#g)"/><circle cx="70%" cy="40%" r="18%" fill="${colours[1]}" opacity="0.6"/></svg>`,
  );

function catalogue() {
  const game = gameRecord;
  return [
    game('tide', 2, 'Tide Runner', 'installed', {
      lastUpdated: 5000,
      background: picture(['#0b3d5c', '#1f8a9e'], 1600, 900),
      releaseInfo: { type: 'Standard', style: { primaryColor: '#1f8a9e' } },
    }),
    game('moss', 1, 'Moss Keep', 'installed', { lastUpdated: 3000 }),
    game('fern', 2, 'Fern Hollow', 'not-installed', { lastUpdated: 9000 }),
    game('ember', 2, 'Ember Vale', 'paused', { lastUpdated: 1000 }),
  ];
}

// `layout` is the stored dashboard record; the games, texts in English and play statistics
// are the same for every page.
async function dashboard({ layout, games = catalogue(), script } = {}) {
  const init = {
    toString: () =>
      `(core) => {
        core.settings.language = 'en';
        core.games = ${JSON.stringify(games)};
        core.playStats = { tide: { totalSecs: 93_780, sessionCount: 4 }, moss: { totalSecs: 0 } };
        core.answer('get_game_status_with_cache', (args) => ({
          status: { online: args.gameUid !== 'moss', players: args.gameUid === 'tide' ? 2500 : 1, maintenance: false },
          cache: { lastFetched: 0, isStale: false, ageSecs: 0 },
          isFallback: false,
        }));
        ${layout ? `core.settings.dashboardWidgetPreferences = ${JSON.stringify(layout)};` : ''}
        ${script ? `(${script})(core);` : ''}
      }`,
  };
  const { page, errors } = await e2e.open('/?fake=1', init);
  await page.getByTestId('splash-screen').waitFor({ state: 'detached' });
  await page.getByTestId('view-dashboard').waitFor();
  return { page, errors };
}

const widget = (id, type, order, size = 'medium', visible = true) => ({ id, type, order, visible, size, title: null, settings: null });
const GAMING = {
  layoutPreset: 'gaming',
  editMode: false,
  widgets: [
    widget('hero', 'hero', 0, 'full'),
    widget('badges', 'badges', 1),
    widget('continue-playing', 'continue-playing', 2, 'full'),
    widget('stats', 'stats', 3),
    widget('activity-graph', 'activity-graph', 4),
    widget('timeline', 'timeline', 5, 'full'),
  ],
};

const frames = (page) => page.getByTestId('widget-container').evaluateAll((els) => els.map((e) => e.dataset.widgetId));
const frame = (page, id) => page.locator(`[data-testid="widget-container"][data-widget-id="${id}"]`);
const stored = (page) => page.evaluate(() => window.__KESTRO_FAKE__.settings.dashboardWidgetPreferences);
const storedIds = async (page) => (await stored(page)).widgets.map((w) => `${w.id}:${w.order}`);
const waitPreset = (page, preset) =>
  expectEventually(async () => (await stored(page)).layoutPreset, preset, `the stored preset is ${preset}`);

// Applies "pro" from the palette, then `act`; the change must come back stored as "custom".
async function asCustom(page, act) {
  await page.getByTestId('preset-pro').click();
  await waitPreset(page, 'pro');
  // The preset's widgets load their data and grow; a drag aims at where a frame stays.
  await animationsSettled(page);
  await layoutSettled(page, '[data-testid="widget-container"]');
  await act();
  await waitPreset(page, 'custom');
}

describe('arranging the dashboard', () => {
  test('presets, add, drag, resize, hide, remove and reset are stored at once; only list edits make it "custom"', async () => {
    const { page, errors } = await dashboard({ layout: GAMING });
    const sections = () => page.locator('[data-testid="widget-content"] > section').evaluateAll((els) => els.map((e) => e.dataset.testid));
    await expectEventually(() => sections(), ['hero-section', 'badges-section', 'recent-section', 'stats-section', 'activity-section', 'timeline-section']);
    await expectEventually(() => page.getByTestId('widget-palette').count(), 0);
    await expectEventually(async () => (await page.getByTestId('edit-mode-toggle').innerText()).trim(), 'Customize');
    await screenshot(page, 'ui-dashboard.png');

    await page.getByTestId('edit-mode-toggle').click();
    await page.getByTestId('widget-palette').waitFor();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.dashboardWidgetPreferences.editMode), true);
    await expectEventually(async () => (await page.getByTestId('edit-mode-toggle').innerText()).trim(), 'Done');
    await expectEventually(() => page.getByTestId('widget-palette').locator('[data-testid^="add-widget-"]').allInnerTexts(), ['Downloads', 'News']);
    await expectEventually(() => page.getByTestId('preset-gaming').getAttribute('aria-pressed'), 'true');

    await page.getByTestId('preset-minimal').click();
    await waitPreset(page, 'minimal');
    await expectEventually(() => storedIds(page), ['hero:0', 'continue-playing:1']);
    await expectEventually(() => frames(page), ['hero', 'continue-playing']);
    await expectEventually(async () => (await stored(page)).editMode, true);

    await page.getByTestId('add-widget-news').click();
    await waitPreset(page, 'custom');
    const added = await expectEventually(
      async () => (await stored(page)).widgets.at(-1),
      (last) => {
        assert.match(last.id, /^news-\d{13}$/);
        assert.deepEqual([last.type, last.order, last.size, last.visible], ['news', 2, 'medium', true]);
      },
      'the widget stored last',
    );
    await page.locator(`[data-widget-id="${added.id}"] [data-testid="news-section"]`).waitFor({ state: 'attached' });

    // The first frame dropped on the third lands at index 2.
    // Both frames in view: a drag whose target must first be scrolled to starts where the pointer
    // ends up after the scroll (a test driver's limit, not the page's).
    await page.setViewportSize({ width: 1920, height: 2400 });
    await asCustom(page, () => drag(frame(page, 'hero'), frame(page, 'continue-playing')));
    await page.setViewportSize({ width: 1920, height: 1080 });
    await expectEventually(async () => (await storedIds(page)).slice(0, 4), ['badges:0', 'continue-playing:1', 'hero:2', 'stats:3']);
    await expectEventually(async () => (await frames(page)).slice(0, 4), ['badges', 'continue-playing', 'hero', 'stats']);
    // A drop on itself moves nothing and writes nothing. It lands a quarter of the frame in from
    // its corner, inside the frame however far it has shrunk as the one being dragged (by 5%, about
    // its centre): near the corner, the drop would miss it.
    const writes = await page.evaluate(() => window.__KESTRO_FAKE__.callsOf('update_settings').length);
    const { width, height } = await frame(page, 'stats').boundingBox();
    await drag(frame(page, 'stats'), frame(page, 'stats'), { targetPosition: { x: width / 4, y: height / 4 } });
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('update_settings').length), writes);

    await asCustom(page, () => frame(page, 'stats').getByTestId('increase-size-btn').click());
    await expectEventually(async () => (await stored(page)).widgets.find((w) => w.id === 'stats').size, 'full');
    await expectEventually(() => frame(page, 'stats').getByTestId('increase-size-btn').isDisabled(), true);
    await expectEventually(() => frame(page, 'hero').getByTestId('increase-size-btn').count(), 0);
    await expectEventually(() => frame(page, 'hero').getByTestId('widget-settings-btn').count(), 0);

    await asCustom(page, () => frame(page, 'news').getByTestId('remove-widget-btn').click());
    await expectEventually(() => storedIds(page), ['hero:0', 'badges:1', 'continue-playing:2', 'stats:3', 'activity-graph:4', 'timeline:5', 'downloads:6']);
    await page.getByTestId('add-widget-news').waitFor();

    await asCustom(page, () => frame(page, 'badges').getByTestId('toggle-visibility-btn').click());
    await expectEventually(async () => (await stored(page)).widgets.find((w) => w.id === 'badges').visible, false);
    await expectEventually(() => frame(page, 'badges').getByTestId('toggle-visibility-btn').getAttribute('title'), 'Show widget');
    await expectEventually(() => frame(page, 'badges').getByTestId('widget-content').getAttribute('class'), /opacity-50/);
    // Hidden, the kind is still on the dashboard: the palette does not offer it.
    await expectEventually(() => page.getByTestId('add-widget-badges').count(), 0);

    await screenshot(page, 'ui-dashboard-edit.png');

    // Leaving edit mode takes the hidden widget out of the stack; collapsing keeps the preset.
    await page.getByTestId('close-palette-btn').click();
    await page.getByTestId('widget-palette').waitFor({ state: 'detached' });
    await expectEventually(async () => (await stored(page)).editMode, false);
    await expectEventually(() => frame(page, 'badges').count(), 0);
    await frame(page, 'stats').getByTestId('widget-collapse-toggle').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.uiPreferences.dashboard.collapsedWidgets), (value) => value.includes('stats'));
    await expectEventually(async () => (await stored(page)).layoutPreset, 'custom');
    await expectEventually(() => frame(page, 'stats').getByTestId('widget-collapsed').innerText(), 'My Stats');
    await expectEventually(() => frame(page, 'stats').getByTestId('widget-content').isVisible(), false);
    await expectEventually(() => frame(page, 'stats').getByTestId('widget-collapse-toggle').getAttribute('title'), 'Expand widget');

    // Edit mode shows a collapsed body and the hidden frame again, which "Show widget" brings back.
    await page.getByTestId('edit-mode-toggle').click();
    await expectEventually(() => frame(page, 'stats').getByTestId('widget-content').isVisible(), true);
    await frame(page, 'badges').getByTestId('toggle-visibility-btn').click();
    await expectEventually(
      () => page.evaluate(() => window.__KESTRO_FAKE__.settings.dashboardWidgetPreferences.widgets.filter((w) => !w.visible).map((w) => w.id)),
      [],
      'the widgets stored hidden',
    );
    // The reset ends edit mode with the default layout, where the collapsed widget is collapsed again.
    await page.getByTestId('reset-layout-btn').click();
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.dashboardWidgetPreferences.editMode), false);
    await expectEventually(() => stored(page), GAMING_STORED);
    await page.getByTestId('widget-palette').waitFor({ state: 'detached' });
    await frame(page, 'stats').getByTestId('widget-collapsed').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('an empty list leaves only the toggle, and in edit mode a palette offering all eight kinds', async () => {
    const { page, errors } = await dashboard({ layout: { layoutPreset: 'custom', widgets: [], editMode: true } });
    await page.getByTestId('widget-palette').waitFor();
    await expectEventually(() => page.getByTestId('widget-container').count(), 0);
    await expectEventually(() => page.locator('[data-testid^="add-widget-"]').evaluateAll((els) => els.map((e) => e.dataset.testid.slice('add-widget-'.length))), ['hero', 'continue-playing', 'stats', 'activity-graph', 'badges', 'timeline', 'downloads', 'news']);
    await page.getByTestId('edit-mode-toggle').click();
    await page.getByTestId('widget-palette').waitFor({ state: 'detached' });
    await expectEventually(() => page.getByTestId('widget-grid').locator('*').count(), 0);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the native first-start layout shows its known widgets; all eight kinds present leave nothing to add', async () => {
    const { page, errors } = await dashboard();
    await expectEventually(() => frames(page), ['hero', 'continue-playing', 'stats', 'activity-graph', 'badges', 'timeline']);
    // Nothing played yet: "continue playing" says so rather than leaving its frame blank.
    await frame(page, 'continue-playing').getByTestId('continue-playing-empty').waitFor();
    await expectEventually(() => frame(page, 'continue-playing').innerText(), 'Continue playing\nThe games you play show up here, ready to launch again.');
    await page.getByTestId('edit-mode-toggle').click();
    await page.getByTestId('preset-pro').click();
    await page.getByTestId('all-widgets-added').waitFor();
    await expectEventually(() => page.getByTestId('all-widgets-added').innerText(), 'All widgets are added');

    assert.deepEqual(errors, []);
    await page.close();
  });
});

describe('the frames', () => {
  test("the collapse button leaves a body's own buttons free: the timeline's export and the news refresh are clicked, not the frame", async () => {
    const layout = { layoutPreset: 'custom', editMode: false, widgets: [widget('timeline', 'timeline', 0, 'full'), widget('news', 'news', 1)] };
    const { page, errors } = await dashboard({
      layout,
      script: (core) => {
        core.activity.events = [{ id: 'e1', eventType: 'launcher_started', timestamp: Math.floor(Date.now() / 1000) - 60, data: {} }];
      },
    });
    // What a pointer at each button's centre reaches: the button itself, in both frames.
    const reached = (id) =>
      page.getByTestId(id).evaluate((b) => {
        const r = b.getBoundingClientRect();
        return b.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      });
    await page.getByTestId('event-card').waitFor();
    await expectEventually(() => reached('export-btn'), true);
    await expectEventually(() => reached('refresh-news-btn'), true);
    await page.getByTestId('export-btn').click();
    await page.getByTestId('export-menu').waitFor();
    const refreshes = await page.evaluate(() => window.__KESTRO_FAKE__.callsOf('get_game_news_with_cache').length);
    await page.getByTestId('refresh-news-btn').click();
    await expectEventually(
      () => page.evaluate(() => window.__KESTRO_FAKE__.callsOf('get_game_news_with_cache').length),
      (asked) => asked > refreshes,
      'the news asked for again',
    );
    await expectEventually(() => page.evaluate(() => window.__KESTRO_FAKE__.settings.uiPreferences.dashboard?.collapsedWidgets ?? []), []);
    // Each frame's own button still collapses it.
    await frame(page, 'timeline').getByTestId('widget-collapse-toggle').click();
    await frame(page, 'timeline').getByTestId('widget-collapsed').waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('in edit mode a frame scrolled to comes into view above the palette, where a pointer at its centre reaches it', async () => {
    const { page, errors } = await dashboard({ layout: { ...GAMING, editMode: true } });
    await page.setViewportSize({ width: 1400, height: 800 });
    await page.getByTestId('widget-palette').waitFor();
    await animationsSettled(page);
    await layoutSettled(page, '[data-testid="widget-container"]');
    // Each frame scrolled to with its foot at the view's foot, as a drag scrolls to its source or
    // its target, then pointed at in its centre, where the drag takes it or drops on it.
    const covered = () =>
      page.evaluate(() => {
        const view = document.querySelector('[data-testid="view-dashboard"]');
        return [...view.querySelectorAll('[data-testid="widget-container"]')]
          .filter((frame) => {
            view.scrollTop = 0;
            frame.scrollIntoView({ block: 'end' });
            const f = frame.getBoundingClientRect();
            return !frame.contains(document.elementFromPoint(f.x + f.width / 2, f.y + f.height / 2));
          })
          .map((frame) => frame.dataset.widgetId);
      });
    await expectEventually(covered, [], 'the frames a pointer at their centre misses');
    assert.deepEqual(errors, []);
    await page.close();
  });

  // The built-in layout in edit mode, as a player has it after playing one game: a timeline with
  // its export, "continue playing" with its history; each size of window.
  for (const [width, height] of [
    [1200, 720],
    [1920, 1080],
  ]) {
    test(`in edit mode at ${width}x${height} each control the keyboard focuses, backwards or forwards, is shown whole between the bar and the palette`, async () => {
      const { page, errors } = await dashboard({
        script: (core) => {
          const now = Math.floor(Date.now() / 1000);
          core.settings.dashboardWidgetPreferences.editMode = true;
          core.activity.events = Array.from({ length: 20 }, (_, i) => ({
            id: `e${i}`,
            eventType: i % 2 ? 'game_launched' : 'game_session',
            timestamp: now - i * 3600,
            data: { gameUid: 'tide', gameName: 'Tide Runner', accountName: 'Ana', durationSecs: 600 },
          }));
          core.playSessions.seedDemo(['tide']);
        },
      });
      await page.setViewportSize({ width, height });
      await page.getByTestId('widget-palette').waitFor();
      await page.getByTestId('event-card').first().waitFor();
      await animationsSettled(page);
      await layoutSettled(page, '[data-testid="widget-container"]');
      // Every control of the stack the walk must reach, and where the focused one is: a control of
      // the stack wholly inside the band the view shows between its sticky bar and the palette.
      const wanted = await page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="widget-grid"] :is(button, a[href], input, select, [tabindex])')]
          .filter((el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0)
          .map((el, i) => (el.dataset.walk = String(i))),
      );
      const focused = () =>
        page.evaluate(() => {
          const el = document.activeElement;
          if (!el?.closest('[data-testid="widget-grid"]')) return { outside: el?.closest('[data-testid]')?.dataset.testid ?? 'body' };
          const top = document.querySelector('[data-testid="dashboard-toolbar"]').getBoundingClientRect().bottom;
          const bottom = document.querySelector('[data-testid="widget-palette"]').getBoundingClientRect().top;
          const box = el.getBoundingClientRect();
          const name = `${el.closest('[data-widget-id]').dataset.widgetId}/${el.dataset.testid ?? el.textContent.trim().slice(0, 20)}`;
          return { walk: el.dataset.walk, name, top: box.top, bottom: box.bottom, band: [top, bottom] };
        });
      for (const [key, start] of [
        ['Shift+Tab', 'add-widget-news'],
        ['Tab', 'edit-mode-toggle'],
      ]) {
        await page.getByTestId(start).focus();
        const reached = new Set();
        // From the palette backwards, or from the bar forwards, through the stack to its other end;
        // the view scrolls to each control as it takes the focus.
        for (let presses = 0; presses <= wanted.length + 20; presses++) {
          await page.keyboard.press(key);
          const at = await expectEventually(
            focused,
            (at) => Boolean(at.outside) || (at.top >= at.band[0] && at.bottom <= at.band[1]),
            `${key}: the focused control shown whole in the band`,
          );
          if (at.outside && reached.size > 0) break;
          if (at.outside) continue;
          reached.add(at.walk);
        }
        assert.equal(reached.size, wanted.length, `${key}: every control of the stack reached`);
      }
      // Wherever the view stands: each control half under the bar, or half under the palette, comes
      // out whole between them when it takes the focus.
      const straddling = () =>
        page.evaluate(() => {
          const view = document.querySelector('[data-testid="view-dashboard"]');
          const top = document.querySelector('[data-testid="dashboard-toolbar"]').getBoundingClientRect().bottom;
          const bottom = document.querySelector('[data-testid="widget-palette"]').getBoundingClientRect().top;
          const out = [];
          for (const el of document.querySelectorAll('[data-walk]')) {
            for (const edge of [top, bottom]) {
              document.activeElement?.blur();
              const box = el.getBoundingClientRect();
              view.scrollTop += box.top + box.height / 2 - edge;
              el.focus();
              const now = el.getBoundingClientRect();
              if (now.top < top || now.bottom > bottom) out.push(`${el.dataset.testid} from ${edge === top ? 'the bar' : 'the palette'}`);
            }
          }
          return out;
        });
      await expectEventually(straddling, [], 'the controls not brought whole between the bar and the palette');
      // The room kept at the top follows the bar as it grows with the font scale.
      const bar = () => page.getByTestId('dashboard-toolbar').evaluate((el) => el.offsetHeight);
      const before = await bar();
      await page.evaluate(() => document.documentElement.style.setProperty('--font-scale', '1.2'));
      await expectEventually(
        () =>
          page.evaluate(() => {
            const view = document.querySelector('[data-testid="view-dashboard"]');
            const bar = document.querySelector('[data-testid="dashboard-toolbar"]').offsetHeight;
            const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
            return { padding: parseFloat(getComputedStyle(view).scrollPaddingTop), bar, rem };
          }),
        ({ padding, bar, rem }) => Math.abs(padding - (bar + 0.75 * rem)) < 0.5,
        'the room kept above a focused control: the bar and three quarters of a line',
      );
      await expectEventually(bar, (height) => height > before, 'the bar grew');
      assert.deepEqual(errors, []);
      await page.close();
    });
  }
});

const GAMING_STORED = {
  layoutPreset: 'gaming',
  widgets: GAMING.widgets.map(({ id, type, order, visible, size }) => ({ id, type, order, visible, size })),
  editMode: false,
};

describe('the sections and their texts', () => {
  // The activity graph and the timeline each have a heading of their own, naming what they show;
  // the timeline's event of a start reads whole in each language.
  for (const [language, headings, started] of [
    ['fr', ["Calendrier d'activité", "Fil d'activité"], 'Lanceur démarré'],
    ['en', ['Activity calendar', 'Activity timeline'], 'Launcher started'],
  ]) {
    test(`each section is named for what it shows (${language})`, async () => {
      const { page, errors } = await dashboard({
        layout: GAMING,
        script: `(core) => {
          core.settings.language = '${language}';
          core.activity.events = [{ id: 'e1', eventType: 'launcher_started', timestamp: Math.floor(Date.now() / 1000) - 60, data: {} }];
        }`,
      });
      await page.getByTestId('event-card').first().waitFor();
      // A heading's own words (the timeline's holds its count beside them).
      const heading = (section) =>
        page.getByTestId(section).locator('h2').first().evaluate((h) => [...h.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim());
      await expectEventually(async () => [await heading('activity-section'), await heading('timeline-section')], headings);
      await expectEventually(
        async () => (await page.getByTestId('event-card').first().innerText()).split('\n').map((line) => line.trim()),
        (card) => card.includes(started) && !card.some((line) => line.startsWith(language === 'fr' ? 'Launcher' : 'Lanceur')),
        `the lines of the start's card, which reads "${started}" in the page's language alone`,
      );
      assert.deepEqual(errors, []);
    });
  }
});

describe('the featured game', () => {
  const heroOnly = { layoutPreset: 'custom', editMode: false, widgets: [widget('hero', 'hero', 0, 'full')] };

  test('the preferred game leads, with its play time, players, kind and server; its buttons open its page', async () => {
    const { page, errors } = await dashboard({
      layout: heroOnly,
      script: (core) => {
        core.settings.onboardingPreferences.preferredGameUids = ['moss', 'tide'];
      },
    });
    const hero = page.getByTestId('featured-game-content');
    // Both named games are installed; the later updated one leads.
    await expectEventually(() => hero.getByTestId('featured-game-name').innerText(), 'Tide Runner');
    await hero.getByTestId('featured-playtime').waitFor();
    await expectEventually(async () => (await hero.getByTestId('featured-playtime').innerText()).trim(), '1d 2h 3m played');
    await expectEventually(() => page.evaluate(() => document.querySelector('[data-testid="hero-background"]')?.dataset.loaded), 'true');
    await expectEventually(() => page.locator('.hero-section').getAttribute('data-accent-color'), '#1f8a9e');
    await screenshot(page, 'ui-dashboard-featured.png');

    // The status arrives when the game is selected; the players are digit-grouped and plural.
    await hero.getByTestId('view-details-button').click();
    await page.getByTestId('view-game').waitFor();
    await page.getByTestId('dashboard-nav-button').click();
    await page.getByTestId('featured-players-count').waitFor();
    await expectEventually(async () => (await page.getByTestId('featured-players-count').innerText()).trim(), '2,500 players online');
    await expectEventually(async () => (await page.getByTestId('featured-game-type').innerText()).trim(), '2.0');
    await expectEventually(async () => (await page.getByTestId('featured-server-status').innerText()).trim(), 'Online');
    await page.getByTestId('quick-launch-button').click();
    await page.getByTestId('view-game').waitFor();
    await expectEventually(() => page.getByTestId('view-game').innerText(), /Tide Runner/);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('the button follows the status: install, downloading, or the details alone', async () => {
    const cases = [
      ['not-installed', ['quick-install-button', 'view-details-button']],
      ['downloading', ['downloading-button', 'view-details-button']],
      ['paused', ['view-details-button']],
      ['error', ['view-details-button']],
    ];
    for (const [status, buttons] of cases) {
      const games = [{ ...catalogue()[0], status, background: undefined }];
      const { page, errors } = await dashboard({
        layout: heroOnly,
        games,
        script: (core) => {
          core.settings.onboardingPreferences.preferredGameUids = ['tide'];
        },
      });
      await expectEventually(
        () => page.getByTestId('featured-game-content').locator('button').evaluateAll((els) => els.map((e) => e.dataset.testid)),
        buttons,
        status,
      );
      if (status === 'downloading') await expectEventually(() => page.getByTestId('downloading-button').isDisabled(), true);
      assert.deepEqual(errors, []);
      await page.close();
    }
  });

  test('with no installed game and no preference the first of the catalogue leads; with no games the banner offers the library', async () => {
    const notInstalled = catalogue().map((g) => ({ ...g, status: 'not-installed', settings: {} }));
    const { page } = await dashboard({ layout: heroOnly, games: notInstalled });
    await expectEventually(() => page.getByTestId('featured-game-name').innerText(), 'Ember Vale');
    await page.close();

    const empty = await dashboard({ layout: heroOnly, games: [] });
    await empty.page.getByTestId('hero-empty').waitFor();
    await expectEventually(() => empty.page.getByTestId('hero-empty').innerText(), /No game to show yet/);
    await empty.page.getByTestId('browse-library-button').click();
    await empty.page.getByTestId('view-library').waitFor();
    assert.deepEqual(empty.errors, []);
    await empty.page.close();
  });
});
