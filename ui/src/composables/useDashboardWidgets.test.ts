import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeCore } from '@/bridge/fake/fakeCore';
import { useSettingsStore } from '@/stores/settings';
import { uiDefaultSettings } from '@/stores/settingsDefaults';
import { freshPinia, settle, useFakeCore } from '@/test/helpers';
import type { DashboardWidget, WidgetType } from '@/types/settings';
import { sizeSteps, useDashboardWidgets } from './useDashboardWidgets';

let core: FakeCore;

const w = (id: string, order: number, extra: Partial<DashboardWidget> = {}): DashboardWidget => ({
  id,
  type: (extra.type ?? id) as WidgetType,
  order,
  visible: true,
  size: 'medium',
  ...extra,
});

// A layout as the core stored it, loaded into a fresh settings store.
function layoutOf(widgets: DashboardWidget[], { editMode = false, collapsed = [] as string[] } = {}) {
  const record = uiDefaultSettings();
  record.dashboardWidgetPreferences = { layoutPreset: 'pro', widgets, editMode };
  record.uiPreferences.dashboard.collapsedWidgets = collapsed;
  const store = useSettingsStore();
  store.loadSettings(record);
  return { store, layout: useDashboardWidgets() };
}

const ids = (list: readonly DashboardWidget[]) => list.map((x) => `${x.id}:${x.order}`);
const storedPrefs = () => core.settings.dashboardWidgetPreferences;

beforeEach(() => {
  freshPinia();
  core = useFakeCore();
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});

describe('layout actions', () => {
  const three = () => [w('hero', 0), w('stats', 1), w('news', 2)];

  it.each<[string, (l: ReturnType<typeof useDashboardWidgets>) => Promise<unknown>, string[]]>([
    ['removing the second of three renumbers', (l) => l.removeWidget('stats'), ['hero:0', 'news:1']],
    ['moving the first to index 2', (l) => l.moveWidget('hero', 2), ['stats:0', 'news:1', 'hero:2']],
    ['moving the last to the top', (l) => l.moveWidget('news', 0), ['news:0', 'hero:1', 'stats:2']],
    ['an index past the end puts it last', (l) => l.moveWidget('hero', 9), ['stats:0', 'news:1', 'hero:2']],
    ['a negative index puts it first', (l) => l.moveWidget('news', -3), ['news:0', 'hero:1', 'stats:2']],
    ['reordering skips unknown and repeated ids and drops the unnamed', (l) => l.reorderWidgets(['news', 'x', 'hero', 'news']), ['news:0', 'hero:1']],
  ])('%s, and saves the list as "custom"', async (_, act, expected) => {
    const { layout } = layoutOf(three());
    await act(layout);
    expect(ids(layout.widgets.value)).toEqual(expected);
    expect(ids(storedPrefs().widgets)).toEqual(expected);
    expect(storedPrefs().layoutPreset).toBe('custom');
  });

  it.each<[string, (l: ReturnType<typeof useDashboardWidgets>) => Promise<unknown>]>([
    ['a move to its own index', (l) => l.moveWidget('stats', 1)],
    ['a move of an unknown id', (l) => l.moveWidget('nope', 0)],
    ['a removal of an unknown id', (l) => l.removeWidget('nope')],
  ])('%s writes nothing', async (_, act) => {
    const { layout } = layoutOf(three());
    await settle();
    const before = core.callsOf('update_settings').length;
    await act(layout);
    await settle();
    expect(core.callsOf('update_settings').length).toBe(before);
    expect(layout.layoutPreset.value).toBe('pro');
  });

  it('replaces one field of one widget, keeping orders and the other widgets', async () => {
    const stored = [w('news', 2), w('hero', 0, { size: 'full' }), w('stats', 1)];
    const { layout } = layoutOf(stored);
    await layout.toggleWidgetVisibility('stats');
    await layout.updateWidgetSize('news', 'large');
    await layout.updateWidgetTitle('hero', 'Mine');
    await layout.updateWidgetSettings('hero', { compact: true });
    expect(storedPrefs().widgets).toEqual([
      w('news', 2, { size: 'large' }),
      w('hero', 0, { size: 'full', title: 'Mine', settings: { compact: true } }),
      w('stats', 1, { visible: false }),
    ]);
    expect(storedPrefs().layoutPreset).toBe('custom');
    expect(ids(layout.hiddenWidgets.value)).toEqual(['stats:1']);
    expect(ids(layout.visibleWidgets.value)).toEqual(['hero:0', 'news:2']);
  });

  it('applies presets: "custom" keeps the widgets, the others replace them and keep edit mode', async () => {
    const { layout } = layoutOf(three(), { editMode: true });
    await layout.applyLayoutPreset('custom');
    expect(ids(storedPrefs().widgets)).toEqual(['hero:0', 'stats:1', 'news:2']);
    expect(storedPrefs().layoutPreset).toBe('custom');

    await layout.applyLayoutPreset('minimal');
    expect(storedPrefs()).toEqual({
      layoutPreset: 'minimal',
      editMode: true,
      widgets: [w('hero', 0, { size: 'full' }), w('continue-playing', 1, { size: 'full' })],
    });
    await layout.applyLayoutPreset('pro');
    expect(storedPrefs().widgets.map((x) => `${x.id}:${x.size}`)).toEqual([
      'hero:full',
      'badges:large',
      'continue-playing:full',
      'stats:large',
      'activity-graph:large',
      'timeline:full',
      'downloads:medium',
      'news:medium',
    ]);
    expect(layout.availableWidgetTypes.value).toEqual([]);

    await layout.resetToDefaults();
    expect(storedPrefs()).toEqual(uiDefaultSettings().dashboardWidgetPreferences);
    expect(layout.editMode.value).toBe(false);
  });

  it('adds a widget at the end with its default size and a time-stamped id', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_123);
    const { layout } = layoutOf([w('hero', 0), w('quick-actions', 1)]);
    const added = await layout.addWidget('timeline');
    expect(added).toEqual(w('timeline-1700000000123', 2, { type: 'timeline', size: 'full' }));
    expect(storedPrefs().widgets.at(-1)).toEqual(added);
    expect(storedPrefs().layoutPreset).toBe('custom');
  });

  it('offers the kinds not on the dashboard; hidden widgets count, types without a body do not', () => {
    const { layout } = layoutOf([w('hero', 0, { visible: false }), w('health', 1), w('spotlight', 2), w('news', 3)]);
    expect(layout.availableWidgetTypes.value).toEqual(['continue-playing', 'stats', 'activity-graph', 'badges', 'timeline', 'downloads']);
  });

  it('keeps the stored order among equal orders', () => {
    const { layout } = layoutOf([w('news', 1), w('stats', 0), w('hero', 1), w('badges', 0)]);
    expect(layout.widgets.value.map((x) => x.id)).toEqual(['stats', 'badges', 'news', 'hero']);
  });

  it('collapses and expands, keeping the other interface preferences', async () => {
    const { store, layout } = layoutOf(three(), { collapsed: ['news'] });
    await layout.toggleWidgetCollapsed('stats');
    expect(core.settings.uiPreferences.dashboard.collapsedWidgets).toEqual(['news', 'stats']);
    await layout.toggleWidgetCollapsed('news');
    expect(core.settings.uiPreferences.dashboard.collapsedWidgets).toEqual(['stats']);
    expect(core.settings.uiPreferences.library).toEqual(store.settings.uiPreferences.library);
    expect(layout.isWidgetCollapsed('stats')).toBe(true);
    expect(storedPrefs().layoutPreset).toBe('pro');
  });

  it('rejects when the save fails, with the change left on the page', async () => {
    const { layout } = layoutOf(three());
    await settle();
    core.fail('update_settings', 'IO error: disk full');
    await expect(layout.removeWidget('hero')).rejects.toBe('IO error: disk full');
    expect(ids(layout.widgets.value)).toEqual(['stats:0', 'news:1']);
  });
});

