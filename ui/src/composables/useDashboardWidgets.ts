// The dashboard's layout: which widgets, in which order, size and visibility, and which are
// collapsed. It lives only in the settings record, so a change saved from anywhere (a frame, the
// palette, a settings reset) shows at once; every action writes it back through the settings
// store and finishes when that write has finished (a failed write rejects).
import { computed, ref, type Component } from 'vue';
import {
  BarChart3,
  Calendar,
  Clock,
  Download,
  History,
  Newspaper,
  Sparkles,
  Trophy,
} from 'lucide-vue-next';
import { t } from '@/i18n';
import { useSettingsStore } from '@/stores/settings';
import { defaultDashboardWidgets } from '@/stores/settingsDefaults';
import type { DashboardWidget, DashboardWidgetPreferences, WidgetType } from '@/types/settings';

export type WidgetSize = DashboardWidget['size'];
export type LayoutPreset = DashboardWidgetPreferences['layoutPreset'];

export interface WidgetInfo {
  type: WidgetType;
  readonly label: string;
  readonly description: string;
  icon: Component;
  defaultSize: WidgetSize;
  sizes: readonly WidgetSize[];
}

// A kind's label and description are read in the UI's language when shown.
function widgetKind(type: WidgetType, icon: Component, defaultSize: WidgetSize, sizes: readonly WidgetSize[]): WidgetInfo {
  return {
    type,
    get label() {
      return t(`widgets.kinds.${type}.label`);
    },
    get description() {
      return t(`widgets.kinds.${type}.description`);
    },
    icon,
    defaultSize,
    sizes,
  };
}

// The kinds the dashboard has a body for, in the palette's order. The settings record admits a
// few more types; those stay in the list and render nothing.
export const WIDGET_INFO: Readonly<Partial<Record<WidgetType, WidgetInfo>>> = {
  hero: widgetKind('hero', Sparkles, 'full', ['full']),
  'continue-playing': widgetKind('continue-playing', History, 'full', ['medium', 'large', 'full']),
  stats: widgetKind('stats', BarChart3, 'medium', ['small', 'medium', 'large', 'full']),
  'activity-graph': widgetKind('activity-graph', Calendar, 'medium', ['medium', 'large', 'full']),
  badges: widgetKind('badges', Trophy, 'medium', ['small', 'medium', 'large', 'full']),
  timeline: widgetKind('timeline', Clock, 'full', ['medium', 'large', 'full']),
  downloads: widgetKind('downloads', Download, 'medium', ['small', 'medium', 'large']),
  news: widgetKind('news', Newspaper, 'medium', ['medium', 'large', 'full']),
};

const WIDGET_KINDS = Object.values(WIDGET_INFO) as WidgetInfo[];

interface PresetEntry {
  id?: string;
  type: WidgetType;
  size?: WidgetSize;
  visible?: boolean;
}

export interface LayoutPresetInfo {
  preset: LayoutPreset;
  readonly label: string;
  readonly description: string;
  widgets: readonly PresetEntry[];
}

function layoutPreset(preset: LayoutPreset, widgets: readonly PresetEntry[]): LayoutPresetInfo {
  return {
    preset,
    widgets,
    get label() {
      return t(`widgets.presets.${preset}.label`);
    },
    get description() {
      return t(`widgets.presets.${preset}.description`);
    },
  };
}

export const LAYOUT_PRESET_INFO: readonly LayoutPresetInfo[] = [
  layoutPreset('gaming', [
    { type: 'hero', size: 'full' },
    { type: 'badges', size: 'medium' },
    { type: 'continue-playing', size: 'full' },
    { type: 'stats', size: 'medium' },
    { type: 'activity-graph', size: 'medium' },
    { type: 'timeline', size: 'full' },
  ]),
  layoutPreset('minimal', [
    { type: 'hero', size: 'full' },
    { type: 'continue-playing', size: 'full' },
  ]),
  layoutPreset('pro', [
    { type: 'hero', size: 'full' },
    { type: 'badges', size: 'large' },
    { type: 'continue-playing', size: 'full' },
    { type: 'stats', size: 'large' },
    { type: 'activity-graph', size: 'large' },
    { type: 'timeline', size: 'full' },
    { type: 'downloads', size: 'medium' },
    { type: 'news', size: 'medium' },
  ]),
  layoutPreset('custom', []),
];

const SIZE_CLASS: Record<WidgetSize, string> = {
  small: 'col-span-1',
  medium: 'col-span-1 md:col-span-2',
  large: 'col-span-1 md:col-span-2 lg:col-span-3',
  full: 'col-span-full',
};

