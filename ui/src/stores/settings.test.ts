import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { setLanguage } from '@/i18n';
import { freshPinia, settle, useFakeCore } from '@/test/helpers';
import { applySettingsToDocument, fontScaleValue } from '@/theme/applySettings';
import type { SettingsWire } from '@/types/settings';
import { useSettingsStore } from './settings';
import { uiDefaultSettings } from './settingsDefaults';

const root = document.documentElement;
let core: FakeCore;

beforeEach(() => {
  for (const name of root.getAttributeNames()) root.removeAttribute(name);
  root.setAttribute('lang', 'en');
  setLanguage('fr');
  root.setAttribute('lang', 'en');
  freshPinia();
  core = useFakeCore();
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

describe('applying a record to the page', () => {
  it('writes the display switches onto the root element', () => {
    applySettingsToDocument({
      ...uiDefaultSettings(),
      fontScale: 130,
      highContrast: true,
      enableAnimations: true,
      reducedMotion: true,
      language: 'en',
    });
    expect(root.getAttribute('lang')).toBe('en');
    expect(root.getAttribute('data-contrast')).toBe('high');
    expect(root.getAttribute('data-animations')).toBe('off');
    expect(root.getAttribute('data-motion')).toBe('reduced');
    expect(root.style.getPropertyValue('--font-scale')).toBe('1.2');
    expect(root.hasAttribute('data-panel-density')).toBe(false);
    expect(root.hasAttribute('data-immersive')).toBe(false);

    applySettingsToDocument({
      ...uiDefaultSettings(),
      language: 'de',
      compactPanels: true,
      themePersonalizationPreferences: { ...uiDefaultSettings().themePersonalizationPreferences, immersiveMode: true },
    });
    expect(root.getAttribute('lang')).toBe('en');
    expect(root.hasAttribute('data-contrast')).toBe(false);
    expect(root.hasAttribute('data-animations')).toBe(false);
    expect(root.hasAttribute('data-motion')).toBe(false);
    expect(root.getAttribute('data-panel-density')).toBe('compact');
    expect(root.getAttribute('data-immersive')).toBe('true');
  });

  it.each([
    [130, '1.2'],
    [120, '1.2'],
    [100, '1'],
    [90, '0.9'],
    [80, '0.9'],
    [undefined, '1'],
    [Number.NaN, '1'],
    [Number.POSITIVE_INFINITY, '1'],
    ['110', '1'],
  ])('turns font scale %s into --font-scale %s', (scale, expected) => {
    expect(fontScaleValue(scale)).toBe(expected);
  });

  it('stills animations when they are off even without reduced motion', () => {
    applySettingsToDocument({ ...uiDefaultSettings(), enableAnimations: false });
    expect(root.getAttribute('data-animations')).toBe('off');
    expect(root.hasAttribute('data-motion')).toBe(false);
  });
});

describe('settings store', () => {
  it('loads the record from the core and applies it', async () => {
    core.settings = { ...core.settings, language: 'en', highContrast: true };
    const store = useSettingsStore();
    expect(store.hasLoaded).toBe(false);
    const record = await store.fetchSettings();
    expect(record.language).toBe('en');
    expect(store.settings.maxConcurrentAccounts).toBe(8);
    expect(store.hasLoaded).toBe(true);
    expect(store.isLoading).toBe(false);
    expect(root.getAttribute('data-contrast')).toBe('high');
    expect(root.getAttribute('lang')).toBe('en');
  });

  it('keeps the default record when the fetch fails, and passes the error on', async () => {
    core.fail('get_settings', 'IO error: disk gone');
    const store = useSettingsStore();
    await expect(store.fetchSettings()).rejects.toBe('IO error: disk gone');
    expect(store.hasLoaded).toBe(false);
    expect(store.isLoading).toBe(false);
    expect(store.settings).toEqual(uiDefaultSettings());
  });

  it('sends nothing before the stored record is known, then writes the change over it', async () => {
    core.settings = { ...core.settings, language: 'en', fontScale: 110 };
    core.hold('get_settings');
    const store = useSettingsStore();
    const fetching = store.fetchSettings();
    const saved = store.updateSettings({ compactSidebar: true });
    await settle();
    expect(core.callsOf('update_settings')).toEqual([]);
    // The change shows at once.
    expect(store.settings.compactSidebar).toBe(true);

    core.release('get_settings');
    await fetching;
    await saved;
    const sent = core.callsOf('update_settings');
    expect(sent).toHaveLength(1);
    const record = sent[0]!.settings as SettingsWire;
    expect(record.language).toBe('en');
    expect(record.fontScale).toBe(110);
    expect(record.compactSidebar).toBe(true);
    expect(store.settings.compactSidebar).toBe(true);
  });

  it('waits for a later successful fetch when the first one fails', async () => {
    core.fail('get_settings', 'JSON error: bad');
    const store = useSettingsStore();
    await expect(store.fetchSettings()).rejects.toBe('JSON error: bad');
    const saved = store.updateSettings({ closeOnLaunch: true });
    await settle();
    expect(core.callsOf('update_settings')).toEqual([]);

    core.answer('get_settings', { ...core.settings, language: 'en' });
    await store.refreshSettings();
    await saved;
    const record = core.callsOf('update_settings')[0]!.settings as SettingsWire;
    expect(record).toMatchObject({ language: 'en', closeOnLaunch: true });
  });

  it('writes one record at a time; changes made meanwhile go out together in the next write', async () => {
    const store = useSettingsStore();
    await store.fetchSettings();
    core.hold('update_settings');
    const first = store.updateSettings({ compactSidebar: true });
    const second = store.updateSettings({ closeOnLaunch: true });
    const third = store.updateSettings({ fontScale: 120 });
    await settle();
    expect(core.callsOf('update_settings')).toHaveLength(1);
    expect(store.isLoading).toBe(true);

    core.release('update_settings');
    await Promise.all([first, second, third]);
    const sent = core.callsOf('update_settings').map((args) => args.settings as SettingsWire);
    expect(sent).toHaveLength(2);
    expect(sent[0]).toMatchObject({ compactSidebar: true, closeOnLaunch: false, fontScale: 100 });
    expect(sent[1]).toMatchObject({ compactSidebar: true, closeOnLaunch: true, fontScale: 120 });
    expect(core.settings).toMatchObject({ compactSidebar: true, closeOnLaunch: true, fontScale: 120 });
    expect(store.isLoading).toBe(false);
  });

  it('keeps a change the core refused and passes the error to the caller', async () => {
    const store = useSettingsStore();
    await store.fetchSettings();
    core.fail('update_settings', 'IO error: read-only');
    await expect(store.updateSettings({ highContrast: true })).rejects.toBe('IO error: read-only');
    expect(store.settings.highContrast).toBe(true);
    expect(root.getAttribute('data-contrast')).toBe('high');
  });

  it('replaces a nested object whole', async () => {
    const store = useSettingsStore();
    await store.fetchSettings();
    const ui = store.settings.uiPreferences;
    await store.updateSettings({ uiPreferences: { ...ui, sidebar: { isCollapsed: true } } });
    const sent = core.callsOf('update_settings')[0]!.settings as SettingsWire;
    expect(sent.uiPreferences.sidebar).toEqual({ isCollapsed: true });
    expect(sent.uiPreferences.library).toEqual(ui.library);
  });
});
