// Writes the display preferences of a settings record onto the document's root element, where
// the stylesheet gives them their effect.
import { setLanguage } from '@/i18n';
import type { SettingsWire } from '@/types/settings';

export const FONT_SCALE_MIN = 90;
export const FONT_SCALE_MAX = 120;

// The font scale as the root's --font-scale: the setting clamped to 90..120 (anything that is
// not a finite number counts as 100), divided by 100.
export function fontScaleValue(fontScale: unknown): string {
  const value = typeof fontScale === 'number' && Number.isFinite(fontScale) ? fontScale : 100;
  return String(Math.min(FONT_SCALE_MAX, Math.max(FONT_SCALE_MIN, value)) / 100);
}

function toggle(root: HTMLElement, name: string, on: boolean, value: string): void {
  if (on) root.setAttribute(name, value);
  else root.removeAttribute(name);
}

export function applySettingsToDocument(record: Partial<SettingsWire>, root: HTMLElement = document.documentElement): void {
  setLanguage(record.language);
  toggle(root, 'data-animations', !(record.enableAnimations === true && record.reducedMotion !== true), 'off');
  root.style.setProperty('--font-scale', fontScaleValue(record.fontScale));
  toggle(root, 'data-panel-density', record.compactPanels === true, 'compact');
  toggle(root, 'data-contrast', record.highContrast === true, 'high');
  toggle(root, 'data-motion', record.reducedMotion === true, 'reduced');
  toggle(root, 'data-immersive', record.themePersonalizationPreferences?.immersiveMode === true, 'true');
}
