import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '@/i18n';
import { mountWithApp, useFakeCore } from '@/test/helpers';
import type { Game } from '@/types/game';
import GameHeader from './GameHeader.vue';

const GAME: Game = { uid: 'g', name: 'Évian', status: 'installed', background: 'https://img.example/bg.jpg', logo: 'https://img.example/logo.png', icon: 'https://img.example/icon.png' };

const mountHeader = (game: Partial<Game> = {}, props: Record<string, unknown> = {}) =>
  mountWithApp(GameHeader, { props: { game: { ...GAME, ...game }, ...props } });

beforeEach(() => {
  useFakeCore();
  setLanguage('en');
  document.body.innerHTML = '';
});

describe('GameHeader', () => {
  it.each([
    { width: 3840, height: 2160, fallback: false },
    { width: 3840, height: 2161, fallback: true },
  ])('a background of $width × $height falls back: $fallback', async ({ width, height, fallback }) => {
    const w = mountHeader();
    const img = w.find('[data-testid="game-header-background"]');
    Object.defineProperty(img.element, 'naturalWidth', { value: width });
    Object.defineProperty(img.element, 'naturalHeight', { value: height });
    await img.trigger('load');
    expect(w.find('[data-testid="game-header-background-fallback"]').exists()).toBe(fallback);
  });

  it('falls from the logo to the icon to the first letter', async () => {
    const w = mountHeader();
    await w.find('[data-testid="game-header-logo"]').trigger('error');
    await w.find('[data-testid="game-header-icon"]').trigger('error');
    expect(w.find('[data-testid="game-header-fallback-letter"]').text()).toBe('É');
    expect(mountHeader({ background: '' }).find('[data-testid="game-header-background-fallback"]').exists()).toBe(true);
  });

  it.each([
    { status: { online: true, players: 0, maintenance: false }, label: 'Online', colour: 'text-status-success', players: null },
    { status: { online: true, players: 12345, maintenance: true }, label: 'Maintenance', colour: 'text-status-warning', players: `${(12345).toLocaleString()} playing` },
    { status: { online: false, players: 3, maintenance: true }, label: 'Maintenance', colour: 'text-status-error', players: '3 playing' },
  ])('reads a server status as $label', ({ status, label, colour, players }) => {
    const w = mountHeader({ serverStatus: status });
    const shown = w.find('[data-testid="game-header-status-label"]');
    expect(shown.text()).toBe(label);
    expect(shown.classes()).toContain(colour);
    const count = w.find('[data-testid="game-header-players"]');
    expect(count.exists() ? count.text() : null).toBe(players);
  });

  it('shows the stale age and the displayed version, and tints with the accent override', () => {
    const w = mountHeader(
      { serverStatus: { online: true, players: 0, maintenance: false }, installedVersion: 'V5.0.12', accentColor: '#112233', settings: { accentColorOverride: '#abcdef' } },
      { statusCacheMetadata: { lastFetched: 0, isStale: true, ageSecs: 7199 } },
    );
    expect(w.find('[data-testid="game-header-stale-badge"]').text()).toBe('1h ago');
    expect(w.find('[data-testid="game-header-version"]').text()).toBe('v12');
    expect(w.find('[data-testid="game-header-accent-overlay"]').attributes('data-accent-color')).toBe('#abcdef');
  });
});