export function getWidgetInfo(type: string): WidgetInfo | undefined {
  return (WIDGET_INFO as Record<string, WidgetInfo | undefined>)[type];
}

export function getWidgetSizeClass(size: string): string {
  return SIZE_CLASS[size as WidgetSize] ?? SIZE_CLASS.small;
}

// The sizes a frame offers; a type without a body offers only "medium".
export function offeredSizes(type: string): readonly WidgetSize[] {
  return getWidgetInfo(type)?.sizes ?? ['medium'];
}

// The next and previous offered size. A stored size the kind does not offer sits before the
// first one: nothing is smaller, and the next is the first offered size.
export function sizeSteps(type: string, size: string): { increase: WidgetSize | null; decrease: WidgetSize | null } {
  const sizes = offeredSizes(type);
  const at = sizes.indexOf(size as WidgetSize);
  return {
    increase: at < sizes.length - 1 ? sizes[at + 1]! : null,
    decrease: at > 0 ? sizes[at - 1]! : null,
  };
}

export function defaultLayout(): DashboardWidgetPreferences {
  return { layoutPreset: 'gaming', widgets: defaultDashboardWidgets(), editMode: false };
}

// Equal orders keep their stored order (Array.prototype.sort is stable).
export function sortWidgets(widgets: readonly DashboardWidget[]): DashboardWidget[] {
  return [...widgets].sort((a, b) => a.order - b.order);
}

const renumber = (widgets: readonly DashboardWidget[]): DashboardWidget[] =>
  widgets.map((widget, order) => ({ ...widget, order }));

function presetWidgets(entries: readonly PresetEntry[]): DashboardWidget[] {
  return entries.map((entry, index) => ({
    id: entry.id ?? entry.type ?? `widget-${index}`,
    type: entry.type,
    order: index,
    visible: entry.visible ?? true,
    size: entry.size ?? 'medium',
  }));
}

// The list with one widget taken out and put at `index` (kept within the list), renumbered;
// null when nothing moves.
export function movedWidgets(widgets: readonly DashboardWidget[], id: string, index: number): DashboardWidget[] | null {
  const sorted = sortWidgets(widgets);
  const from = sorted.findIndex((w) => w.id === id);
  const to = Math.min(Math.max(0, Math.trunc(index)), sorted.length - 1);
  if (from < 0 || from === to) return null;
  const [widget] = sorted.splice(from, 1);
  sorted.splice(to, 0, widget!);
  return renumber(sorted);
}

// The widgets named by `ids`, in that order and numbered by position; unknown and repeated ids
// are skipped, widgets not named are dropped.
export function reorderedWidgets(widgets: readonly DashboardWidget[], ids: readonly string[]): DashboardWidget[] {
  const byId = new Map(widgets.map((w) => [w.id, w]));
  const out: DashboardWidget[] = [];
  for (const id of ids) {
    const widget = byId.get(id);
    if (!widget) continue;
    byId.delete(id);
    out.push(widget);
  }
  return renumber(out);
}

// One drag for the whole dashboard, whichever frame started it.
const draggedWidgetId = ref<string | null>(null);
const dropTargetId = ref<string | null>(null);