describe('frame sizes', () => {
  it.each([
    ['timeline', 'small', null, 'medium'],
    ['timeline', 'medium', null, 'large'],
    ['stats', 'medium', 'small', 'large'],
    ['downloads', 'large', 'medium', null],
    ['hero', 'full', null, null],
    ['health', 'medium', null, null],
    ['health', 'large', null, 'medium'],
  ])('%s at %s: decrease %s, increase %s', (type, size, decrease, increase) => {
    expect(sizeSteps(type, size)).toEqual({ decrease, increase });
  });

  it('maps sizes to their column spans; an unknown size spans like small', () => {
    const { layout } = layoutOf([]);
    expect(['small', 'medium', 'large', 'full', 'huge'].map(layout.getWidgetSizeClass)).toEqual([
      'col-span-1',
      'col-span-1 md:col-span-2',
      'col-span-1 md:col-span-2 lg:col-span-3',
      'col-span-full',
      'col-span-1',
    ]);
  });
});

describe('drag and drop', () => {
  const four = () => [w('hero', 0), w('stats', 1, { visible: false }), w('news', 2), w('badges', 3)];

  it.each<[string, boolean, string | null, string, string[]]>([
    ['the first dropped on the third', true, 'hero', 'news', ['stats:0', 'news:1', 'hero:2', 'badges:3']],
    ['onto a hidden widget', true, 'badges', 'stats', ['hero:0', 'badges:1', 'stats:2', 'news:3']],
    ['onto itself', true, 'news', 'news', ['hero:0', 'stats:1', 'news:2', 'badges:3']],
    ['without a drag', true, null, 'news', ['hero:0', 'stats:1', 'news:2', 'badges:3']],
    ['outside edit mode', false, 'hero', 'news', ['hero:0', 'stats:1', 'news:2', 'badges:3']],
  ])('%s', async (_, editMode, dragged, target, expected) => {
    const { layout } = layoutOf(four(), { editMode });
    if (dragged) layout.onDragStart(dragged);
    layout.onDragOver(target);
    expect(layout.isDropTarget(target)).toBe(editMode);
    await layout.onDrop(target);
    expect(ids(layout.widgets.value)).toEqual(expected);
    expect([layout.draggedWidgetId.value, layout.dropTargetId.value]).toEqual([null, null]);
  });

  it('shares one drag between callers, and a drag end clears it', () => {
    const { layout } = layoutOf(four(), { editMode: true });
    const other = useDashboardWidgets();
    layout.onDragStart('news');
    other.onDragOver('hero');
    expect([other.isDragging('news'), layout.isDropTarget('hero')]).toEqual([true, true]);
    other.onDragEnd();
    expect([layout.draggedWidgetId.value, layout.dropTargetId.value]).toEqual([null, null]);
  });
});