export function useDashboardWidgets() {
  const store = useSettingsStore();

  const prefs = computed<DashboardWidgetPreferences>(() => store.settings.dashboardWidgetPreferences ?? defaultLayout());
  const widgets = computed(() => sortWidgets(prefs.value.widgets ?? []));
  const visibleWidgets = computed(() => widgets.value.filter((w) => w.visible));
  const hiddenWidgets = computed(() => widgets.value.filter((w) => !w.visible));
  const availableWidgetTypes = computed(() => {
    const present = new Set<string>(widgets.value.map((w) => w.type));
    return WIDGET_KINDS.filter((info) => !present.has(info.type)).map((info) => info.type);
  });
  const layoutPreset = computed(() => prefs.value.layoutPreset);
  const editMode = computed(() => prefs.value.editMode === true);
  const collapsedWidgets = computed<string[]>(() => store.settings.uiPreferences?.dashboard?.collapsedWidgets ?? []);

  const getWidget = (id: string) => widgets.value.find((w) => w.id === id);
  const isWidgetCollapsed = (id: string) => collapsedWidgets.value.includes(id);

  function save(next: Partial<DashboardWidgetPreferences>): Promise<void> {
    return store.updateSettings({ dashboardWidgetPreferences: { ...prefs.value, ...next } });
  }

  // Any change of the widget list turns the layout into the user's own.
  const saveWidgets = (list: DashboardWidget[]) => save({ widgets: list, layoutPreset: 'custom' });

  function updateWidget(id: string, patch: Partial<DashboardWidget>): Promise<void> {
    if (!getWidget(id)) return Promise.resolve();
    return saveWidgets((prefs.value.widgets ?? []).map((w) => (w.id === id ? { ...w, ...patch } : w)));
  }

  const setEditMode = (flag: boolean) => save({ editMode: flag });
  const toggleEditMode = () => setEditMode(!editMode.value);

  function applyLayoutPreset(preset: LayoutPreset): Promise<void> {
    const info = LAYOUT_PRESET_INFO.find((p) => p.preset === preset);
    if (!info) return Promise.resolve();
    if (preset === 'custom') return save({ layoutPreset: 'custom' });
    return save({ layoutPreset: preset, widgets: presetWidgets(info.widgets) });
  }

  const resetToDefaults = () => store.updateSettings({ dashboardWidgetPreferences: defaultLayout() });

  async function addWidget(type: WidgetType): Promise<DashboardWidget> {
    const list = prefs.value.widgets ?? [];
    const widget: DashboardWidget = {
      id: `${type}-${Date.now()}`,
      type,
      order: list.length,
      visible: true,
      size: getWidgetInfo(type)?.defaultSize ?? 'medium',
    };
    await saveWidgets([...list, widget]);
    return widget;
  }

  function removeWidget(id: string): Promise<void> {
    if (!getWidget(id)) return Promise.resolve();
    return saveWidgets(renumber(widgets.value.filter((w) => w.id !== id)));
  }

  const toggleWidgetVisibility = (id: string) => updateWidget(id, { visible: !getWidget(id)?.visible });
  const updateWidgetSize = (id: string, size: WidgetSize) => updateWidget(id, { size });
  const updateWidgetTitle = (id: string, title: string | null) => updateWidget(id, { title });
  const updateWidgetSettings = (id: string, settings: Record<string, unknown> | null) => updateWidget(id, { settings });

  function moveWidget(id: string, index: number): Promise<void> {
    const list = movedWidgets(widgets.value, id, index);
    return list ? saveWidgets(list) : Promise.resolve();
  }

  const reorderWidgets = (ids: readonly string[]) => saveWidgets(reorderedWidgets(widgets.value, ids));

  function toggleWidgetCollapsed(id: string): Promise<void> {
    const current = collapsedWidgets.value;
    const next = current.includes(id) ? current.filter((c) => c !== id) : [...current, id];
    const ui = store.settings.uiPreferences;
    return store.updateSettings({ uiPreferences: { ...ui, dashboard: { ...ui.dashboard, collapsedWidgets: next } } });
  }

  // Drags happen only in edit mode; outside it every handler does nothing.
  function onDragStart(id: string): void {
    if (editMode.value) draggedWidgetId.value = id;
  }

  function onDragOver(id: string): void {
    if (editMode.value) dropTargetId.value = id;
  }

  function onDragEnd(): void {
    draggedWidgetId.value = null;
    dropTargetId.value = null;
  }

  function onDrop(targetId: string): Promise<void> {
    const dragged = draggedWidgetId.value;
    onDragEnd();
    if (!editMode.value || dragged === null || dragged === targetId) return Promise.resolve();
    const index = widgets.value.findIndex((w) => w.id === targetId);
    return index < 0 ? Promise.resolve() : moveWidget(dragged, index);
  }

  return {
    widgets,
    visibleWidgets,
    hiddenWidgets,
    availableWidgetTypes,
    layoutPreset,
    editMode,
    collapsedWidgets,
    draggedWidgetId,
    dropTargetId,
    getWidget,
    getWidgetInfo,
    getWidgetSizeClass,
    isWidgetCollapsed,
    applyLayoutPreset,
    resetToDefaults,
    setEditMode,
    toggleEditMode,
    addWidget,
    removeWidget,
    toggleWidgetVisibility,
    updateWidgetSize,
    updateWidgetTitle,
    updateWidgetSettings,
    toggleWidgetCollapsed,
    moveWidget,
    reorderWidgets,
    onDragStart,
    onDragOver,
    onDragEnd,
    onDrop,
    isDragging: (id: string) => draggedWidgetId.value === id,
    isDropTarget: (id: string) => dropTargetId.value === id,
    WIDGET_INFO,
    LAYOUT_PRESET_INFO,
  };
}
